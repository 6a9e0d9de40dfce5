/*
 * Runs the service in one private network namespace and a peer in a second one, joined by a veth
 * link, and checks the service's control API from the peer's side. Studio builds both namespaces
 * and the link in its constructor, and it may write settings.json into the service's data
 * directory. That must happen before start(), which launches the service and waits for its start
 * line. fromPeer and handshakeFromPeer run their client inside the peer's network. The destructor
 * stops the service with SIGTERM and expects exit code 0.
 */
#include "support/ServiceHarness.h"
#include "support/WaitUntil.h"
#include "support/TempDir.h"
#include "support/VethLink.h"
#include "support/WsTestClient.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

// The control API of the running service as another machine of the studio sees it:
// the service in its namespace, a peer in a second one, joined by a veth pair.

namespace {

constexpr auto kStartTimeout = 30s;
// The token test's settings name this same port, so keep the two equal.
constexpr int kControlPort = 9255;
const std::string kOpenWarning = "control API enabled without a token: any host on the network can move faders";
constexpr const char* kGetGeneral = R"({"method":"get","msgID":3,"path":"/general"})";

struct Studio {
    TempDir library, peerLibrary;
    PrivateNamespace service{library.path()};
    PrivateNamespace peer{peerLibrary.path()};
    std::unique_ptr<ChildProcess> svc;

    explicit Studio(const std::string& settings = "") {
        VethLink::create(service.holderPid(), peer.holderPid());
        // With no settings given, no settings.json is written; the first test relies on this to
        // start without a token.
        if (settings.empty()) return;
        const std::string data = hostDataDir(library.path());
        Poco::File(data).createDirectories();
        writeFile(data + "/settings.json", settings);
    }
    ~Studio() {
        // If start() never ran there is no process to stop.
        if (!svc) return;
        svc->signal(SIGTERM);
        // EXPECT rather than ASSERT, because a destructor cannot return early; a nonzero exit is
        // reported with the service's stderr.
        EXPECT_EQ(svc->waitExit(kWaitDeadline), 0) << svc->stderrText();
    }
    void start() {
        svc = std::make_unique<ChildProcess>(serviceCommand(service));
        ASSERT_TRUE(svc->waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc->stderrText();
    }
    // Runs fn with a control API connection from the peer's machine.
    void fromPeer(const std::string& target, const std::function<void(WsTestClient&)>& fn) {
        peer.runInNetwork([&] {
            WsTestClient client(kControlPort, target, VethLink::kNearAddress);
            fn(client);
        });
    }
    int handshakeFromPeer(const std::string& target) {
        int status = 0;
        peer.runInNetwork([&] { status = tryHandshake(kControlPort, target, VethLink::kNearAddress).status; });
        return status;
    }
};

}  // namespace

TEST(ControlApiService, WithoutATokenStartUpWarnsThatAnyHostIsServed) {
    Studio studio;
    studio.start();
    EXPECT_NE(studio.svc->stderrText().find(kOpenWarning), std::string::npos) << studio.svc->stderrText();
    studio.fromPeer("/api/ws", [](WsTestClient& client) {
        auto reply = client.request(kGetGeneral);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->getValue<bool>("success"));
        EXPECT_EQ(reply->getObject("payload")->getValue<std::string>("_firmware_version"), "35.0924");
    });
}

TEST(ControlApiService, WithATokenOnlyItsHoldersAreServed) {
    Studio studio(R"({"wsapi":{"enabled":true,"port":9255,"token":"desk-7"}})");
    studio.start();
    EXPECT_EQ(studio.svc->stderrText().find(kOpenWarning), std::string::npos) << studio.svc->stderrText();
    // A wrong token in the URL is refused at the handshake with 401 and is never upgraded.
    EXPECT_EQ(studio.handshakeFromPeer("/api/ws?token=desk-8"), 401);
    studio.fromPeer("/api/ws", [](WsTestClient& client) {
        auto refused = client.request(kGetGeneral);
        ASSERT_TRUE(refused);
        // With no token in the URL the handshake succeeds, but requests get error 1280 until an
        // auth message carries the right token.
        EXPECT_EQ(refused->getObject("error")->getValue<int>("code"), 1280);
        EXPECT_TRUE(client.request(R"({"method":"auth","msgID":4,"token":"desk-7"})")->getValue<bool>("success"));
        EXPECT_TRUE(client.request(kGetGeneral)->getValue<bool>("success"));
    });
    // A token in the URL authenticates the session at once, with no auth message.
    studio.fromPeer("/api/ws?token=desk-7", [](WsTestClient& client) {
        EXPECT_TRUE(client.request(kGetGeneral)->getValue<bool>("success"));
    });
}
