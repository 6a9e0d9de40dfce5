// Both console clients behind a link that delays each direction, as a VPN or cellular
// path does: a command goes out only on a proof of life the console gave after it.
#include "console/DhdClient.h"
#include "console/DhdProtocol.h"
#include "console/EmberPlusClient.h"
#include "support/DelayLink.h"
#include "support/EmberTestProvider.h"
#include "support/FakeDhdConsole.h"
#include "support/SteadyMove.h"
#include "support/WaitUntil.h"

#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Outcome = ConsoleSession::Outcome;
using Ticket = ConsoleSession::Ticket;

// One console of either kind and its client, reached through `link`.
class Console {
public:
    virtual ~Console() = default;
    virtual int port() const = 0;
    virtual void connect(const std::string& hostPort) = 0;
    virtual bool live() const = 0;
    // Probes (pings, keep-alive requests) the console received so far.
    virtual std::size_t probes() const = 0;
    // Command n of a series; whether the console got it.
    virtual Ticket give(int n) = 0;
    virtual bool got(int n) const = 0;
    virtual Outcome outcome(const Ticket& t) = 0;
    virtual bool waitFor(const std::function<bool()>& pred) const = 0;
    // From now on the console answers no probe, and stream(i) sends it an update.
    virtual void answerNoProbe() = 0;
    virtual void stream(int i) = 0;
    virtual std::uint64_t dropped() const = 0;
    virtual std::string cause() const = 0;
    // One fader moved to `level`; the last level the console got for it, and every one with when.
    virtual Ticket move(double level) = 0;
    virtual std::optional<double> lastMoved() const = 0;
    virtual std::vector<SteadyMove::Value> moves() const = 0;
    // From now on the console answers everything but probes.
    virtual void ignoreProbes() = 0;
    // Every "connected" its client told its listener so far.
    std::vector<bool> shown() const {
        std::lock_guard<std::mutex> guard(shownLock);
        return shownConnected;
    }

protected:
    void show(bool connected) {
        std::lock_guard<std::mutex> guard(shownLock);
        shownConnected.push_back(connected);
    }

private:
    mutable std::mutex shownLock;
    std::vector<bool> shownConnected;
};

