/*
 * Drives the feedback endpoint end to end. Each test builds a FeedbackMailer from a
 * FeedbackConfig, serves it on a fixed local port through HttpListener and
 * AppRequestHandlerFactory, and posts JSON with httpCall. It then reads back what an SmtpRecorder
 * received as JSON objects: headers, parts, raw bytes, logins and parser defects. The fixture owns
 * the data directory, the CA path and a ManualClock that each mailer built by start reads, and
 * send advances that clock after every request so the next one is not refused with 429. start or
 * startWith must run before any request, and each call stops and replaces the previous listener,
 * so one test can switch mail servers or configurations.
 */
#include "core/HttpListener.h"
#include "core/JsonAnswer.h"
#include "core/MidiConfig.h"
#include "support/RequirePart.h"
#include "support/HttpCall.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/PrivateNetwork.h"
#include "support/SmtpRecorder.h"
#include "support/TempDir.h"
#include "support/TestCertificate.h"
#include "web/AppRequestHandlerFactory.h"
#include "web/AppState.h"
#include "web/FeedbackMailer.h"
#include "web/WebServerParams.h"

#include <Poco/JSON/Array.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

// The feedback endpoint on the real web port, sending through Debian's aiosmtpd,
// which records what arrives and how.

namespace {

// Fixed web port that every httpCall targets; startWith binds it again on each restart within a
// test.
constexpr uint16_t kPort = 9151;
// Password shared by the recorders and the mailer; tests search raw mails and the log for it, and
// the cfg attachment is compared against redactFeedbackPassword with it.
const std::string kPassword = "Pw-7h1s-1s-s3cret";
const std::string kSettings =
    R"({"cores":[{"connMode":"dhd","host":"10.0.0.9","id":"core1","token":"dhd-t0ken"}],)"
    R"("wsapi":{"enabled":true,"port":9255,"token":"ws-t0ken"}})";
// The exact body of a successful feedback reply.
const std::string kOk = "{\"ok\":true}";

// A POST of body to the feedback endpoint, with the two trailing members left empty.
HttpCall post(const std::string& body) { return {"POST", "/api/feedback", body, {}, ""}; }

// getValue throws if the member is missing or cannot be converted, which fails the calling test.
std::string text(const Poco::JSON::Object::Ptr& o, const std::string& key) { return o->getValue<std::string>(key); }

class FeedbackMail : public testing::Test {
protected:
    void SetUp() override { QV_REQUIRE_PART(qvtest::missingPrivateNetwork()); }
    void TearDown() override {
        // Stops the listener if a test started one; server is declared after pool, so it is
        // destroyed first.
        if (server) server->stopAll(true);
    }

    // The web port with a mailer for this mail server.
    void start(uint16_t smtpPort, bool withAccount = true, bool allowPlain = false) {
        FeedbackConfig c;
        c.host = "127.0.0.1";
        c.port = smtpPort;
        // Without an account no credentials are set, and LoginOnlyWhereEncryptedUnlessAllowed
        // expects no login record at all then.
        if (withAccount) {
            c.account = "feedback";
            c.password = kPassword;
        }
        c.sender = "midi@studio.test";
        c.recipient = "help@studio.test";
        // When true the mailer may log in on a server without STARTTLS; with the default false it
        // answers 500 instead.
        c.allowPlainLogin = allowPlain;
        // trust is read at each start, so clearing it before start leaves the recorder's
        // certificate untrusted.
        c.caFile = trust;
        // The mailer reads its attachments from data.path() and takes the time from clock, which
        // only the test moves.
        startWith(std::make_shared<FeedbackMailer>(c, data.path(), clock));
    }

