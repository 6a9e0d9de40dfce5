#include "support/HttpCall.h"
#include "support/ServiceHarness.h"
#include "support/SlowClients.h"
#include "support/TempDir.h"
#include "support/VethLink.h"
#include "support/WaitUntil.h"
#include "support/WsTestClient.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>

using namespace std::chrono_literals;

// The running service's two doors, the web port and the control API, while another
// machine of the studio holds connections open to take them away: the service in
// its namespace, that machine in a second one, joined by a veth pair.

namespace {

constexpr auto kStartTimeout = 30s;
constexpr uint16_t kWebPort = 9151;
constexpr uint16_t kControlPort = 9255;
// Far above the goal of one second (the benchmark holds that); far below the
// request timeout that ends a slow client's hold.
constexpr auto kAnswered = 5s;

struct Studio {
    TempDir library, hostLibrary;
    PrivateNamespace service{library.path()};
    PrivateNamespace host{hostLibrary.path()};
    std::unique_ptr<ChildProcess> svc;

    Studio() {
        VethLink::create(service.holderPid(), host.holderPid());
        svc = std::make_unique<ChildProcess>(serviceCommand(service));
    }
    ~Studio() {
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->waitExit(kWaitDeadline), 0) << svc->stderrText();
    }
    bool started() { return svc->waitForStdoutLine(kServiceStartLine, kStartTimeout); }

    std::unique_ptr<SlowClients> slowClients(uint16_t port, int count, SlowClients::Kind kind) {
        std::unique_ptr<SlowClients> clients;
        host.runInNetwork([&] { clients = std::make_unique<SlowClients>(VethLink::kNearAddress, port, count, kind); });
        return clients;
    }
};

struct Probe {
    int status = 0;
    std::chrono::steady_clock::duration took{};
};

// A request from this machine to the web port, timed.
Probe localRequest(Studio& studio, const std::string& path) {
    Probe probe;
    studio.service.runInNetwork([&] {
        const auto start = std::chrono::steady_clock::now();
        probe.status = httpCall("127.0.0.1", kWebPort, {"GET", path, "", {}, ""}).status;
        probe.took = std::chrono::steady_clock::now() - start;
    });
    return probe;
}

// A control API handshake from this machine, timed; status 0 when none came in 5 s.
Probe localHandshake(Studio& studio) {
    Probe probe;
    studio.service.runInNetwork([&] {
        const auto start = std::chrono::steady_clock::now();
        try {
            probe.status = tryHandshake(kControlPort, "/api/ws").status;
        } catch (const Poco::Exception&) {
        }
        probe.took = std::chrono::steady_clock::now() - start;
    });
    return probe;
}

}  // namespace

TEST(DoorsService, SlowClientsOfOneHostLeaveBothDoorsOpenToThisMachine) {
    Studio studio;
    ASSERT_TRUE(studio.started()) << studio.svc->stderrText();
    const auto web = studio.slowClients(kWebPort, 128, SlowClients::Kind::Trickle);
    const auto control = studio.slowClients(kControlPort, 128, SlowClients::Kind::Trickle);

    const Probe page = localRequest(studio, "/api/me");
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(page.took, kAnswered);
    const Probe handshake = localHandshake(studio);
    EXPECT_EQ(handshake.status, 101);
    EXPECT_LT(handshake.took, kAnswered);
}

TEST(DoorsService, IdleKeptAliveConnectionsOfOneHostDoNotDelayAPage) {
    Studio studio;
    ASSERT_TRUE(studio.started()) << studio.svc->stderrText();
    const auto idle = studio.slowClients(kWebPort, 80, SlowClients::Kind::IdleKeepAlive);
    EXPECT_GT(idle->connected(), 0);

    for (const std::string path : {"/", "/api/me", "/api/status"}) {
        const Probe page = localRequest(studio, path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_LT(page.took, kAnswered) << path;
    }
}