class Dhd : public Console {
public:
    int port() const override { return console.port(); }
    void connect(const std::string& hostPort) override {
        client = std::make_unique<DhdClient>("dhd", hostPort, "");
        client->setListener([this](const auto&, bool connected, bool, const std::string&) { show(connected); });
        client->start();
    }
    bool live() const override { return client->picture().session != 0; }
    std::size_t probes() const override {
        std::size_t n = 0;
        for (const auto& f : console.frames())
            n += (f.flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_PING;
        return n;
    }
    Ticket give(int n) override { return client->setFader(1 + n % 3, -10.0 - n % 100); }
    bool got(int n) const override {
        for (const auto& r : console.requestsFor("set", DhdProtocol::faderPath(1 + n % 3, "/fader")))
            if (r->getValue<double>("payload") == -10.0 - n % 100) return true;
        return false;
    }
    Outcome outcome(const Ticket& t) override { return client->outcome(t); }
    bool waitFor(const std::function<bool()>& pred) const override { return console.waitFor(pred); }
    void answerNoProbe() override { console.setSilent(true); }
    void stream(int i) override { console.pushUpdate(1, R"({"fader":)" + std::to_string(-(i % 60)) + "}"); }
    std::uint64_t dropped() const override { return client->commandsDropped(); }
    std::string cause() const override { return client->cause(); }
    Ticket move(double level) override { return client->setFader(1, level); }
    std::optional<double> lastMoved() const override {
        const auto sets = console.requestsFor("set", DhdProtocol::faderPath(1, "/fader"));
        if (sets.empty()) return std::nullopt;
        return sets.back()->getValue<double>("payload");
    }
    std::vector<SteadyMove::Value> moves() const override {
        std::vector<SteadyMove::Value> out;
        for (const auto& [at, level] : console.numbersSetAt(DhdProtocol::faderPath(1, "/fader")))
            out.push_back({at, level});
        return out;
    }
    void ignoreProbes() override { console.setPingsUnanswered(true); }

    FakeDhdConsole console;
    std::unique_ptr<DhdClient> client;
};

class Ember : public Console {
public:
    Ember() { provider.addChannels(3, false); }
    int port() const override { return provider.port(); }
    void connect(const std::string& hostPort) override {
        client = std::make_unique<EmberPlusClient>("ember", hostPort);
        client->setListener([this](const auto&, bool connected, bool, const std::string&) { show(connected); });
        client->start();
    }
    bool live() const override { return client->live(); }
    std::size_t probes() const override { return static_cast<std::size_t>(provider.keepAliveRequests()); }
    Ticket give(int n) override { return client->setFader(n % 3, -10.0 - n % 100); }
    bool got(int n) const override {
        const auto v = provider.lastSet({1, n % 3 + 1, 2});
        return v && v->real == -10.0 - n % 100;
    }
    Outcome outcome(const Ticket& t) override { return client->outcome(t); }
    bool waitFor(const std::function<bool()>& pred) const override { return provider.waitUntil(pred); }
    void answerNoProbe() override { provider.setKeepAliveSilent(true); }
    void stream(int i) override { provider.setValue({1, 1, 2}, EmberTestProvider::real(-(i % 60))); }
    std::uint64_t dropped() const override { return client->commandsDropped(); }
    std::string cause() const override { return client->cause(); }
    Ticket move(double level) override { return client->setFader(0, level); }
    std::optional<double> lastMoved() const override {
        const auto v = provider.lastSet({1, 1, 2});
        if (!v) return std::nullopt;
        return v->real;
    }
    std::vector<SteadyMove::Value> moves() const override {
        std::vector<SteadyMove::Value> out;
        for (const auto& [at, value] : provider.setsAt({1, 1, 2})) out.push_back({at, value.real});
        return out;
    }
    void ignoreProbes() override { provider.setKeepAliveSilent(true); }

    EmberTestProvider provider;
    std::unique_ptr<EmberPlusClient> client;
};

struct Kind {
    const char* name;
    std::function<std::unique_ptr<Console>()> make;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

const Kind kKinds[] = {{"dhd", [] { return std::make_unique<Dhd>(); }},
                       {"ember", [] { return std::make_unique<Ember>(); }}};

class ConsoleOverSlowLink : public testing::TestWithParam<Kind> {
protected:
    void connect(std::chrono::milliseconds oneWay) {
        console = GetParam().make();
        link = std::make_unique<DelayLink>(console->port(), oneWay);
        console->connect(link->hostPort());
        ASSERT_TRUE(waitUntil([&] { return console->live(); }));
    }