    void startWith(std::shared_ptr<FeedbackMailer> mailer) {
        // The old listener must stop before kPort is bound again, or the new bind would find the
        // port in use.
        if (server) server->stopAll(true);
        server.reset();
        // The pool is replaced only after the listener that used it has been reset on the line
        // above.
        pool = std::make_unique<Poco::ThreadPool>(webserver::kMinThreads, webserver::kMaxThreads);
        Poco::Net::ServerSocket socket;
        // Binds every local address on kPort, with the second argument asking for address reuse so
        // a quick restart can bind.
        socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), kPort), true, false);
        socket.listen(webserver::kListenBacklog);
        // mailer may be null, as in RequestsRefusedBeforeAnyMail, where the endpoint then answers
        // 503.
        server = std::make_unique<HttpListener>(
            new AppRequestHandlerFactory(AppState{}, WebServices{nullptr, std::move(mailer)}), *pool, socket,
            webserver::params());
        server->start();
    }

    // Writes settings.json and, unless withCfg is false, a cfg file whose feedback section holds
    // kPassword, which the cfg attachment must show masked.
    void writeDataFiles(bool withCfg = true) {
        writeFile(data.file("settings.json"), kSettings);
        if (withCfg)
            writeFile(data.file("quorvanta-midi.cfg"), "[midi]\nbackend = winmm\n\n[feedback]\nhost = 127.0.0.1\n"
                                                       "account = feedback\npassword = " + kPassword + "\n");
    }

    // Posts once and returns the reply from before the clock advance, so the next send is not held
    // back by the one-mail-per-interval rule.
    HttpReply send(const std::string& body) {
        const HttpReply r = httpCall("127.0.0.1", kPort, post(body));
        clock.advance(FeedbackMailer::kInterval);  // the next mail is due
        return r;
    }

    // Directory the mailer takes settings.json and quorvanta-midi.cfg from.
    TempDir data;
    // Path of the test certificate, passed to each mailer as caFile.
    std::string trust = testCertificate().certFile;
    ManualClock clock;
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<HttpListener> server;
};

// One MIME part of a recorded mail, with all four members as strings.
struct Part {
    std::string contentType, filename, text, encoding;
};

// Copies the recorder's parts array in order; a null filename becomes "", so a body part compares
// as having no filename.
std::vector<Part> parts(const Poco::JSON::Object::Ptr& mail) {
    std::vector<Part> out;
    const auto array = mail->getArray("parts");
    for (std::size_t i = 0; i < array->size(); ++i) {
        const auto p = array->getObject(i);
        out.push_back({text(p, "contentType"), p->isNull("filename") ? "" : text(p, "filename"), text(p, "text"),
                       text(p, "encoding")});
    }
    return out;
}

// What a mail server may demand of every message: CRLF line ends only, no line
// over 998 bytes, and nothing Python's mail parser finds fault with.
void expectWireClean(const Poco::JSON::Object::Ptr& mail, const std::string& label) {
    // raw is the whole message as the recorder received it, checked without any decoding.
    const std::string raw = text(mail, "raw");
    std::size_t start = 0, longest = 0;
    // Walks each LF from the previous line start: an LF at byte 0 or after any byte but CR fails,
    // and longest keeps the widest gap, so "ab\r\ncd\r\n" gives gaps 3 and 3.
    for (std::size_t lf = raw.find('\n'); lf != std::string::npos; lf = raw.find('\n', start)) {
        EXPECT_TRUE(lf > 0 && raw[lf - 1] == '\r') << label << ": a bare LF at byte " << lf;
        longest = std::max(longest, lf - start);
        start = lf + 1;
    }
    EXPECT_LE(longest, 1000u) << label << ": the longest line with its CRLF";
    // A second pass checks the reverse: each CR must be followed by LF, so a CR as the last byte
    // also fails.
    for (std::size_t cr = raw.find('\r'); cr != std::string::npos; cr = raw.find('\r', cr + 1))
        EXPECT_TRUE(cr + 1 < raw.size() && raw[cr + 1] == '\n') << label << ": a bare CR at byte " << cr;
    // defects is the list the recorder's parser reported; on failure the first 2000 bytes of raw
    // are printed.
    EXPECT_EQ(mail->getArray("defects")->size(), 0u) << label << ": " << text(mail, "raw").substr(0, 2000);
}

// Each line end of text as CRLF.
std::string crlf(const std::string& text) {
    // Any CR, LF or CRLF pair becomes one CRLF, so "a\rb\n\r\nc" gives "a\r\nb\r\n\r\nc".
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            out += "\r\n";
            // Only CR followed by LF is one line end; LF followed by CR counts as two.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A feedback request body with these members.
std::string feedbackBody(const std::vector<std::pair<std::string, std::string>>& members) {
    Poco::JSON::Object o;
    // Every value is set as a string, and a repeated key keeps its last value.
    for (const auto& [key, value] : members) o.set(key, value);
    return toJson(o);
}

}  // namespace

