/*
 * Runs the app's web port end to end in this process and checks what each kind of caller gets
 * back. Each test binds a fresh socket and starts an HttpListener around AppRequestHandlerFactory.
 * Requests then arrive either over loopback, which counts as this machine, or from a second
 * network namespace over a veth link, which counts as a LAN caller. SetUp gives uiauth a manual
 * clock and a password file that does not exist yet, so tests can age sessions or end login pauses
 * by advancing the clock, and can set a password by writing kRecord. Helpers build HttpCall
 * values, send several calls on one kept connection, or write raw bytes to read the bare status
 * line and see whether the server hung up. TearDown stops the listener, joins its pool, and puts
 * back the system clock and an unset password.
 */
#include "core/HttpListener.h"
#include "support/RequirePart.h"
#include "support/HttpCall.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/PrivateNetwork.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/TextPattern.h"
#include "support/VethLink.h"
#include "web/AppRequestHandlerFactory.h"
#include "web/AppState.h"
#include "web/EmbeddedFiles.h"
#include "web/UiAuth.h"
#include "web/WebServerParams.h"

#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>

#include <sys/socket.h>

// The web port in this process: the real factory on Poco's server, in a private
// network; local callers come over loopback, remote ones from a second namespace
// over a veth pair.

namespace {

// The raw requests' Host headers and the expected Origin strings spell this port out as ":9151",
// so changing it means changing those texts too.
constexpr uint16_t kPort = 9151;
// The address and port a caller in the client namespace dials; the guard test sends it as the
// Origin of the server's own page seen from the LAN.
const std::string kNear = std::string(VethLink::kNearAddress) + ":9151";
// "passwd" with one iteration (RFC 7914's first vector): logins cost nothing here.
const std::string kRecord = "pbkdf2$1$salt$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";

// The 403 body a LAN caller gets on every gated path while no password is set.
const std::string kNeedsPassword = "{\"error\":\"Set a password for LAN/WAN login\"}";
// The 401 body a LAN caller gets once a password exists but it has no valid session.
const std::string kLoginRequired = "{\"error\":\"login required\"}";
// The status answer: the gated route these tests reach.
bool isStatus(const std::string& body) {
    // fullMatch needs the whole body to match: "MIDI" followed by exactly 24 lowercase hex digits,
    // then the fixed version, with no other keys.
    return fullMatch(body, R"(\{"serial":"MIDI[0-9a-f]{24}","version":"35\.0924"\})");
}
// The 401 body a login with the wrong password gets, including a login tried while no password is
// set.
const std::string kWrongPassword = "{\"error\":\"wrong password\"}";

// HttpCall's fields are, in order: method, path, body, extra headers and session cookie, as post
// and withSession show.
HttpCall get(const std::string& path) { return {"GET", path, "", {}, ""}; }

// Sends raw request bytes from loopback; the answer's status line, and whether the
// server then closed the connection.
struct RawAnswer {
    // The response text up to the first CRLF, or all of it if no CRLF came; it is empty when
    // nothing was received.
    std::string statusLine;
    // Set only when a read returns 0 or less, meaning the server ended the stream. A receive
    // timeout throws instead and leaves this false.
    bool closed = false;
};
RawAnswer rawRequest(const std::string& bytes) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", kPort));
    // Without this 10 s timeout, a server that keeps the connection open and sends nothing more
    // would block the read forever; with it, the Poco exception below ends the loop.
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    std::string data;
    RawAnswer answer;
    char buffer[4096];
    try {
        for (;;) {
            const int n = socket.receiveBytes(buffer, sizeof buffer);
            // A read of zero or less means the server closed its side, which is what the refusal
            // tests check for.
            if (n <= 0) {
                answer.closed = true;
                break;
            }
            data.append(buffer, static_cast<std::size_t>(n));
            // A kept connection: the whole head is enough.
            std::string lower = data;
            // The lowercase copy lets "Connection: close" match whatever case the server writes it
            // in.
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
            // For a kept connection, stop once the blank line ends the head, since the server will
            // not close it. When the server announces close, keep reading until it actually closes
            // so that closed is set. For example, "HTTP/1.1 400 Bad Request\r\nConnection:
            // close\r\n\r\n" keeps the loop going until a read returns 0.
            if (lower.find("\r\n\r\n") != std::string::npos && lower.find("connection: close") == std::string::npos)
                break;
        }
    } catch (const Poco::Exception&) {
    }
    // If no CRLF arrived, find gives npos and substr returns all of data.
    answer.statusLine = data.substr(0, data.find("\r\n"));
    return answer;
}
HttpCall post(const std::string& path, const std::string& body, const std::string& session = "") {
    return {"POST", path, body, {}, session};
}
// The call is taken by value and returned changed, so a base call such as get(path) can be reused
// with different sessions.
HttpCall withSession(HttpCall call, const std::string& session) {
    call.sessionCookie = session;
    return call;
}
// Replaces any headers the call had, rather than adding to them.
HttpCall withHeaders(HttpCall call, std::vector<std::pair<std::string, std::string>> headers) {
    call.headers = std::move(headers);
    return call;
}