    std::unique_ptr<Console> console;
    std::unique_ptr<DelayLink> link;
};

// The link dies while the console's answer to an earlier probe is on its way back: that
// answer proves nothing about the link now, the command waits in vain, its caller hears
// "no answer", and it never reaches the console when the link returns.
TEST_P(ConsoleOverSlowLink, AnAnswerInFlightWhenTheLinkDiesReleasesNoCommand) {
    connect(400ms);
    const auto before = console->probes();
    // The probe just reached the console: its answer is now on the way back.
    ASSERT_TRUE(console->waitFor([&] { return console->probes() > before; }));
    std::this_thread::sleep_for(50ms);
    const auto ticket = console->give(1);
    link->cut();
    EXPECT_EQ(console->outcome(ticket), Outcome::NoAnswer);
    link->restore();
    // Once two more probes came through, everything written before them has arrived.
    const auto atRestore = console->probes();
    ASSERT_TRUE(console->waitFor([&] { return console->probes() >= atRestore + 2; }));
    EXPECT_FALSE(console->got(1)) << "a command that waited past its window is never written later";
    ASSERT_TRUE(console->live());
    EXPECT_EQ(console->outcome(console->give(2)), Outcome::Sent) << "the link is back";
    EXPECT_TRUE(console->waitFor([&] { return console->got(2); }));
}

// A 0.5 s round trip fits the command window: every command goes out, and its caller is
// told so only once it was written.
TEST_P(ConsoleOverSlowLink, EveryCommandGoesOutOverAHalfSecondRoundTrip) {
    connect(250ms);
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(console->outcome(console->give(n)), Outcome::Sent) << n;
        EXPECT_TRUE(console->waitFor([&] { return console->got(n); })) << n;
    }
}

// Commands given while an earlier one waits for its probe's answer get probes of their own
// at once: at a 0.6 s round trip each goes out after one round trip, within its 1 s window.
TEST_P(ConsoleOverSlowLink, ACommandGivenWhileAnotherWaitsNeedsOneRoundTripNotTwo) {
    connect(300ms);
    // The Ember+ client looks at its queue every 50 ms while it drains its first values for
    // 1 s after going live; the rule shows once it waits for work. The commands come just
    // after the answer to a probe of its own reached the client, so no probe of the
    // client's own proof of life (1 s after the last answer at the soonest) serves them.
    std::this_thread::sleep_for(1200ms);
    const auto probes = console->probes();
    ASSERT_TRUE(console->waitFor([&] { return console->probes() > probes; }));
    std::this_thread::sleep_for(350ms);
    const auto first = console->give(0);
    const auto a = console->give(1);
    std::this_thread::sleep_for(20ms);
    const auto b = console->give(2);
    EXPECT_EQ(console->outcome(first), Outcome::Sent);
    EXPECT_EQ(console->outcome(a), Outcome::Sent);
    EXPECT_EQ(console->outcome(b), Outcome::Sent);
    EXPECT_TRUE(console->waitFor([&] { return console->got(0) && console->got(1) && console->got(2); }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConsoleOverSlowLink, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// A hand moving one fader faster than the link's round trip, 50 steps a second for 3 s:
// each step replaces the one still waiting and keeps the probe sent for it, so the console
// gets the newest value of every round trip while the hand moves, in the move's order,
// and the last one about a round trip after it was given, with nothing after it.
struct MoveCase {
    Kind kind;
    std::chrono::milliseconds roundTrip;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.kind.name << " " << c.roundTrip.count() << " ms"; }

class SteadyMoveOverSlowLink : public testing::TestWithParam<MoveCase> {
protected:
    void SetUp() override {
        console = GetParam().kind.make();
        link = std::make_unique<DelayLink>(console->port(), GetParam().roundTrip / 2);
        console->connect(link->hostPort());
        ASSERT_TRUE(waitUntil([&] { return console->live(); }));
        // The Ember+ client drains its first values for a second after going live.
        std::this_thread::sleep_for(1200ms);
    }
    static double level(int n) { return -10.0 - 0.25 * n; }
    // Once two more probes came through, everything written before them has arrived.
    void waitForTheLinkToEmpty() {
        const auto probes = console->probes();
        ASSERT_TRUE(console->waitFor([&] { return console->probes() >= probes + 2; }));
    }

    std::unique_ptr<Console> console;
    std::unique_ptr<DelayLink> link;
    SteadyMove move{GetParam().roundTrip};
    std::vector<Ticket> steps;
};

TEST_P(SteadyMoveOverSlowLink, EachRoundTripCarriesTheNewestValue) {
    move.run([&](int n) {
        steps.push_back(console->move(level(n)));
        return level(n);
    });
    const double last = level(move.count() - 1);
    ASSERT_TRUE(console->waitFor([&] { return console->lastMoved() == last; }));
    waitForTheLinkToEmpty();
    EXPECT_EQ(move.faults(console->moves()), "");
    EXPECT_EQ(console->outcome(steps.back()), Outcome::Sent);
    for (std::size_t n = 0; n + 1 < steps.size(); ++n) {
        const auto outcome = console->outcome(steps[n]);
        EXPECT_TRUE(outcome == Outcome::Superseded || outcome == Outcome::Sent) << n;
    }
}

// Halfway through the move the console stops answering probes: its last answer reaches the
// client at most one way later, and no value given after that ever reaches the console.
TEST_P(SteadyMoveOverSlowLink, AConsoleThatStopsAnsweringGetsNothingGivenAfterItsLastProof) {
    SteadyMove::Time silentFrom{};
    move.run(
        [&](int n) {
            steps.push_back(console->move(level(n)));
            return level(n);
        },
        [&](int n) {
            if (n != move.count() / 2) return;
            console->ignoreProbes();
            silentFrom = std::chrono::steady_clock::now();
        });
    ASSERT_TRUE(waitUntil([&] { return !console->live(); }));
    // The last answer's way back, with room for the link's own scheduling.
    const int lastAllowed = move.lastGivenBefore(silentFrom + GetParam().roundTrip / 2 + 100ms);
    const auto got = console->moves();
    ASSERT_FALSE(got.empty()) << "the move reached the console before it fell silent";
    for (const auto& value : got) EXPECT_GE(value.value, level(lastAllowed)) << "given after the last proof";
    for (std::size_t n = static_cast<std::size_t>(lastAllowed) + 1; n < steps.size(); ++n)
        EXPECT_NE(console->outcome(steps[n]), Outcome::Sent) << n;
}

INSTANTIATE_TEST_SUITE_P(KindsAndRoundTrips, SteadyMoveOverSlowLink,
                         testing::Values(MoveCase{kKinds[0], 50ms}, MoveCase{kKinds[0], 500ms},
                                         MoveCase{kKinds[1], 50ms}, MoveCase{kKinds[1], 500ms}),
                         [](const auto& info) {
                             return std::string(info.param.kind.name) + "_" +
                                    std::to_string(info.param.roundTrip.count()) + "ms";
                         });

// A console that streams updates but answers no probe cannot be driven: it is not kept as
// live. However many commands come meanwhile (a surface's fader moving), the queue stays
// bounded, and the session ends with the cause the page names.
class ConsoleWithoutProofOfLife : public testing::TestWithParam<Kind> {};

TEST_P(ConsoleWithoutProofOfLife, IsNotKeptLiveAndHoldsNoQueue) {
    const auto console = GetParam().make();
    console->connect("127.0.0.1:" + std::to_string(console->port()));
    ASSERT_TRUE(waitUntil([&] { return console->live(); }));
    console->answerNoProbe();
    std::atomic<bool> streaming{true};
    std::thread updates([&] {
        for (int i = 0; streaming; ++i) {
            console->stream(i);
            std::this_thread::sleep_for(50ms);
        }
    });
    for (int n = 0; n < 10'000; ++n) console->give(n);
    EXPECT_GE(console->dropped(), 10'000u - ConsoleSession::kMaxWaiting);
    EXPECT_TRUE(waitUntil([&] { return !console->live(); }));
    EXPECT_EQ(console->cause(), "no answer");
    EXPECT_EQ(console->outcome(console->give(1)), Outcome::Offline);
    streaming = false;
    updates.join();
    EXPECT_FALSE(console->got(9'999));
}

// A console that answers everything but probes is never shown connected: its session ends
// "no answer", the next attempt keeps saying so, and it never goes live.
TEST_P(ConsoleWithoutProofOfLife, IsNeverShownConnected) {
    const auto console = GetParam().make();
    console->ignoreProbes();
    console->connect("127.0.0.1:" + std::to_string(console->port()));
    ASSERT_TRUE(waitUntil([&] { return console->cause() == "no answer"; }));
    const auto probes = console->probes();
    // The next attempt has begun and probed again: still not connected, and still why.
    ASSERT_TRUE(console->waitFor([&] { return console->probes() > probes; }));
    EXPECT_EQ(console->cause(), "no answer");
    EXPECT_FALSE(console->live());
    EXPECT_EQ(console->outcome(console->give(1)), Outcome::Offline);
    const auto shown = console->shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(std::count(shown.begin(), shown.end(), true), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConsoleWithoutProofOfLife, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