// One accepted request checked end to end: the reply, the envelope and login, headers built from
// displayName and fromEmail, the three parts in order, and that no secret reaches the raw mail or
// the log.
TEST_F(FeedbackMail, SendsOverStartTlsWithMaskedAttachments) {
    writeDataFiles();
    SmtpRecorder smtp({"feedback", kPassword, true, {}});
    start(smtp.port());

    LogCapture log("Application");
    const HttpReply r = send(R"({"displayName":"Jo Engineer","fromEmail":"jo@studio.test",)"
                             R"("subject":"Fader 3 sticks ✓","htmlBody":"<p>Grüße from studio 2</p>"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, kOk);
    EXPECT_EQ(r.contentType, "application/json");
    // The reply must carry no non-empty Access-Control-Allow-Origin header.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");

    const auto mail = smtp.mail(1);
    ASSERT_TRUE(mail);
    EXPECT_TRUE(mail->getValue<bool>("tls")) << "STARTTLS was offered and used";
    EXPECT_TRUE(mail->getValue<bool>("authenticated"));
    // Exactly one login, with LOGIN as the mechanism, and inside TLS.
    const auto logins = smtp.logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(text(logins[0], "mechanism"), "LOGIN");
    EXPECT_EQ(text(logins[0], "login"), "feedback");
    EXPECT_TRUE(logins[0]->getValue<bool>("tls"));

    // The envelope and From keep the configured sender; the user's address only appears in
    // Reply-To, both under displayName.
    EXPECT_EQ(text(mail, "mailFrom"), "midi@studio.test");
    ASSERT_EQ(mail->getArray("rcptTos")->size(), 1u);
    EXPECT_EQ(mail->getArray("rcptTos")->getElement<std::string>(0), "help@studio.test");
    EXPECT_EQ(mailHeader(mail, "From"), "Jo Engineer <midi@studio.test>");
    EXPECT_EQ(mailHeader(mail, "Reply-To"), "Jo Engineer <jo@studio.test>");
    EXPECT_NE(mailHeader(mail, "To").find("Quorvanta MIDI Feedback"), std::string::npos);
    EXPECT_NE(mailHeader(mail, "To").find("<help@studio.test>"), std::string::npos);
    EXPECT_EQ(mailHeader(mail, "Subject", true), "Fader 3 sticks ✓");

    // The body part comes first, then settings.json, then the cfg file.
    const auto got = parts(mail);
    ASSERT_EQ(got.size(), 3u) << text(mail, "raw");
    EXPECT_EQ(got[0].contentType, "text/html");
    EXPECT_EQ(got[0].text, "<p>Grüße from studio 2</p>");
    EXPECT_EQ(got[1].contentType, "application/json");
    EXPECT_EQ(got[1].filename, "settings.json");
    // Tokens are masked in the JSON attachment while the host stays; the cfg keeps its other keys
    // but shows password = ***.
    EXPECT_NE(got[1].text.find("\"token\": \"***\""), std::string::npos) << got[1].text;
    EXPECT_NE(got[1].text.find("10.0.0.9"), std::string::npos);
    EXPECT_EQ(got[2].contentType, "text/plain");
    EXPECT_EQ(got[2].filename, "quorvanta-midi.cfg");
    EXPECT_NE(got[2].text.find("password = ***"), std::string::npos) << got[2].text;
    EXPECT_NE(got[2].text.find("backend = winmm"), std::string::npos);

    // Searches raw, not the decoded parts, for each secret.
    const std::string raw = text(mail, "raw");
    for (const std::string& secret : {kPassword, std::string("dhd-t0ken"), std::string("ws-t0ken")})
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.dump().find(kPassword), std::string::npos);
}