// Each test gets its own listener, namespace, veth link, clock and password file. Nothing carries
// over except what TearDown resets.
class WebPort : public testing::Test {
protected:
    void SetUp() override {
        // Checked before anything is built: the namespace and veth link below depend on the
        // private network this check is about.
        QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
        clientSide = std::make_unique<PrivateNamespace>(clientLibrary.path());
        // Links this process's network to the client namespace's holder process; remote() traffic
        // goes over this pair.
        VethLink::create(0, clientSide->holderPid());
        // Until TearDown, uiauth reads time from the fixture's ManualClock, so session expiry and
        // login pauses move only when a test advances it.
        uiauth::setClock(clock);
        // passwordFile has not been written yet, so every test starts with no password set.
        uiauth::load(passwordFile);
        Poco::Net::ServerSocket socket;
        // The default IPAddress is the wildcard, so one socket takes both loopback callers and the
        // veth address. Reuse is on so that back-to-back tests can bind the same port again.
        socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), kPort), true, false);
        socket.listen(webserver::kListenBacklog);
        // The listener runs its connections on the fixture's pool, which is why TearDown must join
        // that pool after stopping it.
        server = std::make_unique<HttpListener>(new AppRequestHandlerFactory(AppState{}), pool, socket,
                                                webserver::params());
        server->start();
    }

    void TearDown() override {
        // server is null if SetUp stopped before creating it.
        if (server) server->stopAll(true);
        // A thread the pool was handed just before the stop must have run, or it keeps the server's parts alive.
        pool.joinAll();
        // Both steps undo SetUp for later tests: "none" is never written in dir, so loading it
        // leaves uiauth with no password.
        uiauth::setClock(Clock::system());
        uiauth::load(dir.file("none"));
    }

    void usePassword() {
        // Reloading after the write is what makes the new record take effect for the running
        // server.
        writeFile(passwordFile, kRecord);
        uiauth::load(passwordFile);
    }

    HttpReply local(const HttpCall& call) { return httpCall("127.0.0.1", kPort, call); }
    // The call runs inside clientSide's network, so the server sees it come from the far end of
    // the veth link, which is the address its failed-login warning names.
    HttpReply remote(const HttpCall& call) {
        HttpReply reply;
        clientSide->runInNetwork([&] { reply = httpCall(VethLink::kNearAddress, kPort, call); });
        return reply;
    }
    // Sends calls in order over one connection and returns one reply per call. A reply to a later
    // call proves the server read the earlier request's body fully and stayed in step with the
    // stream.
    std::vector<HttpReply> onOneConnection(bool fromRemote, const std::vector<HttpCall>& calls) {
        std::vector<HttpReply> replies;
        const auto call = [&] {
            replies = httpCallsOnOneConnection(fromRemote ? VethLink::kNearAddress : "127.0.0.1", kPort, calls);
        };
        if (fromRemote)
            clientSide->runInNetwork(call);
        else
            call();
        return replies;
    }
    // This uses EXPECT rather than ASSERT, so a failed login returns an empty cookie and the test
    // carries on, with its later checks failing.
    std::string remoteLogin(const std::string& password = "passwd") {
        const HttpReply r = remote(post("/api/login", "{\"password\":\"" + password + "\"}"));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.cookie("midi_session");
    }

    TempDir dir, clientLibrary;
    // Members are built in declaration order, so dir already exists when its path is taken here.
    const std::string passwordFile = dir.file("ui_password.dat");
    std::unique_ptr<PrivateNamespace> clientSide;
    ManualClock clock;
    // Declared before server so that members are destroyed in reverse order: the listener goes
    // first and its threads' pool after it.
    Poco::ThreadPool pool{webserver::kMinThreads, webserver::kMaxThreads, webserver::kIdleSeconds};
    std::unique_ptr<HttpListener> server;
};

}  // namespace

