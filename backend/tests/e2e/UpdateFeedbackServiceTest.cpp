/*
 * Runs the service as a child process inside a private network namespace and drives its feedback,
 * log and update endpoints over HTTP on port 9151. The Service fixture owns the temporary library,
 * the namespace built on it and the child process. start must come before call, stop or any stderr
 * check, because those go through the child pointer that start sets. One test runs with no mail
 * settings and checks the refusals and the update check's curl error. The other writes a config
 * that names an SMTP recorder reachable from the namespace, then checks the mail and the throttled
 * second request.
 */
#include "support/HttpCall.h"
#include "support/ServiceHarness.h"
#include "support/WaitUntil.h"
#include "support/SmtpRecorder.h"
#include "support/TempDir.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

// The service's own update, log and feedback endpoints, the service in a private
// namespace with its mail server beside it.

namespace {

struct Service {
    TempDir library;
    // Built from library, which is declared just above, so the directory exists before the
    // namespace uses its path; members are initialised in declaration order.
    PrivateNamespace ns{library.path()};
    // Stays empty until start; the fixture can exist, and files can be written, before any process
    // runs.
    std::unique_ptr<ChildProcess> svc;

    void start() {
        svc = std::make_unique<ChildProcess>(serviceCommand(ns));
        // Waits for the start line so no request goes out before the port listens; an ASSERT
        // inside a void helper ends only this helper, not the test.
        ASSERT_TRUE(svc->waitForStdoutLine(kServiceStartLine, 30s)) << svc->stderrText();
    }
    void stop() {
        svc->signal(SIGTERM);
        // Exit status 0 after SIGTERM is the orderly shutdown the tests expect.
        EXPECT_EQ(svc->waitExit(kWaitDeadline), 0) << svc->stderrText();
    }
    HttpReply call(const HttpCall& c) {
        HttpReply reply;
        ns.runInNetwork([&] { reply = httpCall("127.0.0.1", 9151, c); });
        return reply;
    }
    std::vector<std::string> inNamespace() const {
        // Command prefix that enters the holder process's network namespace; it is given to
        // SmtpRecorder so the mail server listens where the service can reach it.
        return {"/usr/bin/nsenter", "--target", std::to_string(ns.holderPid()), "--net", "--"};
    }
};

}  // namespace

TEST(UpdateFeedbackService, WithoutMailSettingsFeedbackIsOff) {
    Service service;
    service.start();
    const HttpReply feedback = service.call({"POST", "/api/feedback", "{}", {}, ""});
    EXPECT_EQ(feedback.status, 503);
    EXPECT_EQ(feedback.body, "{\"error\":\"feedback not configured\",\"ok\":false}");

    EXPECT_EQ(service.call({"POST", "/api/log", "{\"msg\":\"hello\"}", {}, ""}).body, "{\"ok\":true}");

    // No network here: curl runs and its failure is the check's error.
    const HttpReply check = service.call({"GET", "/api/update/check", "", {}, ""});
    EXPECT_EQ(check.status, 200);
    Poco::JSON::Parser parser;
    const auto info = parser.parse(check.body).extract<Poco::JSON::Object::Ptr>();
    EXPECT_FALSE(info->getValue<bool>("available"));
    EXPECT_EQ(info->getValue<std::string>("current"), "35.0924");
    // rfind with position 0 is a prefix test: the error must begin with "curl exit ".
    EXPECT_EQ(info->getValue<std::string>("error").rfind("curl exit ", 0), 0u) << check.body;
    // A GET on the run endpoint is refused, because running the update needs POST.
    EXPECT_EQ(service.call({"GET", "/api/update/run", "", {}, ""}).body, "{\"error\":\"POST required\",\"ok\":false}");
    service.stop();
    // Read after stop so that all of stderr is in; the logged message must not appear there.
    EXPECT_EQ(service.svc->stderrText().find("[UI] hello"), std::string::npos) << "information lines stay off";
}

TEST(UpdateFeedbackService, FeedbackGoesThroughTheConfiguredServer) {
    Service service;
    // The recorder takes the same account and password that the config below names, and runs
    // through the namespace prefix.
    SmtpRecorder smtp({"midi-box", "cfg-s3cret-pw", false, service.inNamespace()});
    const std::string dataDir = hostDataDir(service.library.path());
    Poco::File(dataDir).createDirectories();
    // The password is stored in clear text, so the checks below can look for it leaking into the
    // mail, the attachment or stderr.
    const std::string cfg = "[midi]\nbackend = winmm\n\n[rtp_1]\nport = 5006\nenabled = true\n\n[feedback]\n"
                            "host = 127.0.0.1\nport = " + std::to_string(smtp.port()) +
                            "\naccount = midi-box\npassword = cfg-s3cret-pw\nsender = midi@studio.test\n"
                            "recipient = help@studio.test\nallow_plain_login = true\n";
    // Written before start, so the mail settings are in the file when the service starts.
    writeFile(dataDir + "/quorvanta-midi.cfg", cfg);
    service.start();

    const HttpReply r = service.call({"POST", "/api/feedback",
                                      R"({"displayName":"Desk 2","fromEmail":"desk2@studio.test","subject":"Hi"})",
                                      {}, ""});
    EXPECT_EQ(r.status, 200) << r.body;
    const auto mail = smtp.mail(1);
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->getValue<std::string>("mailFrom"), "midi@studio.test");
    EXPECT_EQ(mailHeader(mail, "Reply-To"), "Desk 2 <desk2@studio.test>");
    const std::string raw = mail->getValue<std::string>("raw");
    EXPECT_NE(raw.find("quorvanta-midi.cfg"), std::string::npos);
    EXPECT_EQ(raw.find("cfg-s3cret-pw"), std::string::npos);
    std::string attached;
    const auto parts = mail->getArray("parts");
    // Keeps the text of the part attached under the config's file name; if there is no such part
    // it stays empty and the next check fails.
    for (std::size_t i = 0; i < parts->size(); ++i)
        if (parts->getObject(i)->optValue<std::string>("filename", "") == "quorvanta-midi.cfg")
            attached = parts->getObject(i)->getValue<std::string>("text");
    EXPECT_NE(attached.find("password = ***"), std::string::npos) << raw;
    EXPECT_EQ(attached.find("cfg-s3cret-pw"), std::string::npos);
    EXPECT_EQ(readFile(dataDir + "/quorvanta-midi.cfg"), cfg) << "the file itself is left as it is";

    // A second feedback straight after the first is refused with 429.
    EXPECT_EQ(service.call({"POST", "/api/feedback", "{}", {}, ""}).status, 429);
    service.stop();
    EXPECT_EQ(service.svc->stderrText().find("cfg-s3cret-pw"), std::string::npos);
}