TEST_F(FeedbackMail, DefaultsAndMissingFiles) {
    writeFile(data.file("settings.json"), kSettings);  // no configuration file
    SmtpRecorder smtp({"feedback", kPassword, true, {}});
    start(smtp.port());

    // An empty object gives the default From name, no Reply-To, the subject (no subject), an empty
    // body part and only settings.json.
    ASSERT_EQ(send("{}").body, kOk);
    const auto first = smtp.mail(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(mailHeader(first, "From"), "Quorvanta MIDI <midi@studio.test>");
    EXPECT_EQ(mailHeaderCount(first, "Reply-To"), 0);
    EXPECT_EQ(mailHeader(first, "Subject"), "(no subject)");
    auto got = parts(first);
    ASSERT_EQ(got.size(), 2u) << "only settings.json is attached";
    EXPECT_EQ(got[0].text, "");
    EXPECT_EQ(got[1].filename, "settings.json");

    // Members sent as empty strings differ from absent ones: the subject stays empty instead of
    // taking the default.
    ASSERT_EQ(send(R"({"subject":"","displayName":"","fromEmail":""})").body, kOk);
    const auto second = smtp.mail(2);
    ASSERT_TRUE(second);
    EXPECT_EQ(mailHeader(second, "Subject"), "") << "an empty subject stays empty";
    EXPECT_EQ(mailHeader(second, "From"), "Quorvanta MIDI <midi@studio.test>");

    // Emptying settings.json drops that attachment too; the number 5 still becomes the subject
    // "5", and a null htmlBody is accepted.
    writeFile(data.file("settings.json"), "");
    ASSERT_EQ(send(R"({"subject":5,"htmlBody":null})").body, kOk);
    const auto third = smtp.mail(3);
    ASSERT_TRUE(third);
    EXPECT_EQ(mailHeader(third, "Subject"), "5");
    EXPECT_EQ(parts(third).size(), 1u) << "an empty file is not attached";
}

TEST_F(FeedbackMail, HostileNamesAddressesAndSubjectsAddNoHeaders) {
    SmtpRecorder smtp({"feedback", kPassword, true, {}});
    start(smtp.port());
    const struct {
        std::string label;
        std::string body;
        std::string from, replyTo, subject;
    } cases[] = {
        {"line breaks", R"({"displayName":"Eve\r\nBcc: victim@x.test","fromEmail":"eve@x.test\r\nBcc: v2@x.test",)"
                        R"("subject":"Hi\r\nBcc: v3@x.test\r\n\r\nforged body"})",
         "\"EveBcc: victim@x.test\" <midi@studio.test>", "", "HiBcc: v3@x.testforged body"},
        {"addresses in the name", R"({"displayName":"Eve <eve@x.test>, Boss","fromEmail":"eve@x.test"})",
         "\"Eve eve@x.test, Boss\" <midi@studio.test>", "\"Eve eve@x.test, Boss\" <eve@x.test>", "(no subject)"},
        {"two addresses", R"({"fromEmail":"eve@x.test, boss@x.test","subject":"a\u0000b\u001bc\td"})",
         "Quorvanta MIDI <midi@studio.test>", "", "abcd"},
        {"a name with its address", R"({"fromEmail":"Eve <eve@x.test>"})", "Quorvanta MIDI <midi@studio.test>", "",
         "(no subject)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(send(c.body).body, kOk) << c.label;
        // mail(++n) reads the n-th recorded mail, so each case must add exactly one.
        const auto mail = smtp.mail(++n);
        ASSERT_TRUE(mail) << c.label;
        EXPECT_EQ(text(mail, "mailFrom"), "midi@studio.test") << c.label;
        EXPECT_EQ(mail->getArray("rcptTos")->size(), 1u) << c.label;
        EXPECT_EQ(mailHeaderCount(mail, "Bcc"), 0) << c.label;
        EXPECT_EQ(mailHeaderCount(mail, "From"), 1) << c.label;
        EXPECT_EQ(mailHeader(mail, "From"), c.from) << c.label;
        EXPECT_EQ(mailHeader(mail, "Reply-To"), c.replyTo) << c.label;
        EXPECT_EQ(mailHeader(mail, "Subject", true), c.subject) << c.label;
        // Only the body part, since this test writes no data files.
        EXPECT_EQ(parts(mail).size(), 1u) << c.label;
    }
}

// Three starts on one recorder that offers no STARTTLS: refused by default, a plain login when
// allowed, and no login when no account is set.
TEST_F(FeedbackMail, LoginOnlyWhereEncryptedUnlessAllowed) {
    SmtpRecorder plain({"feedback", kPassword, false, {}});
    start(plain.port());
    LogCapture log("Application");
    const HttpReply refused = send("{}");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body,
              "{\"error\":\"SMTP Exception: the mail server offers no STARTTLS; no login on an unencrypted "
              "connection\",\"ok\":false}");
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "feedback SMTP: SMTP Exception: the mail server offers no STARTTLS"))
        << log.dump();
    EXPECT_TRUE(plain.logins().empty()) << "the password never went out";
    EXPECT_EQ(plain.mailCount(), 0);

    // Same recorder, now with allowPlainLogin set, so the login goes out without TLS.
    start(plain.port(), true, true);
    ASSERT_EQ(send("{}").body, kOk);
    ASSERT_EQ(plain.logins().size(), 1u);
    EXPECT_FALSE(plain.logins()[0]->getValue<bool>("tls"));
    ASSERT_TRUE(plain.mail(1));

    start(plain.port(), false);
    ASSERT_EQ(send("{}").body, kOk) << "without an account nothing is logged in";
    // logins() still holds only the record from the allowed plain login.
    EXPECT_EQ(plain.logins().size(), 1u);
    ASSERT_TRUE(plain.mail(2));
    EXPECT_FALSE(plain.mail(2)->getValue<bool>("authenticated"));
}

