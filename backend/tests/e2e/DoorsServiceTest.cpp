#include "control/WsControlServer.h"
#include "core/DoorShares.h"
#include "support/DoorsStudio.h"
#include "support/VethLink.h"
#include "support/WsTestClient.h"
#include "support/WaitUntil.h"
#include "web/LiveStreams.h"
#include "web/WebServerParams.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// The running service's two doors, the web port and the control API, while other
// machines of the studio hold connections open to take them away.

namespace {

constexpr uint16_t kWebPort = DoorsStudio::kWebPort;
constexpr uint16_t kControlPort = DoorsStudio::kControlPort;
constexpr const char* kToken = "desk-7";
// Far above the goals of one and two seconds (the benchmark holds those); far below
// the request timeout that ends a slow client's hold.
constexpr auto kAnswered = 5s;
// How long a connection beyond its share waits for a place on either door: its head's time.
constexpr auto kHeadTime = std::chrono::seconds(webserver::kRequestTimeoutSeconds);

// Both doors answer this machine: a page, the API, a control API handshake.
void expectThisMachineServed(DoorsStudio& studio, const std::string& what, const std::string& handshake = "/api/ws") {
    for (const std::string path : {"/", "/api/me"}) {
        const auto page = studio.localRequest(path);
        EXPECT_EQ(page.status, 200) << what << ": " << path;
        EXPECT_LT(page.took, kAnswered) << what << ": " << path;
    }
    const auto control = studio.localHandshake(handshake);
    EXPECT_EQ(control.status, 101) << what;
    EXPECT_LT(control.took, kAnswered) << what;
}

struct Attack {
    const char* label;
    uint16_t port;
    SlowClients::Kind kind;
};

// Each way of holding a door; every host asks far beyond its part.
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

// How many of `clients` the server let open their stream or session, once each has its answer.
int admitted(SlowClients& clients) {
    EXPECT_TRUE(waitUntil([&] { return clients.unanswered() == 0; }));
    const auto lines = clients.statusLines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line == "HTTP/1.1 200 OK" || line == "HTTP/1.1 101 Switching Protocols";
    }));
}

}  // namespace

TEST(DoorsService, SlowClientsOfOneHostLeaveBothDoorsOpenToThisMachine) {
    DoorsStudio studio;
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    const auto web = studio.slowClients(kWebPort, 128, SlowClients::Kind::Trickle);
    const auto control = studio.slowClients(kControlPort, 128, SlowClients::Kind::Trickle);

    const auto page = studio.localRequest("/api/me");
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(page.took, kAnswered);
    const auto handshake = studio.localHandshake();
    EXPECT_EQ(handshake.status, 101);
    EXPECT_LT(handshake.took, kAnswered);
}