// Loopback callers count as logged in whether or not a password exists; setting one only changes
// what /api/me reports as loginRequired.
TEST_F(WebPort, LocalCallersNeedNoLogin) {
    const HttpReply me = local(get("/api/me"));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.contentType, "application/json");
    EXPECT_EQ(me.body, "{\"auth\":true,\"local\":true,\"loginRequired\":false,\"needsPassword\":false}");
    EXPECT_TRUE(me.keepAlive) << "JSON answers carry their length and keep the connection";
    // JSON answers carry no CORS allowance, so other origins cannot read them.
    EXPECT_EQ(me.header("Access-Control-Allow-Origin"), "");

    EXPECT_TRUE(isStatus(local(get("/api/status")).body));
    usePassword();
    EXPECT_TRUE(isStatus(local(get("/api/status")).body)) << "a password changes nothing for this machine";
    EXPECT_EQ(local(get("/api/me")).body, "{\"auth\":true,\"local\":true,\"loginRequired\":true,\"needsPassword\":false}");
}

TEST_F(WebPort, RemoteCallersWithoutPasswordAreRefused) {
    const HttpReply me = remote(get("/api/me"));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body, "{\"auth\":false,\"local\":false,\"loginRequired\":false,\"needsPassword\":true}");

    // The refusal comes before routing: an unknown path such as /api/nothing gets 403, not 404,
    // and WebSocket and stream paths are refused the same way.
    for (const HttpCall& call : {get("/api/status"), post("/api/password", "{\"password\":\"x\"}"),
                                 post("/api/logout", "{}"), get("/api/nothing"), get("/ember-ws/core1"),
                                 get("/api/dhd/a/b/stream")}) {
        const HttpReply r = remote(call);
        EXPECT_EQ(r.status, 403) << call.path;
        EXPECT_EQ(r.body, kNeedsPassword) << call.path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << call.path;
    }
    // Even login is refused while no password is set, and a remote /api/password call above
    // created no file.
    const HttpReply login = remote(post("/api/login", "{\"password\":\"x\"}"));
    EXPECT_EQ(login.status, 403);
    EXPECT_EQ(login.body, kNeedsPassword);
    EXPECT_FALSE(Poco::File(passwordFile).exists());

    // The web UI's files are never gated.
    const HttpReply page = remote(get("/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
}

TEST_F(WebPort, RemoteCallersLogInOnceAPasswordIsSet) {
    // The password is set from loopback without any session; local callers need none.
    const HttpReply set = local(post("/api/password", "{\"password\":\"studio pw\"}"));
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "{\"loginRequired\":true,\"ok\":true}");

    EXPECT_EQ(remote(get("/api/me")).body,
              "{\"auth\":false,\"local\":false,\"loginRequired\":true,\"needsPassword\":false}");
    const HttpReply gated = remote(get("/api/status"));
    EXPECT_EQ(gated.status, 401);
    EXPECT_EQ(gated.body, kLoginRequired);

    LogCapture log("UiAuth");
    const HttpReply wrong = remote(post("/api/login", "{\"password\":\"studio\"}"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, kWrongPassword);
    EXPECT_TRUE(wrong.cookies.empty());
    // The warning names the caller's address followed by a colon, presumably for its port. It is
    // checked while the capture is still in scope.
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "failed UI login from " + std::string(VethLink::kFarAddress) + ":"))
        << log.dump();

    const HttpReply right = remote(post("/api/login", "{\"password\":\"studio pw\"}"));
    ASSERT_EQ(right.status, 200);
    EXPECT_EQ(right.body, "{\"ok\":true}");
    const std::string setCookie = right.header("Set-Cookie");
    // The token is 64 hex characters. HttpOnly keeps it away from page scripts, and SameSite=Lax
    // limits sending it on requests started by other sites.
    EXPECT_TRUE(containsMatch(setCookie, "^midi_session=[0-9a-f]{64}; path=/; expires=[^;]+ GMT; "
                                          "SameSite=Lax; HttpOnly$"))
        << setCookie;
    const std::string session = right.cookie("midi_session");
    // The session token must never appear in the auth log.
    EXPECT_EQ(log.dump().find(session), std::string::npos);

    EXPECT_TRUE(isStatus(remote(withSession(get("/api/status"), session)).body));
    EXPECT_EQ(remote(withSession(get("/api/me"), session)).body,
              "{\"auth\":true,\"local\":false,\"loginRequired\":true,\"needsPassword\":false}");
    // A token with the right shape that was never issued is still refused.
    EXPECT_EQ(remote(withSession(get("/api/status"), std::string(64, 'a'))).status, 401);

    const HttpReply out = remote(post("/api/logout", "{}", session));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "{\"ok\":true}");
    EXPECT_EQ(out.cookie("midi_session"), "");
    // Logout answers with an empty midi_session cookie that carries an expiry, so the browser
    // drops it.
    EXPECT_NE(out.header("Set-Cookie").find("midi_session=; path=/; expires="), std::string::npos)
        << out.header("Set-Cookie");
    EXPECT_EQ(remote(withSession(get("/api/status"), session)).status, 401);
}