// Three failures, each answering 500 with the error text: a wrong password, an untrusted
// certificate and a closed port.
TEST_F(FeedbackMail, ServerFailuresAnswer500WithTheLibraryText) {
    SmtpRecorder smtp({"feedback", "another password", true, {}});
    // stranger has the right password, so its only failure is the certificate.
    SmtpRecorder stranger({"feedback", kPassword, true, {}});
    start(smtp.port());
    LogCapture log("Application");
    const HttpReply wrong = send("{}");
    EXPECT_EQ(wrong.status, 500);
    // rfind with position 0 is a prefix test: it returns 0 only when the body starts with that
    // text.
    EXPECT_EQ(wrong.body.rfind("{\"error\":\"SMTP Exception: Login using LOGIN password failed", 0), 0u) << wrong.body;
    EXPECT_NE(wrong.body.find("\"ok\":false}"), std::string::npos);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "feedback SMTP: ")) << log.dump();

    // A certificate the system does not trust: no login, no mail.
    trust.clear();
    start(stranger.port());
    const HttpReply untrusted = send("{}");
    EXPECT_EQ(untrusted.status, 500);
    EXPECT_NE(untrusted.body.find("certificate"), std::string::npos) << untrusted.body;
    EXPECT_TRUE(stranger.logins().empty());
    EXPECT_EQ(stranger.mailCount(), 0);

    start(1);  // nothing listens there
    const HttpReply unreachable = send("{}");
    EXPECT_EQ(unreachable.status, 500);
    EXPECT_EQ(unreachable.body, "{\"error\":\"Connection refused: 127.0.0.1:1\",\"ok\":false}");
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "feedback net: Connection refused")) << log.dump();
    // None of the three failures writes the password to the log.
    EXPECT_EQ(log.dump().find(kPassword), std::string::npos);
}

// Refusals that happen before SMTP: no configuration or a null mailer (503), wrong methods, bad or
// oversized bodies, and the per-address interval.
TEST_F(FeedbackMail, RequestsRefusedBeforeAnyMail) {
    SmtpRecorder smtp({"feedback", kPassword, true, {}});
    // An empty FeedbackConfig, which the endpoint answers as not configured.
    startWith(std::make_shared<FeedbackMailer>(FeedbackConfig{}, data.path()));
    // send shows the body and the direct httpCall shows the status of the same refusal.
    EXPECT_EQ(send("{}").body, "{\"error\":\"feedback not configured\",\"ok\":false}");
    EXPECT_EQ(httpCall("127.0.0.1", kPort, post("{}")).status, 503);
    // A refused body is not taken for the next request the browser sends on the connection.
    for (const HttpCall& refused : {post(R"({"htmlBody":"<p>Strip 3 sticks</p>"})"),
                                    HttpCall{"PUT", "/api/feedback", R"({"subject":"x"})", {}, ""}}) {
        // replies[1] answers the follow-up POST of {} on the same connection.
        const auto replies = httpCallsOnOneConnection("127.0.0.1", kPort, {refused, post("{}")});
        EXPECT_EQ(replies[1].status, 503) << refused.method;
        EXPECT_EQ(replies[1].body, "{\"error\":\"feedback not configured\",\"ok\":false}") << refused.method;
    }
    // A null mailer also answers 503.
    startWith(nullptr);
    EXPECT_EQ(httpCall("127.0.0.1", kPort, post("{}")).status, 503);

    start(smtp.port());
    const struct {
        std::string label;
        HttpCall call;
        int status;
        std::string body;
    } cases[] = {
        {"PUT", {"PUT", "/api/feedback", "{}", {}, ""}, 405, "{\"error\":\"POST required\",\"ok\":false}"},
        {"GET", {"GET", "/api/feedback", "", {}, ""}, 405, "{\"error\":\"POST required\",\"ok\":false}"},
        {"not JSON", post("{\"subject\":"), 400, "{\"error\":\"bad request\",\"ok\":false}"},
        {"an array", post("[1,2]"), 400, "{\"error\":\"bad request\",\"ok\":false}"},
        {"no body", post(""), 400, "{\"error\":\"bad request\",\"ok\":false}"},
        {"over 256 KiB", post("{\"htmlBody\":\"" + std::string(256 * 1024, 'x') + "\"}"), 413,
         "{\"error\":\"feedback too large\",\"ok\":false}"},
    };
    // The capture starts here, so the parse warning checked below comes from these cases.
    LogCapture log("Application");
    for (const auto& c : cases) {
        const HttpReply r = httpCall("127.0.0.1", kPort, c.call);
        EXPECT_EQ(r.status, c.status) << c.label;
        EXPECT_EQ(r.body, c.body) << c.label;
        EXPECT_EQ(r.contentType, "application/json") << c.label;
    }
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "feedback parse: ")) << log.dump();
    EXPECT_EQ(smtp.mailCount(), 0);

    // One mail per 30 s from one address; a mail that failed does not count.
    EXPECT_EQ(httpCall("127.0.0.1", kPort, post("{}")).body, kOk);
    // Called without send, so the clock stays put and this second POST falls inside kInterval;
    // advancing by exactly kInterval lets the third through.
    const HttpReply again = httpCall("127.0.0.1", kPort, post("{}"));
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.body, "{\"error\":\"one feedback mail per 30 seconds\",\"ok\":false}");
    clock.advance(FeedbackMailer::kInterval);
    EXPECT_EQ(httpCall("127.0.0.1", kPort, post("{}")).body, kOk);
    // Two mails: the refused request sent none.
    EXPECT_EQ(smtp.mailCount(), 2);
}