TEST(DoorsService, IdleKeptAliveConnectionsOfOneHostDoNotDelayAPage) {
    DoorsStudio studio;
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    const auto idle = studio.slowClients(kWebPort, 80, SlowClients::Kind::IdleKeepAlive);
    EXPECT_GT(idle->connected(), 0);

    for (const std::string path : {"/", "/api/me", "/api/status"}) {
        const auto page = studio.localRequest(path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_LT(page.took, kAnswered) << path;
    }
}

// A browser keeps the connections of its page loads open while idle: with its share all
// held so, its next one takes the place of an idle one instead of being refused.
TEST(DoorsService, AHostWhoseConnectionsAreAllIdleIsServedItsNextOne) {
    DoorsStudio studio(1);
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    ASSERT_TRUE(studio.setPassword());
    const std::string session = studio.login(studio.hosts().front());
    ASSERT_FALSE(session.empty());
    const int part = ShareLimits::of(webserver::kMaxThreads).perAddress;
    SlowClients::Options options;
    options.from = studio.hosts().front();
    options.session = session;
    const auto idle = studio.slowClients(kWebPort, part, SlowClients::Kind::IdleKeepAlive, options);
    ASSERT_TRUE(waitUntil([&] { return idle->unanswered() == 0; }));
    ASSERT_EQ(idle->stillOpen(), part) << "the host holds its whole share";

    const auto page = studio.remoteRequest(studio.hosts().front(), "/api/me", session);
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(page.took, kAnswered);
    // It took the place of one idle connection, which the service closed.
    EXPECT_TRUE(waitUntil([&] { return idle->stillOpen() == part - 1; })) << idle->stillOpen();
}

// A logged-in tablet that comes while other hosts hold every remote place is not turned
// away: its request waits, read, for the first place given back.
TEST(DoorsService, ARequestThatFindsEveryRemotePlaceTakenWaitsForOneGivenBack) {
    const ShareLimits limits = ShareLimits::of(webserver::kMaxThreads);
    const int holding = limits.remote / limits.perAddress;
    DoorsStudio studio(holding + 1);
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    ASSERT_TRUE(studio.setPassword());
    // Logged in, so that their places are not bounded as those of hosts without a login.
    const auto sessions = studio.loginAll(holding + 1);
    std::vector<std::unique_ptr<SlowClients>> held;
    for (int i = 0; i < holding; ++i) {
        SlowClients::Options options;
        options.from = studio.hosts()[static_cast<std::size_t>(i)];
        options.session = sessions[static_cast<std::size_t>(i)];
        // Answers that are never read hold their threads until their send window ends.
        held.push_back(studio.slowClients(kWebPort, limits.perAddress, SlowClients::Kind::NeverRead, options));
    }
    ASSERT_TRUE(waitUntil([&] {
        int answering = 0;
        for (const auto& clients : held) answering += clients->answerWaiting();
        return answering == holding * limits.perAddress;
    })) << "every remote place is taken";

    auto probe = std::async(std::launch::async, [&] {
        return studio.remoteRequest(studio.hosts().back(), "/api/me", sessions.back());
    });
    // Turned away, it would be back at once with no answer. A holder whose send window
    // ran out while a starved machine set this up may have given a place back already,
    // which serves it just as well.
    probe.wait_for(1s);
    held.front().reset();
    const auto page = probe.get();
    EXPECT_EQ(page.status, 200);
    EXPECT_LT(page.took, kAnswered);
}

TEST(DoorsService, NoAttackOfEightHostsTakesEitherDoorFromThisMachine) {
    DoorsStudio studio(8);
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    ASSERT_TRUE(studio.setPassword());
    // Logged in before their wrong logins pause them.
    const auto sessions = studio.loginAll(8);
    for (const Attack& attack : kAttacks) {
        const auto held = studio.attack(8, attack.port, kConnectionsPerHost, attack.kind);
        expectThisMachineServed(studio, attack.label);
    }
    {
        // Hosts that know the password hold event streams.
        const auto streams = studio.holdEventStreams(sessions, kConnectionsPerHost);
        expectThisMachineServed(studio, "held event streams");
    }
    // And all of them at once, each host its own mix.
    std::vector<std::unique_ptr<SlowClients>> all;
    for (std::size_t i = 0; i < studio.hosts().size(); ++i) {
        for (const Attack* attack : {&kAttacks[i % std::size(kAttacks)], &kAttacks[(i + 3) % std::size(kAttacks)]}) {
            SlowClients::Options options;
            options.from = studio.hosts()[i];
            all.push_back(studio.slowClients(attack->port, kConnectionsPerHost / 2, attack->kind, options));
        }
    }
    expectThisMachineServed(studio, "a mix of every attack");
}

TEST(DoorsService, HostsHoldingEventStreamsLeaveThisMachineItsStreams) {
    DoorsStudio studio(8, R"({"cores":[{"id":"emb","host":"127.0.0.1:9","connMode":"ember"}]})");
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    ASSERT_TRUE(studio.setPassword());
    const auto sessions = studio.loginAll(8);
    ASSERT_EQ(std::count(sessions.begin(), sessions.end(), ""), 0);
    const ShareLimits shares = LiveStreams::shareLimits(webserver::kMaxLiveStreams);

    // Each host asks far beyond every place; the first alone, then the others.
    auto hosts = studio.holdEventStreams({sessions.front()}, kConnectionsPerHost);
    int held = admitted(*hosts.front());
    EXPECT_EQ(held, shares.perAddress) << "one host holds other than its part";
    SlowClients::Options options;
    for (std::size_t i = 1; i < sessions.size(); ++i) {
        options.from = studio.hosts()[i];
        options.session = sessions[i];
        hosts.push_back(studio.slowClients(kWebPort, kConnectionsPerHost, SlowClients::Kind::EventStream, options));
        const int mine = admitted(*hosts.back());
        EXPECT_LE(mine, shares.perAddress) << studio.hosts()[i];
        held += mine;
    }
    EXPECT_EQ(held, shares.remote) << "the hosts together hold other than their share";

    const struct {
        const char* path;
        SlowClients::Kind kind;
    } mine[] = {
        {"/api/events/stream", SlowClients::Kind::EventStream},
        {"/api/ember/emb/stream", SlowClients::Kind::EventStream},
        {"/ember-ws/emb", SlowClients::Kind::WebSocketHold},
    };
    std::vector<std::unique_ptr<SlowClients>> local;
    for (const auto& stream : mine) {
        SlowClients::Options path;
        path.path = stream.path;
        local.push_back(studio.localClients(kWebPort, 1, stream.kind, path));
        EXPECT_EQ(admitted(*local.back()), 1) << stream.path;
    }
    expectThisMachineServed(studio, "held event streams");
}

TEST(DoorsService, ALoggedInHostIsServedWhileFourOthersAttack) {
    DoorsStudio studio(5);
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    ASSERT_TRUE(studio.setPassword());
    const std::string tablet = studio.hosts()[4];
    const std::string session = studio.login(tablet);
    ASSERT_FALSE(session.empty());

    std::vector<std::unique_ptr<SlowClients>> attackers;
    for (const auto kind : {SlowClients::Kind::NeverRead, SlowClients::Kind::Trickle, SlowClients::Kind::Empty,
                            SlowClients::Kind::WrongLogins})
        for (auto& clients : studio.attack(4, kWebPort, 8, kind)) attackers.push_back(std::move(clients));
    for (const std::string path : {"/", "/api/status", "/api/matrix"}) {
        const auto probe = studio.remoteRequest(tablet, path, session);
        EXPECT_EQ(probe.status, 200) << path;
        EXPECT_LT(probe.took, kAnswered) << path;
    }
}

// With a password and a token set, places go first to who has shown them: a logged-in
// tablet and a controller that gives the token are served while eight hosts attack both
// doors every way at once.
TEST(DoorsService, ALoggedInTabletAndAnAuthenticatedControllerAreServedWhileEightHostsAttack) {
    DoorsStudio studio(10, std::string(R"({"wsapi":{"enabled":true,"port":9255,"token":")") + kToken + "\"}}");
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    ASSERT_TRUE(studio.setPassword());
    const std::string tablet = studio.hosts()[8];
    const std::string controller = studio.hosts()[9];
    const std::string session = studio.login(tablet);
    ASSERT_FALSE(session.empty());

    std::vector<std::unique_ptr<SlowClients>> attackers;
    for (const Attack& attack : kAttacks)
        for (auto& clients : studio.attack(8, attack.port, kConnectionsPerHost / 2, attack.kind))
            attackers.push_back(std::move(clients));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto me = studio.remoteRequest(tablet, "/api/me", session);
        EXPECT_EQ(me.status, 200);
        EXPECT_LT(me.took, kAnswered);
        const auto handshake = studio.remoteHandshake(controller, std::string("/api/ws?token=") + kToken);
        EXPECT_EQ(handshake.status, 101);
        EXPECT_LT(handshake.took, kAnswered);
    }
    SlowClients::Options options;
    options.from = tablet;
    options.session = session;
    const auto stream = studio.slowClients(kWebPort, 1, SlowClients::Kind::EventStream, options);
    EXPECT_EQ(admitted(*stream), 1) << "the tablet's event stream";
    expectThisMachineServed(studio, "every attack at once", std::string("/api/ws?token=") + kToken);
}

