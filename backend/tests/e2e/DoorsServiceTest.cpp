#include "support/HttpCall.h"
#include "support/ServiceHarness.h"
#include "support/SlowClients.h"
#include "support/TempDir.h"
#include "support/VethLink.h"
#include "support/WaitUntil.h"
#include "support/WsTestClient.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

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

constexpr const char* kToken = "desk-7";
const std::string kPassword = "studio password";

// The other machines of the studio: one namespace, each address a host of its own.
struct Studio {
    TempDir library, hostLibrary;
    PrivateNamespace service{library.path()};
    PrivateNamespace host{hostLibrary.path()};
    std::vector<std::string> hosts;
    std::unique_ptr<ChildProcess> svc;

    // `hostCount` addresses on the other side; `settings` the service's settings file.
    explicit Studio(int hostCount = 0, const std::string& settings = "") {
        VethLink::create(service.holderPid(), host.holderPid());
        hosts = VethLink::addFarAddresses(host.holderPid(), hostCount);
        if (!settings.empty()) {
            const std::string data = hostDataDir(library.path());
            Poco::File(data).createDirectories();
            writeFile(data + "/settings.json", settings);
        }
        svc = std::make_unique<ChildProcess>(serviceCommand(service));
    }
    ~Studio() {
        if (!svc) return;
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->waitExit(kWaitDeadline), 0) << svc->stderrText();
    }
    bool started() { return svc->waitForStdoutLine(kServiceStartLine, kStartTimeout); }

    std::unique_ptr<SlowClients> slowClients(uint16_t port, int count, SlowClients::Kind kind,
                                             const SlowClients::Options& options = {}) {
        std::unique_ptr<SlowClients> clients;
        host.runInNetwork(
            [&] { clients = std::make_unique<SlowClients>(VethLink::kNearAddress, port, count, kind, options); });
        return clients;
    }
    // `count` connections of that kind from each of the first `hostCount` hosts.
    std::vector<std::unique_ptr<SlowClients>> attack(int hostCount, uint16_t port, int count, SlowClients::Kind kind,
                                                     const std::string& token = "") {
        std::vector<std::unique_ptr<SlowClients>> all;
        for (int i = 0; i < hostCount; ++i) {
            SlowClients::Options options;
            options.from = hosts.at(static_cast<std::size_t>(i));
            options.token = token;
            all.push_back(slowClients(port, count, kind, options));
        }
        return all;
    }
    // Sets the UI password from this machine, so that other hosts may log in.
    void setPassword() {
        service.runInNetwork([&] {
            EXPECT_EQ(httpCall("127.0.0.1", kWebPort, {"POST", "/api/password", "{\"password\":\"" + kPassword + "\"}", {}, ""})
                          .status,
                      200);
        });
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
Probe localHandshake(Studio& studio, const std::string& target = "/api/ws") {
    Probe probe;
    studio.service.runInNetwork([&] {
        const auto start = std::chrono::steady_clock::now();
        try {
            probe.status = tryHandshake(kControlPort, target).status;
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

namespace {

// Both doors answer this machine at once: a page, the API, a control API handshake.
void expectThisMachineServed(Studio& studio, const std::string& what, const std::string& handshake = "/api/ws") {
    for (const std::string path : {"/", "/api/me"}) {
        const Probe page = localRequest(studio, path);
        EXPECT_EQ(page.status, 200) << what << ": " << path;
        EXPECT_LT(page.took, kAnswered) << what << ": " << path;
    }
    const Probe control = localHandshake(studio, handshake);
    EXPECT_EQ(control.status, 101) << what;
    EXPECT_LT(control.took, kAnswered) << what;
}

struct Attack {
    const char* label;
    uint16_t port;
    SlowClients::Kind kind;
};

// Each way of holding a door, from every host at once, each host beyond its part.
const Attack kAttacks[] = {
    {"slow request heads", kWebPort, SlowClients::Kind::Trickle},
    {"answers never read", kWebPort, SlowClients::Kind::NeverRead},
    {"connections that send nothing", kWebPort, SlowClients::Kind::Empty},
    {"idle kept-alive connections", kWebPort, SlowClients::Kind::IdleKeepAlive},
    {"wrong logins", kWebPort, SlowClients::Kind::WrongLogins},
    {"held control API sessions", kControlPort, SlowClients::Kind::WebSocketHold},
    {"slow control API handshakes", kControlPort, SlowClients::Kind::Trickle},
    {"empty control API connections", kControlPort, SlowClients::Kind::Empty},
};
constexpr int kConnectionsPerHost = 24;

}  // namespace

TEST(DoorsService, NoAttackOfEightHostsTakesEitherDoorFromThisMachine) {
    Studio studio(8);
    ASSERT_TRUE(studio.started()) << studio.svc->stderrText();
    studio.setPassword();
    for (const Attack& attack : kAttacks) {
        const auto held = studio.attack(8, attack.port, kConnectionsPerHost, attack.kind);
        expectThisMachineServed(studio, attack.label);
    }
    // And all of them at once, each host its own mix.
    std::vector<std::unique_ptr<SlowClients>> all;
    for (std::size_t i = 0; i < studio.hosts.size(); ++i) {
        for (const Attack* attack : {&kAttacks[i % std::size(kAttacks)], &kAttacks[(i + 3) % std::size(kAttacks)]}) {
            SlowClients::Options options;
            options.from = studio.hosts[i];
            all.push_back(studio.slowClients(attack->port, kConnectionsPerHost / 2, attack->kind, options));
        }
    }
    expectThisMachineServed(studio, "a mix of every attack");
}

TEST(DoorsService, ALoggedInHostIsServedWhileFourOthersAttack) {
    Studio studio(5);
    ASSERT_TRUE(studio.started()) << studio.svc->stderrText();
    studio.setPassword();
    const std::string tablet = studio.hosts[4];
    std::string session;
    studio.host.runInNetwork([&] {
        const auto login = httpCallsOnOneConnection(
            VethLink::kNearAddress, kWebPort, {{"POST", "/api/login", "{\"password\":\"" + kPassword + "\"}", {}, ""}},
            tablet);
        session = login.front().cookie("midi_session");
    });
    ASSERT_FALSE(session.empty());

    std::vector<std::unique_ptr<SlowClients>> attackers;
    const SlowClients::Kind mix[] = {SlowClients::Kind::NeverRead, SlowClients::Kind::Trickle,
                                     SlowClients::Kind::Empty, SlowClients::Kind::WrongLogins};
    for (int i = 0; i < 4; ++i) {
        SlowClients::Options options;
        options.from = studio.hosts[static_cast<std::size_t>(i)];
        for (const auto kind : mix) attackers.push_back(studio.slowClients(kWebPort, 8, kind, options));
    }
    for (const std::string path : {"/", "/api/status", "/api/matrix"}) {
        Probe probe;
        studio.host.runInNetwork([&] {
            const auto start = std::chrono::steady_clock::now();
            probe.status = httpCallsOnOneConnection(VethLink::kNearAddress, kWebPort, {{"GET", path, "", {}, session}},
                                                    tablet)
                               .front()
                               .status;
            probe.took = std::chrono::steady_clock::now() - start;
        });
        EXPECT_EQ(probe.status, 200) << path;
        EXPECT_LT(probe.took, kAnswered) << path;
    }
}

TEST(DoorsService, TerminationEndsTheServiceWhilePeersNeverReadTheirAnswers) {
    Studio studio(4);
    ASSERT_TRUE(studio.started()) << studio.svc->stderrText();
    const auto readers = studio.attack(4, kWebPort, 8, SlowClients::Kind::NeverRead);
    const auto sessions = studio.attack(4, kControlPort, 2, SlowClients::Kind::WebSocketHold);
    const auto heads = studio.attack(4, kControlPort, 2, SlowClients::Kind::Trickle);
    // The readers' answers have begun and stalled.
    ASSERT_EQ(localRequest(studio, "/api/me").status, 200);

    const auto start = std::chrono::steady_clock::now();
    studio.svc->signal(SIGTERM);
    EXPECT_EQ(studio.svc->waitExit(kAnswered), 0) << studio.svc->stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnswered);
    studio.svc.reset();
}

TEST(DoorsService, ControlApiPlacesUnderOneAndSeveralHosts) {
    const struct {
        const char* label;
        bool token;
        int hosts;
    } cases[] = {
        {"one host, no token set", false, 1},
        {"four hosts, no token set", false, 4},
        {"one host that does not know the token", true, 1},
        {"four hosts that do not know the token", true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Studio studio(c.hosts, c.token ? std::string(R"({"wsapi":{"enabled":true,"port":9255,"token":")") + kToken +
                                             "\"}}"
                                       : "");
        ASSERT_TRUE(studio.started()) << studio.svc->stderrText();
        // Every place the server has, asked for by each host.
        const auto sessions = studio.attack(c.hosts, kControlPort, 8, SlowClients::Kind::WebSocketHold);
        ASSERT_TRUE(waitUntil([&] {
            return std::all_of(sessions.begin(), sessions.end(), [](const auto& host) { return host->unanswered() == 0; });
        }));
        int accepted = 0;
        for (const auto& host : sessions) {
            const auto lines = host->statusLines();
            const int mine = static_cast<int>(std::count(lines.begin(), lines.end(), "HTTP/1.1 101 Switching Protocols"));
            EXPECT_LT(mine, 8) << "one host holds every place";
            accepted += mine;
        }
        EXPECT_LT(accepted, 8) << "the hosts together hold every place";
        EXPECT_GE(accepted, 1) << "the hosts are served at all";
        expectThisMachineServed(studio, c.label, c.token ? std::string("/api/ws?token=") + kToken : "/api/ws");
        if (c.token) {
            // Not one of them authenticates: none keeps its place past the rule.
            EXPECT_TRUE(waitUntil([&] {
                int open = 0;
                for (const auto& host : sessions) open += host->stillOpen();
                return open == 0;
            })) << "sessions that never showed the token are still held";
        }
    }
}