TEST_F(WebPort, PasswordChangeEndsEverySession) {
    usePassword();
    const std::string a = remoteLogin(), b = remoteLogin();
    // Two logins must give two different tokens; otherwise the check below could not tell whether
    // both sessions end.
    ASSERT_NE(a, b);
    EXPECT_TRUE(isStatus(remote(withSession(get("/api/status"), b)).body));

    // The password is changed over the LAN with session a; both a and b then stop working,
    // including the session that made the change.
    const HttpReply change = remote(post("/api/password", "{\"password\":\"other\"}", a));
    EXPECT_EQ(change.status, 200);
    EXPECT_EQ(change.body, "{\"loginRequired\":true,\"ok\":true}");
    for (const std::string& s : {a, b}) EXPECT_EQ(remote(withSession(get("/api/status"), s)).status, 401);
    const std::string c = remoteLogin("other");

    // Clearing it shuts the LAN out again and removes the file.
    const HttpReply cleared = remote(post("/api/password", "{\"password\":\"\"}", c));
    EXPECT_EQ(cleared.body, "{\"loginRequired\":false,\"ok\":true}");
    EXPECT_FALSE(Poco::File(passwordFile).exists());
    // Once the password is cleared, even a session that was valid gets the no-password 403 again
    // rather than a 401.
    EXPECT_EQ(remote(withSession(get("/api/status"), c)).body, kNeedsPassword);
}

TEST_F(WebPort, SessionsEndAfterSevenDays) {
    usePassword();
    const std::string session = remoteLogin();
    // Advancing kSessionSeconds*1000 - 1000 ms leaves the session one second short of its limit,
    // so it still works; the next second ends it.
    clock.advance(std::chrono::milliseconds(int64_t{uiauth::kSessionSeconds} * 1000 - 1000));
    EXPECT_TRUE(isStatus(remote(withSession(get("/api/status"), session)).body));
    clock.advance(std::chrono::seconds(1));
    const HttpReply expired = remote(withSession(get("/api/status"), session));
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, kLoginRequired);
}

TEST_F(WebPort, WrongPasswordsPauseTheCaller) {
    usePassword();
    // Each wrong guess from the far address counts toward the pause; the guesses differ only so
    // that each one is a new password.
    for (int i = 0; i < uiauth::kWrongPasswordsBeforePause; ++i)
        EXPECT_EQ(remote(post("/api/login", "{\"password\":\"guess" + std::to_string(i) + "\"}")).status, 401);
    // The correct password is still refused while the pause lasts, so the pause does not depend on
    // what is typed.
    const HttpReply paused = remote(post("/api/login", "{\"password\":\"passwd\"}"));
    EXPECT_EQ(paused.status, 429);
    EXPECT_EQ(paused.body, R"({"error":"too many wrong passwords: logins are paused for 30 s"})");
    EXPECT_EQ(paused.header("Retry-After"), "30");
    // The pause is tied to the caller's address: loopback logs in during it.
    EXPECT_EQ(local(post("/api/login", "{\"password\":\"passwd\"}")).status, 200) << "another address goes on";
    // Advancing exactly kPauseMs is enough to lift the pause.
    clock.advance(std::chrono::milliseconds(uiauth::kPauseMs));
    EXPECT_EQ(remote(post("/api/login", "{\"password\":\"passwd\"}")).status, 200);
}