// Two hundred hosts try wrong passwords without pause, far more than the password
// derivations can check; a host that only ever sends the right one still logs in, each
// time on its first connection. A host without a turn is answered 503 after 1 s, so the
// answer itself shows the quiet host went before the flood's guesses; how fast that is
// depends on the machine and is DoorsBench's figure.
TEST(DoorsService, AQuietHostLogsInWhileTwoHundredHostsFloodTheLogin) {
    constexpr int kFlooding = 200;
    DoorsStudio studio(kFlooding + 2);
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    ASSERT_TRUE(studio.setPassword());
    const std::vector<std::string> flooding(studio.hosts().begin(), studio.hosts().begin() + kFlooding);
    const std::string quiet = studio.hosts()[kFlooding];
    const auto alone = studio.remoteLogin(studio.hosts().back(), kAnswered);
    ASSERT_EQ(alone.status, 200);
    const auto flood = studio.loginFlood(flooding);
    // Well under way: the derivations have checked many of its guesses, and hosts find
    // them all taken.
    ASSERT_TRUE(waitUntil([&] { return flood->answeredWith(401) >= 20 && flood->answeredWith(503) >= kFlooding; },
                          120s))
        << flood->answered() << " answered";

    for (int i = 0; i < 5; ++i) {
        int retries = 0;
        const auto login = studio.remoteLogin(quiet, kWaitDeadline, &retries);
        EXPECT_EQ(login.status, 200) << "try " << i;
        EXPECT_EQ(retries, 0) << "try " << i << ": connections closed unanswered";
        std::printf("quiet host's login %d: %d after %.3f s (a login alone %.3f s), %d connections closed "
                    "unanswered before (%d flood answers, %d unanswered)\n",
                    i, login.status, std::chrono::duration<double>(login.took).count(),
                    std::chrono::duration<double>(alone.took).count(), retries, flood->answered(),
                    flood->unanswered());
        // A user who tries again.
        std::this_thread::sleep_for(1s);
    }
    EXPECT_GT(flood->answeredWith(503), kFlooding) << "the flood kept the derivations busy";
    expectThisMachineServed(studio, "a login flood");
}