// The configuration file exactly as the service writes it, with a feedback section
// as docs/feedback-mail.md shows, through aiosmtpd as it comes (its own LOGIN prompts), with
// each login it offers.
TEST_F(FeedbackMail, TheDefaultConfigurationArrivesWholeOverEitherLogin) {
    // loadMidiConfig leaves a file at cfgPath, which is read back and extended with a feedback
    // section.
    const std::string cfgPath = data.file("quorvanta-midi.cfg");
    loadMidiConfig(cfgPath);
    const std::string cfg = readFile(cfgPath) + "\n[feedback]\n; the mail server (SMTP); required\nhost = 127.0.0.1\n"
                                                "account = feedback\npassword = " + kPassword + "\n";
    writeFile(cfgPath, cfg);
    ASSERT_GT(cfg.size(), 2000u) << "the default file is the one that used to be refused";
    writeFile(data.file("settings.json"), kSettings);

    // The body mixes non-ASCII text, a 3000-byte line, LF and CRLF ends and 40 cells on one final
    // line, so the encoding must break long lines yet decode to crlf(html).
    std::string html = "<p>Grüße aus Studio 2</p>\n<p>" + std::string(3000, 'x') + "</p>\r\n";
    for (int i = 0; i < 40; ++i) html += "<td>strip " + std::to_string(i) + "</td>";
    // A 215-character subject with a non-ASCII mark that must come back unchanged.
    const std::string subject = "Fader sticks ✓ " + std::string(200, 's');

    // Both before the web port opens: a child started later would hold its socket.
    SmtpRecorder loginOnly({"feedback", kPassword, true, {}, "LOGIN"});
    SmtpRecorder plainOnly({"feedback", kPassword, true, {}, "PLAIN"});
    int n = 0;
    // The same request goes to each recorder in turn; each recorder is fresh, so mail(1) is its
    // first mail.
    for (SmtpRecorder* server : {&loginOnly, &plainOnly}) {
        SmtpRecorder& smtp = *server;
        // The mechanism a recorder offers is the one expected in its login record.
        const std::string mechanism = server == &loginOnly ? "LOGIN" : "PLAIN";
        start(smtp.port());
        const HttpReply r = send(feedbackBody({{"subject", subject}, {"htmlBody", html}, {"displayName", "Jörg"}}));
        ASSERT_EQ(r.status, 200) << mechanism << ": " << r.body;
        const auto mail = smtp.mail(1);
        ASSERT_TRUE(mail) << mechanism;
        ++n;

        const auto logins = smtp.logins();
        ASSERT_EQ(logins.size(), 1u) << mechanism;
        EXPECT_EQ(text(logins[0], "mechanism"), mechanism);
        EXPECT_EQ(text(logins[0], "login"), "feedback") << mechanism;
        EXPECT_TRUE(logins[0]->getValue<bool>("ok")) << mechanism;
        EXPECT_TRUE(mail->getValue<bool>("authenticated")) << mechanism;

        expectWireClean(mail, mechanism);
        EXPECT_EQ(mailHeader(mail, "Subject", true), subject) << mechanism;
        EXPECT_EQ(mailHeader(mail, "From", true), "Jörg <midi@studio.test>") << mechanism;
        const auto got = parts(mail);
        ASSERT_EQ(got.size(), 3u) << mechanism;
        EXPECT_EQ(got[0].contentType, "text/html");
        EXPECT_EQ(got[0].encoding, "quoted-printable");
        // Quoted-printable must decode to the body with every line end turned into CRLF.
        EXPECT_EQ(got[0].text, crlf(html)) << mechanism;
        EXPECT_EQ(got[1].filename, "settings.json");
        EXPECT_EQ(got[1].encoding, "base64");
        // The base64 attachments must equal the redaction helpers' output exactly.
        EXPECT_EQ(got[1].text, *redactSettings(kSettings)) << "byte for byte, as base64 keeps it";
        EXPECT_EQ(got[2].filename, "quorvanta-midi.cfg");
        EXPECT_EQ(got[2].encoding, "base64");
        EXPECT_EQ(got[2].text, redactFeedbackPassword(cfg, kPassword)) << mechanism;
        EXPECT_EQ(text(mail, "raw").find(kPassword), std::string::npos);
    }
    EXPECT_EQ(n, 2);
}