TEST_F(WebPort, AnAnswerBeforeTheBodyLeavesTheConnectionToTheNextRequest) {
    struct Case {
        const char* label;
        bool password;
        bool fromRemote;
        HttpCall early;
        int status;
    };
    // Every case answers before reading this body. The follow-up request only parses correctly if
    // the server skips or drains these bytes.
    const std::string body = R"({"htmlBody":"<p>Strip 3 sticks</p>","subject":"x"})";
    const Case cases[] = {
        {"login gate: no password set", false, true, post("/api/matrix", body), 403},
        {"login gate: no session", true, true, post("/api/matrix", body), 401},
        {"feedback not configured", false, false, post("/api/feedback", body), 503},
        {"feedback with another method", false, false, {"PUT", "/api/feedback", body, {}, ""}, 405},
        {"guard: a page of another site", false, false,
         withHeaders(post("/api/matrix", body), {{"Origin", "http://attacker.example"}}), 403},
    };
    // usePassword stays in effect for the cases after the one that sets it; they all come from
    // loopback, where a password changes nothing.
    for (const Case& c : cases) {
        if (c.password) usePassword();
        const auto replies = onOneConnection(c.fromRemote, {c.early, get("/api/me")});
        EXPECT_EQ(replies[0].status, c.status) << c.label;
        EXPECT_EQ(replies[1].status, 200) << c.label << ": " << replies[1].body;
        // rfind with start position 0 checks for a prefix: the second reply has to be a real
        // /api/me answer, not leftover body bytes.
        EXPECT_EQ(replies[1].body.rfind("{\"auth\":", 0), 0u) << c.label << ": " << replies[1].body;
    }
}