TEST(DoorsService, TerminationEndsTheServiceWhilePeersNeverReadTheirAnswers) {
    DoorsStudio studio(4);
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    ASSERT_TRUE(studio.setPassword());
    const auto streams = studio.holdEventStreams(studio.loginAll(4), 2);
    const auto readers = studio.attack(4, kWebPort, 6, SlowClients::Kind::NeverRead);
    const auto sessions = studio.attack(4, kControlPort, 2, SlowClients::Kind::WebSocketHold);
    const auto heads = studio.attack(4, kControlPort, 2, SlowClients::Kind::Trickle);
    // The readers' answers have begun and stalled meanwhile.
    ASSERT_EQ(studio.localRequest("/api/me").status, 200);

    const auto took = studio.terminate(kAnswered);
    ASSERT_TRUE(took) << studio.service().stderrText();
    EXPECT_LT(*took, kAnswered);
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
        DoorsStudio studio(c.hosts, c.token ? std::string(R"({"wsapi":{"enabled":true,"port":9255,"token":")") + kToken +
                                                  "\"}}"
                                            : "");
        ASSERT_TRUE(studio.started()) << studio.service().stderrText();
        // Every place the server has, asked for by each host; those beyond the hosts' share
        // wait for a place until their head's time is out.
        const auto sessions = studio.attack(c.hosts, kControlPort, 8, SlowClients::Kind::WebSocketHold);
        ASSERT_TRUE(waitUntil(
            [&] {
                return std::all_of(sessions.begin(), sessions.end(),
                                   [](const auto& host) { return host->unanswered() == 0; });
            },
            kWaitDeadline + kHeadTime));
        int accepted = 0;
        for (const auto& host : sessions) {
            const auto lines = host->statusLines();
            const int mine = static_cast<int>(std::count(lines.begin(), lines.end(), "HTTP/1.1 101 Switching Protocols"));
            // With a token set, a session that never gives it is dropped and a waiting
            // connection takes its place: a count over time bounds nothing there.
            if (!c.token) {
                EXPECT_LT(mine, 8) << "one host holds every place";
            }
            accepted += mine;
        }
        if (!c.token) {
            EXPECT_LT(accepted, 8) << "the hosts together hold every place";
        }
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

// Three hosts send sixteen logins each whose body comes a byte every 3 s: a slow body
// costs a socket, not a place, so a user's login and a newcomer's first page are
// answered while all those bodies are still held, not once their time (15 s) has freed
// the places. Each wave is fresh, as hosts that reconnect. Told by the answers' times,
// beside a login alone (the password's derivation itself is slow on a busy machine),
// not by whether the bodies outlive them: on a slow enough machine they do not.
TEST(DoorsService, SlowLoginBodiesKeepNeitherALoginNorANewcomersPageWaiting) {
    constexpr int kBodies = 48;
    constexpr auto kWithin = 2s;
    DoorsStudio studio(5);
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    ASSERT_TRUE(studio.setPassword());
    const std::string user = studio.hosts()[3];
    const std::string newcomer = studio.hosts()[4];
    const auto alone = studio.remoteLogin(user, kAnswered);
    ASSERT_EQ(alone.status, 200);
    const auto stillHeld = [](const std::vector<std::unique_ptr<SlowClients>>& hosts) {
        int open = 0;
        for (const auto& host : hosts) open += host->stillOpen();
        return open;
    };
    const auto seconds = [](auto took) { return std::chrono::duration<double>(took).count(); };
    for (int wave = 0; wave < 2; ++wave) {
        SCOPED_TRACE("wave " + std::to_string(wave));
        const auto bodies = studio.attack(3, kWebPort, kBodies / 3, SlowClients::Kind::SlowLoginBody);
        ASSERT_EQ(stillHeld(bodies), kBodies);
        int retries = 0;
        const auto login = studio.remoteLogin(user, kHeadTime + kAnswered, &retries);
        EXPECT_EQ(login.status, 200);
        EXPECT_EQ(retries, 0) << "connections closed unanswered";
        EXPECT_LT(login.took, alone.took + kWithin)
            << "login after " << seconds(login.took) << " s, alone " << seconds(alone.took) << " s; "
            << stillHeld(bodies) << " slow bodies still held";
        const auto page = studio.remoteRequest(newcomer, "/", "");
        EXPECT_EQ(page.status, 200);
        EXPECT_LT(page.took, kWithin) << "page after " << seconds(page.took) << " s; " << stillHeld(bodies)
                                      << " slow bodies still held";
    }
}

// A hundred, then three hundred hosts each hold one slow request of one shape: a login
// whose body is longer than the waiting room keeps (20 KB) and comes a byte every 3 s;
// the second request of a kept-alive connection (such a login, or a head that never
// ends); a chunked login body that never ends; a login body asked for with "100
// Continue". Every request of every shape is read without a thread, so a newcomer's page
// is answered within 2 s, and a quiet host's login within 2 s more than a login alone
// takes (the password's derivation itself is slow on a busy machine).
TEST(DoorsService, SlowRequestsOfEveryShapeFromACrowdKeepNeitherALoginNorANewcomersPageWaiting) {
    constexpr auto kWithin = 2s;
    const struct {
        const char* label;
        SlowClients::Kind kind;
        // Its first request, answered, keeps the connection alive for the slow one.
        bool answeredFirst;
        std::size_t bodyLength = SlowClients::Options{}.bodyLength;
        std::size_t bodyAtOnce = 0;
    } shapes[] = {
        {"login bodies whose first 16 KB come at once", SlowClients::Kind::SlowLoginBody, false, 20000, 16384},
        {"login bodies longer than the waiting room keeps", SlowClients::Kind::SlowLoginBody, false, 20000},
        {"slow logins as the second request of kept-alive connections", SlowClients::Kind::SlowSecondLogin, true},
        {"second heads that never end", SlowClients::Kind::SecondHeadNeverEnds, true},
        {"chunked login bodies that never end", SlowClients::Kind::SlowChunkedLogin, false},
        {"login bodies asked for with 100-continue", SlowClients::Kind::SlowContinueLogin, false},
    };
    const auto seconds = [](auto took) { return std::chrono::duration<double>(took).count(); };
    for (const int kHosts : {100, 300}) {
        SCOPED_TRACE(std::to_string(kHosts) + " hosts");
        DoorsStudio studio(kHosts + 2);
        ASSERT_TRUE(studio.started()) << studio.service().stderrText();
        ASSERT_TRUE(studio.setPassword());
        const std::string user = studio.hosts()[static_cast<std::size_t>(kHosts)];
        const std::string newcomer = studio.hosts()[static_cast<std::size_t>(kHosts) + 1];
        const auto alone = studio.remoteLogin(user, kAnswered);
        ASSERT_EQ(alone.status, 200);
        for (const auto& shape : shapes) {
            SCOPED_TRACE(shape.label);
            SlowClients::Options options;
            options.bodyLength = shape.bodyLength;
            options.bodyAtOnce = shape.bodyAtOnce;
            const auto crowd = studio.attack(kHosts, kWebPort, 1, shape.kind, options);
            if (shape.answeredFirst) {
                EXPECT_TRUE(waitUntil([&] {
                    return std::all_of(crowd.begin(), crowd.end(), [](const auto& host) { return host->unanswered() == 0; });
                })) << "the first requests are answered, the slow ones under way";
            }
            int pages = 0, logins = 0, held = 0;
            for (int i = 0; i < 20; ++i) {
                const auto page = studio.remoteRequest(newcomer, "/", "");
                pages += page.status == 200 && page.took < kWithin;
                if (page.status != 200 || page.took >= kWithin)
                    std::printf("%d hosts, %s: newcomer's page %d: %d after %.3f s\n", kHosts, shape.label, i,
                                page.status, seconds(page.took));
            }
            for (int i = 0; i < 5; ++i) {
                const auto login = studio.remoteLogin(user, kAnswered);
                logins += login.status == 200 && login.took < alone.took + kWithin;
                std::printf("%d hosts, %s: quiet login %d: %d after %.3f s (alone %.3f s)\n", kHosts, shape.label, i,
                            login.status, seconds(login.took), seconds(alone.took));
            }
            for (const auto& host : crowd) held += host->stillOpen();
            std::printf("%d hosts, %s: %d of their connections still open after the probes\n", kHosts, shape.label,
                        held);
            EXPECT_EQ(pages, 20) << "newcomer's pages within 2 s";
            EXPECT_EQ(logins, 5) << "quiet logins within 2 s more than one alone";
        }
    }
}

namespace {

// The descriptors of a service started while it is held: its waiting rooms hold a quarter of them.
class ServiceDescriptorLimit {
public:
    explicit ServiceDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        if (soft == 0) return;
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~ServiceDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    ServiceDescriptorLimit(const ServiceDescriptorLimit&) = delete;
    ServiceDescriptorLimit& operator=(const ServiceDescriptorLimit&) = delete;

private:
    rlimit saved{};
};

}  // namespace

// Three hundred hosts hold a connection each on both doors whose head never ends (a
// byte every 3 s): far more than a thread each, and more than a waiting room of 256
// holds, yet a logged-in tablet, a controller that gives the token and a newcomer's
// first page are each served.
TEST(DoorsService, ThreeHundredHostsWithUnfinishedHeadsKeepNoOperatorOut) {
    constexpr int kHeads = 300;
    constexpr int kProbes = 20;
    const struct {
        const char* label;
        rlim_t descriptors;  // 0: as this test runs
    } cases[] = {
        {"a waiting room that holds them all", 0},
        {"a waiting room of 256, the crowd's oldest making way", 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<DoorsStudio> started;
        {
            const ServiceDescriptorLimit limit(c.descriptors);
            started = std::make_unique<DoorsStudio>(
                kHeads + 3, std::string(R"({"wsapi":{"enabled":true,"port":9255,"token":")") + kToken + "\"}}");
        }
        DoorsStudio& studio = *started;
        ASSERT_TRUE(studio.started()) << studio.service().stderrText();
        ASSERT_TRUE(studio.setPassword());
        const std::string tablet = studio.hosts()[kHeads];
        const std::string controller = studio.hosts()[kHeads + 1];
        const std::string newcomer = studio.hosts()[kHeads + 2];
        const std::string session = studio.login(tablet);
        ASSERT_FALSE(session.empty());

        std::vector<std::unique_ptr<SlowClients>> heads;
        for (const uint16_t port : {kWebPort, kControlPort})
            for (auto& clients : studio.attack(kHeads, port, 1, SlowClients::Kind::Trickle))
                heads.push_back(std::move(clients));
        int me = 0, handshakes = 0, pages = 0;
        for (int i = 0; i < kProbes; ++i) {
            const auto request = studio.remoteRequest(tablet, "/api/me", session);
            me += request.status == 200 && request.took < kAnswered;
            const auto handshake = studio.remoteHandshake(controller, std::string("/api/ws?token=") + kToken);
            handshakes += handshake.status == 101 && handshake.took < kAnswered;
            const auto page = studio.remoteRequest(newcomer, "/", "");
            pages += page.status == 200 && page.took < kAnswered;
        }
        EXPECT_GE(me, kProbes - 2) << "the tablet's requests";
        EXPECT_GE(handshakes, kProbes - 2) << "the controller's handshakes";
        EXPECT_GE(pages, kProbes - 2) << "the newcomer's pages";
        // The heads were still held while the probes ran.
        int open = 0;
        for (const auto& clients : heads) open += clients->stillOpen();
        EXPECT_GT(open, kHeads) << "the attack ended before the probes";
    }
}

// A controller that shows the token with its first message, not in the handshake's URL,
// is a token holder from then on: its place leaves room for those still to show it.
TEST(DoorsService, ControllersThatAuthenticateByMessageAreAllServed) {
    const int controllers = ShareLimits::of(WsControlServer::kMaxConnections).unproven() + 1;
    DoorsStudio studio(controllers, std::string(R"({"wsapi":{"enabled":true,"port":9255,"token":")") + kToken + "\"}}");
    ASSERT_TRUE(studio.started()) << studio.service().stderrText();
    std::vector<std::unique_ptr<WsTestClient>> served;
    for (int i = 0; i < controllers; ++i) {
        SCOPED_TRACE("controller " + std::to_string(i + 1));
        const std::string& from = studio.hosts()[static_cast<std::size_t>(i)];
        studio.onHostSide([&] {
            try {
                served.push_back(std::make_unique<WsTestClient>(from, kControlPort, "/api/ws", VethLink::kNearAddress));
            } catch (const Poco::Exception& e) {
                ADD_FAILURE() << "handshake refused: " << e.displayText();
            }
        });
        if (served.size() != static_cast<std::size_t>(i + 1)) return;
        const auto auth = served.back()->request(std::string(R"({"method":"auth","msgID":1,"token":")") + kToken + "\"}");
        ASSERT_TRUE(auth);
        EXPECT_TRUE(auth->getValue<bool>("success"));
    }
    for (auto& client : served) {
        const auto general = client->request(R"({"method":"get","msgID":2,"path":"/general"})");
        ASSERT_TRUE(general);
        EXPECT_TRUE(general->getValue<bool>("success"));
    }
}
