/*
 * Runs the service in one network namespace and a client in a second, linked by a veth pair that
 * the Studio constructor creates. Requests go either to the service's loopback (local) or across
 * the link to VethLink::kNearAddress (remote). The tests check that remote callers are gated until
 * a password is set and they log in. They also check that the password and session files get mode
 * 0600 and outlast a restart, and that a Host other than the announced name is refused. A request
 * whose body never arrives must be answered within the service's timeout. start and stop may be
 * called again on one Studio, which replaces the child process.
 */
#include "rtp/RtpMidiServer.h"
#include "support/HttpCall.h"
#include "support/ServiceHarness.h"
#include "support/WaitUntil.h"
#include "support/TempDir.h"
#include "support/TextPattern.h"
#include "support/VethLink.h"

#include <Poco/Environment.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace std::chrono_literals;

// The service's web port as the studio's other machines see it: the service in its
// namespace, a client in a second one, joined by a veth pair.

namespace {

// Time allowed for the start line at every start, including restarts.
constexpr auto kStartTimeout = 30s;
// The status answer: the gated route these tests reach.
bool isStatus(const std::string& body) {
    // fullMatch needs the whole body to match: a serial of MIDI followed by 24 lowercase hex
    // digits, and the version.
    return fullMatch(body, R"(\{"serial":"MIDI[0-9a-f]{24}","version":"35\.0924"\})");
}

struct Studio {
    TempDir library, clientLibrary;
    PrivateNamespace service{library.path()};
    PrivateNamespace client{clientLibrary.path()};
    std::unique_ptr<ChildProcess> svc;

    // The link exists before start is called, so the first remote request already has a path to
    // the service.
    Studio() { VethLink::create(service.holderPid(), client.holderPid()); }

    void start() {
        svc = std::make_unique<ChildProcess>(serviceCommand(service));
        ASSERT_TRUE(svc->waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc->stderrText();
    }
    void stop() {
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->waitExit(kWaitDeadline), 0) << svc->stderrText();
    }
    HttpReply local(const HttpCall& call) {
        HttpReply reply;
        // local: from the service's own namespace to its loopback.
        service.runInNetwork([&] { reply = httpCall("127.0.0.1", 9151, call); });
        return reply;
    }
    HttpReply remote(const HttpCall& call) {
        HttpReply reply;
        // remote: from the client namespace across the veth link to the service's address.
        client.runInNetwork([&] { reply = httpCall(VethLink::kNearAddress, 9151, call); });
        return reply;
    }
};

// The last field is the session cookie, which lets a remote call act as a logged-in caller.
HttpCall get(const std::string& path, const std::string& session = "") { return {"GET", path, "", {}, session}; }
HttpCall post(const std::string& path, const std::string& body) { return {"POST", path, body, {}, ""}; }

}  // namespace

TEST(WebPortService, RemoteLoginAcrossARestart) {
    Studio studio;
    studio.start();

    // Before any password is set, a remote caller is not authenticated and is told that a password
    // is needed.
    EXPECT_EQ(studio.remote(get("/api/me")).body,
              "{\"auth\":false,\"local\":false,\"loginRequired\":false,\"needsPassword\":true}");
    // For a remote caller the status route is gated, while the page at / is still served.
    EXPECT_EQ(studio.remote(get("/api/status")).status, 403);
    EXPECT_EQ(studio.remote(get("/")).status, 200);

    // The password is set from the local side, and from then on remote callers must log in.
    const HttpReply set = studio.local(post("/api/password", "{\"password\":\"desk 7\"}"));
    ASSERT_EQ(set.status, 200) << set.body;
    const std::string file = hostDataDir(studio.library.path()) + "/ui_password.dat";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the check asks
    // for exactly owner read and write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_EQ(studio.remote(get("/api/status")).body, "{\"error\":\"login required\"}");
    // A wrong password gets 401 and no session.
    EXPECT_EQ(studio.remote(post("/api/login", "{\"password\":\"desk 8\"}")).status, 401);
    const HttpReply login = studio.remote(post("/api/login", "{\"password\":\"desk 7\"}"));
    ASSERT_EQ(login.status, 200);
    const std::string session = login.cookie("midi_session");
    EXPECT_TRUE(isStatus(studio.remote(get("/api/status", session)).body));

    // By the name the service announces, yes; by a name rebound to its address, no.
    HttpCall announced = get("/api/status", session);
    // The Host is built from the machine's node name in the form the service announces, with
    // .local and the port added.
    announced.headers = {{"Host", RtpMidiServer::mdnsHostName(Poco::Environment::nodeName()) + ".local:9151"}};
    EXPECT_TRUE(isStatus(studio.remote(announced).body));
    HttpCall rebound = get("/api/status", session);
    rebound.headers = {{"Host", "studio.attacker.example:9151"}};
    // Another host name that reaches the same address is refused with 403, even with a valid
    // session.
    EXPECT_EQ(studio.remote(rebound).status, 403);
    // The plain password never shows up in the service's stderr.
    EXPECT_EQ(studio.svc->stderrText().find("desk 7"), std::string::npos);

    // The next run reads the password and keeps the logins, in a file only the user reads;
    // one that logged out stays out.
    const HttpReply other = studio.remote(post("/api/login", "{\"password\":\"desk 7\"}"));
    ASSERT_EQ(other.status, 200);
    HttpCall logout = post("/api/logout", "");
    // Logs out a second session and leaves the first one in, so the restart can show both
    // outcomes.
    logout.sessionCookie = other.cookie("midi_session");
    ASSERT_EQ(studio.remote(logout).status, 200);
    studio.stop();
    studio.start();
    // The first session still works after the restart, so logins are kept across runs.
    EXPECT_TRUE(isStatus(studio.remote(get("/api/status", session)).body));
    EXPECT_EQ(studio.remote(get("/api/status", other.cookie("midi_session"))).status, 401);
    const std::string kept = hostDataDir(studio.library.path()) + "/ui_sessions.dat";
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    studio.stop();
}

TEST(WebPortService, StalledBodyFreesItsThread) {
    Studio studio;
    studio.start();
    std::string answer;
    std::chrono::steady_clock::duration took{};
    studio.service.runInNetwork([&] {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", 9151));
        // A 60 s receive timeout, well above the 25 s bound below, so the time measured is the
        // service's own timeout and not the socket's.
        socket.setReceiveTimeout(Poco::Timespan(60, 0));
        // Content-Length claims 100 bytes but only part of the body is sent, so the server is left
        // waiting for the rest.
        const std::string head =
            "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:9151\r\nContent-Length: 100\r\n\r\n{\"password\":";
        socket.sendBytes(head.data(), static_cast<int>(head.size()));
        const auto start = std::chrono::steady_clock::now();
        char buffer[512];
        // Blocks until the service answers or closes; if n <= 0, answer stays empty and the prefix
        // check fails.
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        took = std::chrono::steady_clock::now() - start;
        if (n > 0) answer.assign(buffer, static_cast<std::size_t>(n));
    });
    // The request timeout, not the frame's default of a minute.
    EXPECT_LT(took, 25s);
    // A 401 means the cut-off login was answered as a failed one instead of being left open.
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    // The service still answers afterwards, so the stalled connection did not hold it up.
    EXPECT_EQ(studio.local(get("/api/me")).status, 200);
    studio.stop();
}