// Each case is a raw request, so the check covers the exact reason phrase after the code, which
// higher-level helpers would not show.
TEST_F(WebPort, EveryStatusLineCarriesItsStandardReason) {
    const std::string host = "Host: 127.0.0.1:9151\r\n";
    const struct {
        std::string request;
        std::string statusLine;
    } cases[] = {
        {"GET /api/me HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 200 OK"},
        {"POST /api/feedback HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", "HTTP/1.1 503 Service Unavailable"},
        {"PUT /api/feedback HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"POST /api/login HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", "HTTP/1.1 401 Unauthorized"},
        {"GET /api/me HTTP/1.1\r\nHost: attacker.example\r\n\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /api/password HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /a/../b HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 501 Not Implemented"},
    };
    // With no password set, a login body of "{}" gets the 401 wrong-password answer, a foreign
    // Host gets 403, GET on the POST-only /api/password gets 404, and a path containing ".." gets
    // 501.
    for (const auto& c : cases) EXPECT_EQ(rawRequest(c.request).statusLine, c.statusLine) << c.request;
}

// A request with two Content-Length or two Host headers must be refused with 400 and the
// connection closed. This holds even when the two values agree, and header names match in any
// case.
TEST_F(WebPort, TwoContentLengthOrHostHeadersAreRefused) {
    const struct {
        const char* label;
        std::string headers;
        bool refused;
    } cases[] = {
        {"one of each", "Host: 127.0.0.1:9151\r\nContent-Length: 2\r\n", false},
        {"two lengths", "Host: 127.0.0.1:9151\r\nContent-Length: 2\r\nContent-Length: 40\r\n", true},
        {"two equal lengths", "Host: 127.0.0.1:9151\r\nContent-Length: 2\r\nContent-Length: 2\r\n", true},
        {"two hosts", "Host: 127.0.0.1:9151\r\nHost: attacker.example\r\nContent-Length: 2\r\n", true},
        {"two hosts, names in other cases", "host: 127.0.0.1:9151\r\nHOST: 127.0.0.1:9151\r\nContent-Length: 2\r\n",
         true},
    };
    for (const auto& c : cases) {
        const RawAnswer answer = rawRequest("POST /api/login HTTP/1.1\r\n" + c.headers + "\r\n{}");
        if (c.refused) {
            EXPECT_EQ(answer.statusLine, "HTTP/1.1 400 Bad Request") << c.label;
            EXPECT_TRUE(answer.closed) << c.label;
        } else {
            // The accepted baseline reaches the login handler and fails there with 401 because no
            // password is set.
            EXPECT_EQ(answer.statusLine, "HTTP/1.1 401 Unauthorized") << c.label;
        }
    }
}

// Content-Length must be one run of decimal digits without sign, list, hex prefix or leading
// zeros, and must fit. "18446744073709551618" is 3 more than 2^64 - 1 = 18446744073709551615. Each
// refusal is a 400 with the connection closed.
TEST_F(WebPort, ALengthThatIsNotOnePlainNumberIsRefused) {
    const struct {
        const char* length;
        bool refused;
    } cases[] = {
        {"2", false},
        {"+2", true},
        {"-2", true},
        {"2, 40", true},
        {"0x2", true},
        {"18446744073709551618", true},
        {"000000000000000000002", true},
    };
    for (const auto& c : cases) {
        const RawAnswer answer = rawRequest("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:9151\r\nContent-Length: " +
                                            std::string(c.length) + "\r\n\r\n{}");
        if (c.refused) {
            EXPECT_EQ(answer.statusLine, "HTTP/1.1 400 Bad Request") << c.length;
            EXPECT_TRUE(answer.closed) << c.length;
        } else {
            EXPECT_EQ(answer.statusLine, "HTTP/1.1 401 Unauthorized") << c.length;
        }
    }
}

TEST_F(WebPort, AnEarlyAnswerToALargeBodyIsNotLostToAReset) {
    // 4 << 20 is 4194304 bytes, far more than the server reads before answering. The 20 rounds are
    // there because a reset that loses the answer does not happen every time.
    const std::string body(4 << 20, 'x');
    for (int round = 0; round < 20; ++round) {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", kPort));
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        const std::string head = "POST /api/feedback HTTP/1.1\r\nHost: 127.0.0.1:9151\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n";
        // The whole body goes out while the answer comes back, as a browser's upload does.
        auto sending = std::async(std::launch::async, [&] {
            const std::string bytes = head + body;
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                // The sender writes from its own thread with MSG_NOSIGNAL, so a server that stops
                // reading makes send return an error instead of raising SIGPIPE in the process;
                // the sender then gives up.
                const ssize_t n = ::send(socket.impl()->sockfd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        });
        std::string data;
        char buffer[4096];
        try {
            while (data.find("\r\n") == std::string::npos) {
                const int n = socket.receiveBytes(buffer, sizeof buffer);
                if (n <= 0) break;
                data.append(buffer, static_cast<std::size_t>(n));
            }
        } catch (const Poco::Exception& e) {
            // The exception text is kept in data so that a failed comparison shows what went wrong
            // in place of a status line.
            data += e.displayText();
        }
        // The sender's lambda holds the socket by reference, so it has to finish before the socket
        // goes out of scope at the end of the round.
        sending.wait();
        EXPECT_EQ(data.substr(0, data.find("\r\n")), "HTTP/1.1 503 Service Unavailable") << "round " << round;
    }
}

// Expect: 100-continue is answered only when a handler reads the body. A request refused first
// gets its final status with no interim line, and the connection is closed, since the body was
// never read.
TEST_F(WebPort, ContinueIsSentOnlyOnceTheHandlerAsksForTheBody) {
    const std::string host = "Host: 127.0.0.1:9151\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    {
        // Refused before its body is read: no "100 Continue", and the body is not awaited.
        const RawAnswer refused = rawRequest("POST /api/feedback HTTP/1.1\r\n" + host);
        EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
        EXPECT_TRUE(refused.closed);
    }
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", kPort));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    const std::string head = "POST /api/login HTTP/1.1\r\n" + host;
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    char buffer[4096];
    const int n = socket.receiveBytes(buffer, sizeof buffer);
    // The first read must hold exactly the interim line and its blank line, sent before any body
    // byte.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(n, 0))), "HTTP/1.1 100 Continue\r\n\r\n");
    // The two body bytes go out only after Continue arrived; the login then fails with 401 because
    // "{}" holds no password.
    socket.sendBytes("{}", 2);
    const int m = socket.receiveBytes(buffer, sizeof buffer);
    const std::string answer(buffer, static_cast<std::size_t>(std::max(m, 0)));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 401 Unauthorized");
}

TEST_F(WebPort, NoPartOfALoginOrPasswordBodyReachesTheLog) {
    usePassword();
    std::vector<std::unique_ptr<LogCapture>> logs;
    // Captures the four loggers the request passes through, so that nothing of the body may show
    // up in any of them.
    for (const char* name : {"UiAuth", "AppRequestHandlerFactory", "HttpListener", "HttpConnection"})
        logs.push_back(std::make_unique<LogCapture>(name));
    // Every byte of these bodies is one the log lines here do not otherwise hold.
    for (const std::string& body : {std::string(R"({"password":QZWX})"), std::string(R"({"password":"QZWX)"),
                                    std::string(R"(QZWX)"), std::string(R"(["QZWX"])"), std::string("{\"password\":\"QZWX\"}")}) {
        EXPECT_EQ(local(post("/api/login", body)).status, 401) << body;
        remote(post("/api/login", body));
        // The password endpoint may accept or refuse each body but must not fail with 500. The
        // last body sets "QZWX", so usePassword puts the test's password back after every body.
        EXPECT_NE(local(post("/api/password", body)).status, 500) << body;
        usePassword();
    }
    for (const auto& log : logs) {
        // find_first_of matches any one of the characters Q, Z, W and X, not the word. The check
        // therefore fails if any single one of them appears in the captured log.
        EXPECT_EQ(log->dump().find_first_of("QZWX"), std::string::npos) << log->dump();
    }
    // The parse failure is still logged, only without the body's content.
    EXPECT_TRUE(logs[0]->contains(Poco::Message::PRIO_WARNING, "login body parse failed: ")) << logs[0]->dump();
}

TEST_F(WebPort, PasswordEndpointBodies) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // Each answer is compared only as a prefix of that length, so the "[1]" case checks just the
    // start of the cast error text.
    const Case cases[] = {
        {"", 400, "{\"error\":\"Data error: missing or oversized Content-Length\"}"},
        {"[1]", 400, "{\"error\":\"Bad cast exception"},
        {"{}", 400, "{\"error\":\"password required (empty string clears it)\"}"},
        {"{\"password\":null}", 400, "{\"error\":\"password required (empty string clears it)\"}"},
        // Only a text: a number, list, object or switch would set a password nobody typed.
        {"{\"password\":1234}", 400, "{\"error\":\"password must be a text\"}"},
        {"{\"password\":[\"1234\"]}", 400, "{\"error\":\"password must be a text\"}"},
        {"{\"password\":true}", 400, "{\"error\":\"password must be a text\"}"},
    };
    for (const auto& c : cases) {
        const HttpReply r = local(post("/api/password", c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.body;
    }
    // No refused body left a password behind.
    EXPECT_FALSE(uiauth::passwordSet()) << "nothing refused was set";
    EXPECT_EQ(local(post("/api/password", "{\"password\":\"1234\"}")).body, "{\"loginRequired\":true,\"ok\":true}");
    EXPECT_TRUE(uiauth::checkPassword("1234"));
    // wasSet says whether the form showed a password as set. A false value while one is set gets
    // 409 with the current state and changes nothing; a value that is not true or false gets 400.
    const Case stale[] = {
        // A form that showed no password set misses the one just set elsewhere: nothing changes.
        {"{\"password\":\"mine\",\"wasSet\":false}", 409,
         "{\"current\":{\"loginRequired\":true},\"error\":\"the settings were changed elsewhere\"}"},
        {"{\"password\":\"\",\"wasSet\":false}", 409,
         "{\"current\":{\"loginRequired\":true},\"error\":\"the settings were changed elsewhere\"}"},
        {"{\"password\":\"mine\",\"wasSet\":\"no\"}", 400, "{\"error\":\"wasSet must be true or false\"}"},
    };
    for (const auto& c : stale) {
        const HttpReply r = local(post("/api/password", c.body));
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer) << c.body;
    }
    EXPECT_TRUE(uiauth::checkPassword("1234")) << "nothing stale was set";
    // With a matching wasSet, clearing is accepted.
    const HttpReply cleared = local(post("/api/password", "{\"password\":\"\",\"wasSet\":true}"));
    EXPECT_EQ(cleared.body, "{\"loginRequired\":false,\"ok\":true}");
}

TEST_F(WebPort, LoginEndpointCases) {
    // Without a password even this machine cannot log in.
    EXPECT_EQ(local(post("/api/login", "{\"password\":\"\"}")).body, kWrongPassword);
    usePassword();
    LogCapture log("UiAuth");
    const HttpReply broken = local(post("/api/login", "not json"));
    EXPECT_EQ(broken.status, 401);
    // A failed login answers without keep-alive, so the client has to reconnect for its next try.
    EXPECT_FALSE(broken.keepAlive) << "a failed login gives its connection's place back";
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "login body parse failed: ")) << log.dump();
    EXPECT_TRUE(local(post("/api/login", "{\"password\":\"passwd\"}")).keepAlive)
        << "a browser that logged in keeps its connection";
    // Logout without any cookie still succeeds and still sends the clearing cookie.
    const HttpReply noCookie = local(post("/api/logout", "{}"));
    EXPECT_EQ(noCookie.status, 200);
    EXPECT_NE(noCookie.header("Set-Cookie").find("midi_session=;"), std::string::npos);
}