// Text the user sends: a lone dot on a line, after any kind of line end, must
// neither end the mail early nor let the rest pass as commands or headers.
TEST_F(FeedbackMail, TextCannotEndTheMailOrAddHeaders) {
    SmtpRecorder smtp({"feedback", kPassword, true, {}});
    start(smtp.port());
    // SMTP commands and a header block that would start a second message if a lone dot ended the
    // first.
    const std::string smuggled = "MAIL FROM:<boss@x.test>\nRCPT TO:<victim@x.test>\nDATA\nFrom: boss@x.test\n\nforged\n";
    const struct {
        std::string label;
        std::string subject, displayName, html;
    } cases[] = {
        {"bare LF dot", "a", "", "one\n.\n" + smuggled + ".\nafter"},
        {"CRLF dot", "b", "", "one\r\n.\r\n" + smuggled + ".\r\n"},
        {"mixed line ends", "c", "", "one\r.\r\n.\n\r.\r" + smuggled},
        {"dots at the start and end", "d", "", ".\n..\n...\nlast\n."},
        {"header lines in the text", "e", "", "\r\n\r\nBcc: victim@x.test\r\nX-Injected: 1\r\n"},
        {"header lines in a long subject", std::string(120, 'a') + "\r\nBcc: victim@x.test\r\nX-Injected: 1", "", "x"},
        {"header lines in a long name", "f", std::string(90, 'n') + "\nBcc: victim@x.test\n.\nX-Injected: 1", "x"},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> members{{"subject", c.subject}, {"htmlBody", c.html}};
        // An empty displayName is left out of the request rather than sent as "".
        if (!c.displayName.empty()) members.emplace_back("displayName", c.displayName);
        ASSERT_EQ(send(feedbackBody(members)).body, kOk) << c.label;
        const auto mail = smtp.mail(++n);
        ASSERT_TRUE(mail) << c.label;
        expectWireClean(mail, c.label);
        EXPECT_EQ(mailHeaderCount(mail, "Bcc"), 0) << c.label;
        EXPECT_EQ(mailHeaderCount(mail, "X-Injected"), 0) << c.label;
        EXPECT_EQ(mailHeaderCount(mail, "From"), 1) << c.label;
        EXPECT_EQ(text(mail, "mailFrom"), "midi@studio.test") << c.label;
        ASSERT_EQ(mail->getArray("rcptTos")->size(), 1u) << c.label;
        const auto got = parts(mail);
        ASSERT_EQ(got.size(), 1u) << c.label;
        // Compared after crlf, the part text shows the dots and header lines arrived as body text.
        EXPECT_EQ(got[0].text, crlf(c.html)) << c.label << ": the whole text arrived";
    }
    EXPECT_EQ(smtp.mailCount(), n) << "no second mail was smuggled in";
}