TEST_F(WebPort, GuardRefusesOtherSitesForEveryCaller) {
    // LAN cases below carry a valid session, so any 403 comes from the guard, not from the login
    // gate.
    usePassword();
    const std::string session = remoteLogin();
    struct Case {
        const char* label;
        bool fromRemote;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // A request with no Origin or Sec-Fetch-Site passes, and so do same-origin headers and Host
    // localhost. A Host that is not the server's own, a cross-site Sec-Fetch-Site or a foreign
    // Origin gets 403 on API and WebSocket paths, while the file at "/" is served whatever the
    // Host is.
    const Case cases[] = {
        {"tool on this machine", false, "/api/me", {}, 200},
        {"tool on the LAN", true, "/api/me", {}, 200},
        {"own page on this machine", false, "/api/me",
         {{"Origin", "http://127.0.0.1:9151"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {"own page on the LAN", true, "/api/status",
         {{"Origin", "http://" + kNear}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {"page by the node name", false, "/api/me", {{"Host", "localhost:9151"}, {"Origin", "http://localhost:9151"}}, 200},
        {"DNS rebinding on this machine", false, "/api/me", {{"Host", "attacker.example:9151"}}, 403},
        {"DNS rebinding on the LAN", true, "/api/status", {{"Host", "attacker.example:9151"}}, 403},
        {"rebinding to the login", false, "/api/login", {{"Host", "attacker.example:9151"}}, 403},
        {"image tag of another site", false, "/api/matrix/clear", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"form of another site", true, "/api/password",
         {{"Origin", "http://attacker.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"script of another site reading tokens", false, "/api/wsapi",
         {{"Origin", "http://attacker.example"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"WebSocket from another site", false, "/ember-ws/core1", {{"Origin", "http://attacker.example"}}, 403},
        {"files are no API", false, "/", {{"Host", "attacker.example:9151"}}, 200},
    };
    for (const auto& c : cases) {
        HttpCall call = withHeaders(get(c.path), c.headers);
        if (c.fromRemote) call.sessionCookie = session;
        const HttpReply r = c.fromRemote ? remote(call) : local(call);
        EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
        // Every guard refusal is a JSON body naming "request refused", unlike the login gate's
        // error texts.
        if (c.status == 403) {
            EXPECT_EQ(r.contentType, "application/json") << c.label;
            EXPECT_NE(r.body.find("request refused"), std::string::npos) << c.label << ": " << r.body;
        }
    }
}

TEST_F(WebPort, CompiledInFiles) {
    const EmbeddedFile* index = embeddedFile("/index.html");
    ASSERT_NE(index, nullptr);
    // indexBytes is what an index.html reply body must equal: the body is compared with it byte
    // for byte while the reply says Content-Encoding gzip.
    const std::vector<unsigned char> indexBytes = deobfuscate(*index);
    // The query string is ignored, and any path that is not an embedded file, including a missing
    // asset, falls back to index.html.
    for (const char* path : {"/", "/index.html", "/index.html?v=2", "/assets/missing.js", "/some/view"}) {
        const HttpReply r = local(get(path));
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.contentType, "text/html; charset=utf-8") << path;
        EXPECT_EQ(r.header("Content-Encoding"), "gzip") << path;
        EXPECT_EQ(r.header("Cache-Control"), "no-cache, must-revalidate") << path;
        EXPECT_EQ(r.body, std::string(indexBytes.begin(), indexBytes.end())) << path;
        EXPECT_TRUE(r.keepAlive) << path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << path;
    }
    // Every embedded file is served to the LAN without login. Content-Length must equal the file's
    // recorded size, and the cache header depends on its immutable flag.
    for (const auto& [path, file] : embeddedFiles()) {
        const HttpReply r = remote(get(path));
        EXPECT_EQ(r.status, 200) << path;
        // No page of another site frames them.
        EXPECT_EQ(r.header("Content-Security-Policy"), "frame-ancestors 'none'") << path;
        EXPECT_EQ(r.header("X-Frame-Options"), "DENY") << path;
        EXPECT_EQ(r.contentType, file.mimeType) << path;
        EXPECT_EQ(r.header("Content-Length"), std::to_string(file.size)) << path;
        EXPECT_EQ(r.header("Cache-Control"),
                  file.immutable ? "public, max-age=31536000, immutable" : "no-cache, must-revalidate")
            << path;
    }
}

TEST_F(WebPort, UnroutedPaths) {
    // A path containing ".." is not routed at all: 501 with an empty body, not a file.
    const HttpReply dotdot = local(get("/manual/../index.html"));
    EXPECT_EQ(dotdot.status, 501);
    EXPECT_EQ(dotdot.body, "");
    const HttpReply api = local(get("/api/nothing"));
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.contentType, "application/json");
    EXPECT_EQ(api.body, "{\"error\":\"not found\"}");
    EXPECT_EQ(local(get("/api/login")).status, 404) << "the login takes POST only";
    // "/api" with no trailing slash is not treated as the API and falls back to the HTML page.
    EXPECT_EQ(local(get("/api")).contentType, "text/html; charset=utf-8");
}
