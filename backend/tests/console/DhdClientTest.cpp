#include "console/ConsoleSession.h"
#include "console/DhdClient.h"

#include "support/FakeDhdConsole.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "support/ManualClock.h"

#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

using Poco::JSON::Object;
using Poco::Net::WebSocket;
using namespace std::chrono_literals;

namespace {

struct Call {
    bool connected;
    bool scanning;
    std::string status;
    std::size_t faders;
};

bool operator==(const Call& a, const Call& b) {
    return a.connected == b.connected && a.scanning == b.scanning && a.status == b.status;
}

std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "{" << c.connected << "," << c.scanning << ",\"" << c.status << "\"}";
}

class Recorder {
public:
    DhdClient::Listener listener() {
        return [this](const std::vector<DhdFader>& f, bool c, bool s, const std::string& st) {
            std::lock_guard<std::mutex> guard(lock);
            list.push_back({c, s, st, f.size()});
        };
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> guard(lock);
        return list;
    }
    bool saw(const Call& call) const {
        auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }

private:
    mutable std::mutex lock;
    std::vector<Call> list;
};

const Call kConnecting{false, true, "connecting", 0};
// The opening requests went out; connected only once the console echoed a ping.
const Call kScanning{false, true, "", 0};
const Call kLive{true, false, "", 0};
const Call kReconnecting{false, false, "reconnecting", 0};

int msgID(const Object::Ptr& r) { return r->getValue<int>("msgID"); }

std::vector<std::string> methodsAndPaths(const std::vector<Object::Ptr>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs)
        out.push_back(r->optValue<std::string>("method", "") + " " + r->optValue<std::string>("path", ""));
    return out;
}

class DhdClientTest : public testing::Test {
protected:
    void TearDown() override {
        if (client) client->stop();
    }

    void start(const std::string& token = "", const std::string& hostPort = "") {
        client = std::make_unique<DhdClient>("core1", hostPort.empty() ? console.hostPort() : hostPort, token,
                                             clock);
        client->setListener(rec.listener());
        client->start();
    }

    // Both replies of this connection's opening were handled (each tells the listener "live").
    bool waitLive(int connection = 1) {
        return console.waitFor([&] {
            auto calls = rec.calls();
            return console.openConnection() == connection &&
                   !console.requestsFor("get", "/general/_hardwareserial", connection).empty() &&
                   std::count(calls.begin(), calls.end(), kLive) >= 2 * connection &&
                   client->snapshot().size() == 3 && !client->serial().empty();
        });
    }

    // Once the client sits in its reconnect wait (the last call said so and it waits on the
    // clock), the deadline of that wait.
    std::optional<Clock::Micros> reconnectWait() {
        Clock::Micros due = Clock::kNoDeadline;
        const bool waiting = console.waitFor([&] {
            const auto calls = rec.calls();
            due = clock.earliestDeadline();
            return !calls.empty() && calls.back() == kReconnecting && clock.waiting() == 1 &&
                   due != Clock::kNoDeadline;
        });
        if (!waiting) return std::nullopt;
        return due;
    }

    // Lets the reconnect wait run out, which takes the clock to its deadline.
    bool reconnect() {
        const auto due = reconnectWait();
        if (!due) return false;
        clock.advanceTo(*due);
        return true;
    }

    // The client heard the console at the clock's present time and waits for nothing before
    // its next proof of life: no ping of it awaits an answer when the clock moves on.
    bool heardNow() {
        return console.waitFor([&] {
            return clock.waiting() == 1 &&
                   clock.earliestDeadline() == clock.peek() + Clock::Micros(DhdClient::kPingIdleUs);
        });
    }

    // A command sent now reaches the console on this connection: the session is alive.
    bool sessionAlive(int connection) {
        client->setSel(1, true);
        return console.waitFor([&] {
            return !console.requestsFor("set", "/audio/mixers/0/faders/1/sel", connection).empty();
        });
    }

    // Pings the console received on any connection, and the payload of the last.
    std::size_t pings() const {
        std::size_t n = 0;
        for (const auto& f : console.frames()) n += (f.flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_PING;
        return n;
    }
    std::string lastPing() const {
        std::string payload;
        for (const auto& f : console.frames())
            if ((f.flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_PING) payload = f.payload;
        return payload;
    }

    FakeDhdConsole console;
    // Time under the test's control: the probe reads it, and the reconnect wait lasts
    // until the test moves it past the wait's deadline.
    ManualClock clock;
    Recorder rec;
    std::unique_ptr<DhdClient> client;
};

}  // namespace

TEST_F(DhdClientTest, OpensWithoutTokenAndTellsTheListener) {
    start();
    ASSERT_TRUE(waitLive());
    EXPECT_EQ(client->serial(), "DHD-4711");
    auto faders = client->snapshot();
    ASSERT_EQ(faders.size(), 3u);
    EXPECT_EQ(faders[0].index, 1);
    EXPECT_EQ(faders[0].label, "Mic 1");
    EXPECT_EQ(faders[0].fader, -10.0);
    EXPECT_EQ(faders[0].r, 255);
    EXPECT_EQ(faders[1].pan, -3.0);
    EXPECT_EQ(faders[2].index, 10);
    EXPECT_EQ(faders[2].label, "CD 1");
    EXPECT_EQ(faders[2].meters, (std::vector<double>{-12.5, -14.0}));

    auto reqs = console.requests(1);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(methodsAndPaths(reqs), (std::vector<std::string>{"get /audio/mixers/0/faders",
                                                               "subscribe /audio/mixers/0/faders",
                                                               "get /general/_hardwareserial"}));
    EXPECT_EQ(msgID(reqs[0]), 1);
    EXPECT_EQ(msgID(reqs[1]), 2);
    EXPECT_EQ(msgID(reqs[2]), 3);
    EXPECT_EQ(console.hostHeaders().at(0), console.hostPort());

    client->stop();
    auto calls = rec.calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[0], kConnecting);
    EXPECT_EQ(calls[1], kScanning);
    EXPECT_EQ(calls[2], kLive);  // fader list
    EXPECT_EQ(calls[2].faders, 3u);
    EXPECT_EQ(calls[3], kLive);  // serial
    EXPECT_EQ(calls.back(), kReconnecting);
}

TEST_F(DhdClientTest, HostHeaderIsTheConfiguredText) {
    const std::string spaced = "127.0.0.1: " + std::to_string(console.port());
    start("", spaced);
    ASSERT_TRUE(waitLive());
    EXPECT_EQ(console.hostHeaders().at(0), spaced);
}

TEST_F(DhdClientTest, PlainListenersHearOnlyConnectedNonEmptyLists) {
    std::atomic<int> calls{0};
    std::atomic<bool> sawEmpty{false};
    client = std::make_unique<DhdClient>("core1", console.hostPort(), "", clock);
    client->setListener(rec.listener());
    client->setFaderListener([&](const std::vector<DhdFader>& f) {
        if (f.empty()) sawEmpty = true;
        ++calls;
    });
    client->start();
    ASSERT_TRUE(waitLive());
    client->stop();
    EXPECT_GE(calls.load(), 2);  // fader list and serial; not "connecting"/"reconnecting"
    EXPECT_FALSE(sawEmpty);
}

TEST_F(DhdClientTest, ListenerTokensGuardTheSlot) {
    Recorder first;
    client = std::make_unique<DhdClient>("core1", console.hostPort(), "", clock);
    EXPECT_EQ(client->setListener(first.listener()), 1u);
    EXPECT_EQ(client->setListener(rec.listener()), 2u);
    client->clearListenerIfMatch(1);  // stale token: the second listener stays
    client->start();
    ASSERT_TRUE(waitLive());
    EXPECT_TRUE(first.calls().empty());
    client->clearListenerIfMatch(2);
    const auto before = rec.calls().size();
    client->stop();
    EXPECT_EQ(rec.calls().size(), before);  // "reconnecting" went to nobody
    EXPECT_EQ(client->setListener(nullptr), 3u);
}

struct AuthCase {
    const char* name;
    std::string consoleToken, clientToken;
    bool accepted;
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class DhdClientAuth : public DhdClientTest, public testing::WithParamInterface<AuthCase> {};

TEST_P(DhdClientAuth, AuthGatesTheOpeningRequests) {
    const auto& p = GetParam();
    console.setToken(p.consoleToken);
    start(p.clientToken);
    if (p.accepted) {
        ASSERT_TRUE(waitLive());
        auto reqs = console.requests(1);
        ASSERT_EQ(reqs.size(), 4u);
        EXPECT_EQ(methodsAndPaths(reqs)[0], "auth ");
        EXPECT_EQ(reqs[0]->getValue<std::string>("token"), p.clientToken);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(msgID(reqs[i]), i + 1);
        EXPECT_EQ(methodsAndPaths(reqs)[1], "get /audio/mixers/0/faders");
        auto calls = rec.calls();
        EXPECT_EQ(calls.at(1), kScanning);
    } else {
        const Call refused{false, false, "DHD: auth failed (token?)", 0};
        ASSERT_TRUE(reconnect());
        ASSERT_TRUE(console.waitFor([&] { return rec.saw(refused) && console.connections() >= 2; }));
        auto calls = rec.calls();
        auto it = std::find(calls.begin(), calls.end(), refused);
        ASSERT_NE(it + 1, calls.end());
        EXPECT_EQ(*(it + 1), kReconnecting);
        EXPECT_EQ(methodsAndPaths(console.requests(1)), std::vector<std::string>{"auth "});
        EXPECT_TRUE(client->snapshot().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Tokens, DhdClientAuth,
                         testing::Values(AuthCase{"accepted", "s3cret", "s3cret", true},
                                         AuthCase{"refused", "s3cret", "wrong", false}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string shapeName(FakeDhdConsole::Shape shape) {
    switch (shape) {
        case FakeDhdConsole::Shape::Nested: return "nested";
        case FakeDhdConsole::Shape::OtherMixer: return "other_mixer";
        case FakeDhdConsole::Shape::Flat: return "flat";
    }
    return "unknown";
}

class DhdClientShapes : public DhdClientTest, public testing::WithParamInterface<FakeDhdConsole::Shape> {};

TEST_P(DhdClientShapes, ReadsFaderListAndUpdatesInEveryPayloadShape) {
    console.setShape(GetParam());
    start();
    ASSERT_TRUE(waitLive());
    console.pushUpdate(2, R"({"fader":-4.5,"mute":true})");
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().at(1).fader == -4.5; }));
    EXPECT_TRUE(client->snapshot().at(1).mute);
    EXPECT_TRUE(client->snapshot().at(1).hasMute);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DhdClientShapes,
                         testing::Values(FakeDhdConsole::Shape::Nested, FakeDhdConsole::Shape::OtherMixer,
                                         FakeDhdConsole::Shape::Flat),
                         [](const auto& info) { return shapeName(info.param); });

class DhdClientUptime : public DhdClientTest, public testing::WithParamInterface<bool> {};

TEST_P(DhdClientUptime, ProbeEveryFifteenSecondsEndsOnAStall) {
    const bool stalled = GetParam();
    console.setUptimeStalled(stalled);
    start();
    ASSERT_TRUE(waitLive());
    auto probes = [&] { return console.requestsFor("get", "/general/_uptime").size(); };

    clock.advance(std::chrono::microseconds(14'999'999));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probes(), 0u);
    clock.advance(std::chrono::microseconds(1));
    ASSERT_TRUE(console.waitFor([&] { return probes() == 1; }));
    ASSERT_TRUE(heardNow());
    clock.advance(std::chrono::microseconds(15'000'000));
    ASSERT_TRUE(console.waitFor([&] { return probes() == 2; }));

    const Call stall{false, false, "DHD uptime stalled", 0};
    if (stalled) {
        ASSERT_TRUE(reconnect());
        ASSERT_TRUE(console.waitFor([&] { return console.connections() == 2; }));
        EXPECT_TRUE(rec.saw(stall));
    } else {
        ASSERT_TRUE(heardNow());
        clock.advance(std::chrono::microseconds(15'000'000));
        ASSERT_TRUE(console.waitFor([&] { return probes() == 3; }));
        EXPECT_TRUE(sessionAlive(1));
        EXPECT_EQ(console.connections(), 1);
        EXPECT_FALSE(rec.saw(stall));
    }
}

INSTANTIATE_TEST_SUITE_P(Stall, DhdClientUptime, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "stalled" : "advancing"; });

TEST_F(DhdClientTest, NoProbeBeforeAuthIsAccepted) {
    console.setToken("s3cret");
    console.setSilent(true);
    start("s3cret");
    ASSERT_TRUE(console.waitFor([&] { return console.requests(1).size() == 1; }));
    clock.advance(std::chrono::microseconds(60'000'000));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(methodsAndPaths(console.requests(1)), std::vector<std::string>{"auth "});
}

struct RenameCase {
    const char* name;
    std::string serial;
    std::string update;
    std::size_t faderListGets;
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class DhdClientRename : public DhdClientTest, public testing::WithParamInterface<RenameCase> {};

TEST_P(DhdClientRename, RereadsTheListAfterARenameOnAeConsoles) {
    const auto& p = GetParam();
    console.setSerial(p.serial);
    start();
    ASSERT_TRUE(waitLive());
    console.pushUpdate(2, p.update);
    auto gets = [&] { return console.requestsFor("get", "/audio/mixers/0/faders").size(); };
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().at(1).fader == -1.0; }));
    // a re-read goes out before any later command, so once this one arrives the count is final
    ASSERT_TRUE(sessionAlive(1));
    EXPECT_EQ(gets(), p.faderListGets);
}

INSTANTIATE_TEST_SUITE_P(
    Serials, DhdClientRename,
    testing::Values(RenameCase{"ae_rename", "AE-0815", R"({"label":"Talk","fader":-1})", 2},
                    RenameCase{"ae_same_label", "AE-0815", R"({"label":"Mic 2","fader":-1})", 1},
                    RenameCase{"ae_level_only", "AE-0815", R"({"fader":-1})", 1},
                    RenameCase{"other_serial_rename", "DHD-4711", R"({"label":"Talk","fader":-1})", 1},
                    RenameCase{"lower_case_ae", "ae-0815", R"({"label":"Talk","fader":-1})", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DhdClientTest, CommandsWriteTheCacheAtOnceAndQueueInMsgIdOrder) {
    start();
    ASSERT_TRUE(waitLive());
    client->setFader(1, -12.5);
    client->setPan(2, 3.5);
    client->setMute(99, true);  // no such fader: cache untouched, request still sent
    client->setOn(10, true);
    auto cached = client->snapshot();
    EXPECT_EQ(cached[0].fader, -12.5);
    EXPECT_EQ(cached[1].pan, 4.0);
    EXPECT_TRUE(cached[2].on);

    ASSERT_TRUE(console.waitFor([&] { return console.requestsFor("set", "/audio/mixers/0/faders/10/on").size() == 1; }));
    auto sets = console.requests(1);
    sets.erase(sets.begin(), sets.begin() + 3);
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(methodsAndPaths(sets), (std::vector<std::string>{"set /audio/mixers/0/faders/1/fader",
                                                               "set /audio/mixers/0/faders/2/params/panbal/panbal",
                                                               "set /audio/mixers/0/faders/99/mute",
                                                               "set /audio/mixers/0/faders/10/on"}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(msgID(sets[i]), 4 + i);
    EXPECT_EQ(sets[0]->getValue<double>("payload"), -12.5);
    EXPECT_EQ(sets[1]->getValue<double>("payload"), 4.0);
    EXPECT_TRUE(sets[2]->getValue<bool>("payload"));
    EXPECT_EQ(client->snapshot().size(), 3u);
    // the console took the values and its pushed updates agree with the forecast
    EXPECT_EQ(console.faderObject(1)->getValue<double>("fader"), -12.5);
    EXPECT_EQ(console.faderObject(2)->getObject("params")->getObject("panbal")->getValue<double>("panbal"), 4.0);
    ASSERT_TRUE(sessionAlive(1));
    EXPECT_EQ(client->snapshot()[1].pan, 4.0);
}

TEST_F(DhdClientTest, UnusableValuesAreRefusedWithAWarningNeverThrownOrSent) {
    LogCapture log("DhdClient");
    start();
    ASSERT_TRUE(waitLive());
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e6, -1e300}) {
        EXPECT_NO_THROW(client->setFader(1, bad)) << bad;
    }
    EXPECT_NO_THROW(client->setPan(2, std::nan("")));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "DHD[core1] fader level refused: inf")) << log.dump();
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "DHD[core1] pan refused: not a number")) << log.dump();
    EXPECT_EQ(client->snapshot()[0].fader, -10.0);
    EXPECT_EQ(client->snapshot()[1].pan, -3.0);
    ASSERT_TRUE(sessionAlive(1));
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/1/fader").empty());
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/2/params/panbal/panbal").empty());
}

// A frame that comes a byte at a time: 200 bytes 50 ms apart, ten seconds for the whole.
const std::string kTrickledUpdate =
    R"({"method":"update","payload":{"1":{"fader":-55,"label":")" + std::string(130, 'x') + R"("}}})";

TEST_F(DhdClientTest, AFrameThatTricklesInEndsTheSessionAsAReceiveFailure) {
    LogCapture log("DhdClient");
    start();
    ASSERT_TRUE(waitLive());
    console.sendSlowly(kTrickledUpdate, 50ms);
    // The client's clock runs far faster than the console sends: 5 s of it pass long
    // before the frame could be complete.
    ASSERT_TRUE(console.waitFor(
        [&] {
            clock.advance(std::chrono::microseconds(20'000));
            return console.connections() == 2;
        },
        kWaitDeadline));
    EXPECT_LT(console.slowBytesSent(), static_cast<int>(kTrickledUpdate.size()));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING,
                             "DHD[core1] recv: WebSocket Exception: Frame not complete within the receive timeout"))
        << log.dump();
    ASSERT_TRUE(waitLive(2));
    EXPECT_NE(client->snapshot().at(0).fader, -55.0);
}

TEST_F(DhdClientTest, StopReturnsAtOnceWhileAFrameTricklesIn) {
    start();
    ASSERT_TRUE(waitLive());
    console.sendSlowly(kTrickledUpdate, 50ms);
    ASSERT_TRUE(console.waitFor([&] { return console.slowBytesSent() >= 3; }));
    const auto t0 = std::chrono::steady_clock::now();
    client->stop();
    // The frame would take seconds more to trickle in; a busy machine may delay the stop a little.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(rec.calls().back(), kReconnecting);
}

TEST_F(DhdClientTest, ReconnectsThreeSecondsAfterTheConsoleDropsAndKeepsCounting) {
    start();
    ASSERT_TRUE(waitLive());
    client->setOn(1, false);
    ASSERT_TRUE(console.waitFor([&] { return console.requests(1).size() == 4; }));
    const auto dropped = clock.peek();
    console.dropConnection();
    // One wait for the whole 3 s: nothing wakes the client before then, to the microsecond.
    const auto due = reconnectWait();
    ASSERT_TRUE(due);
    EXPECT_EQ(*due - dropped, 3s);
    clock.advanceTo(*due - 1us);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(console.connections(), 1);
    EXPECT_EQ(clock.earliestDeadline(), *due);
    clock.advanceTo(*due);
    ASSERT_TRUE(console.waitFor([&] { return console.connections() == 2 && console.requests(2).size() == 3; }));
    EXPECT_EQ(clock.sleepCount(), 0);

    // message ids run on across the reconnection
    auto all = console.requests();
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(msgID(all[i]), static_cast<int>(i) + 1);
    EXPECT_EQ(methodsAndPaths(console.requests(2))[0], "get /audio/mixers/0/faders");
    ASSERT_TRUE(waitLive(2));
    // the cache kept its values through the outage, then the new list replaced it
    EXPECT_EQ(client->snapshot().size(), 3u);
}

TEST_F(DhdClientTest, StopEndsTheReconnectWaitAtOnceAndCanStartAgain) {
    start();
    ASSERT_TRUE(waitLive());
    console.dropConnection();
    const auto due = reconnectWait();
    ASSERT_TRUE(due);
    // The clock stands still: only the stop can end the wait.
    const auto t0 = std::chrono::steady_clock::now();
    client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(clock.waiting(), 0);
    EXPECT_EQ(console.connections(), 1);
    EXPECT_EQ(clock.sleepCount(), 0);

    // A later start is not cut short by the old stop: it connects, then waits its full 3 s again.
    client->start();
    ASSERT_TRUE(waitLive(2));
    console.dropConnection();
    const auto again = reconnectWait();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again - clock.peek(), 3s);
}

TEST_F(DhdClientTest, CommandsWhileNoSessionIsUpAreDropped) {
    start();
    ASSERT_TRUE(waitLive());
    console.dropConnection();
    const auto due = reconnectWait();  // the clock stands still: the client stays in it
    ASSERT_TRUE(due);
    // Each is answered at once: no session takes it.
    EXPECT_FALSE(client->sent(client->setMute(1, true)));
    EXPECT_FALSE(client->sent(client->setFader(2, -30.0)));
    EXPECT_FALSE(client->sent(client->setPan(2, 7.0)));
    EXPECT_FALSE(client->sent(client->setOn(2, true)));
    // The cache keeps what the console said: no reader sees a state the console never had.
    const auto kept = client->snapshot();
    EXPECT_FALSE(kept[0].mute);
    EXPECT_EQ(kept[1].fader, -20.5);
    EXPECT_EQ(kept[1].pan, -3.0);
    EXPECT_FALSE(kept[1].on);
    clock.advanceTo(*due);
    ASSERT_TRUE(waitLive(2));
    ASSERT_TRUE(sessionAlive(2));
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/1/mute").empty());
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/2/fader").empty());
    EXPECT_FALSE(client->snapshot()[0].mute);
}

TEST_F(DhdClientTest, ThePictureNamesTheSessionAndTellsWhenTheConsoleIsAway) {
    start();
    ASSERT_TRUE(waitLive());
    const auto first = client->picture();
    EXPECT_NE(first.session, 0u);
    EXPECT_FALSE(first.away);
    EXPECT_EQ(first.faders.size(), 3u);

    console.setRefuseHandshake(true);
    console.dropConnection();
    ASSERT_TRUE(reconnectWait());
    auto picture = client->picture();
    EXPECT_EQ(picture.session, 0u) << "the session has ended";
    EXPECT_FALSE(picture.away) << "not before one reconnect attempt failed";
    EXPECT_EQ(picture.faders.size(), 3u) << "the last known list is kept";

    ASSERT_TRUE(reconnect());
    ASSERT_TRUE(console.waitFor([&] { return client->picture().away; })) << "the attempt failed";
    EXPECT_EQ(client->picture().faders.size(), 3u);

    console.setRefuseHandshake(false);
    ASSERT_TRUE(reconnect());
    ASSERT_TRUE(waitLive(2));
    picture = client->picture();
    EXPECT_FALSE(picture.away);
    EXPECT_NE(picture.session, 0u);
    EXPECT_NE(picture.session, first.session) << "a new session has a new name";

    // Another client never repeats a name, even for the same console.
    client->stop();
    DhdClient other("core2", console.hostPort(), "", clock);
    other.start();
    ASSERT_TRUE(console.waitFor([&] { return other.picture().session != 0; }));
    EXPECT_NE(other.picture().session, picture.session);
    EXPECT_NE(other.picture().session, first.session);
    other.stop();
}

TEST_F(DhdClientTest, CommandsBeforeStartAreDropped) {
    client = std::make_unique<DhdClient>("core1", console.hostPort(), "", clock);
    client->setOn(1, true);
    EXPECT_TRUE(client->snapshot().empty());
    client->setListener(rec.listener());
    client->start();
    ASSERT_TRUE(waitLive());
    ASSERT_TRUE(sessionAlive(1));
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/1/on").empty());
}

struct FaultCase {
    const char* name;
    std::function<void(FakeDhdConsole&)> act;
    bool endsSession;
    const char* pong;  // expected pong payload, or null
    // A console that answers no ping is still in session until its time to answer runs
    // out, but no command goes to it: one is written only once a ping sent after it was
    // answered.
    bool answersPings = true;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class DhdClientFaults : public DhdClientTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(DhdClientFaults, OnlyCloseOrFailedReadEndsTheSession) {
    const auto& p = GetParam();
    start();
    ASSERT_TRUE(waitLive());
    p.act(console);
    if (p.endsSession) {
        ASSERT_TRUE(reconnect());
        ASSERT_TRUE(console.waitFor([&] { return console.connections() == 2; }));
        return;
    }
    if (p.pong) {
        ASSERT_TRUE(console.waitFor([&] {
            for (const auto& f : console.frames())
                if ((f.flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_PONG && f.payload == p.pong)
                    return true;
            return false;
        }));
    }
    // frames are handled in order: once this update is applied the fault has been read
    console.pushUpdate(1, R"({"fader":-33})");
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().at(0).fader == -33.0; }));
    EXPECT_EQ(console.connections(), 1);
    EXPECT_EQ(client->snapshot().size(), 3u);
    if (p.answersPings) {
        EXPECT_TRUE(sessionAlive(1));
        return;
    }
    const std::size_t before = pings();
    const auto session = client->picture().session;
    const auto selSent = [&] { return !console.requestsFor("set", "/audio/mixers/0/faders/1/sel", 1).empty(); };
    ASSERT_TRUE(heardNow());
    client->setSel(1, true);
    EXPECT_TRUE(console.waitFor([&] { return pings() > before; }));
    EXPECT_FALSE(console.waitFor(selSent, 500ms)) << "a command waits for the console to answer a ping";
    // The clock runs on past the command's window and the idle ping's time: no second ping
    // goes while the first is unanswered, and the console stays in session until three
    // seconds after that ping; the command, past its window, is never sent.
    const auto pinged = clock.peek();
    ASSERT_TRUE(console.waitFor([&] { return pings() == before + 1; }));
    clock.advanceTo(pinged + Clock::Micros(std::max(DhdClient::kPingIdleUs, ConsoleSession::kCommandWindowUs)));
    const Clock::Micros answerDue = pinged + Clock::Micros(DhdClient::kAnswerWithinUs);
    ASSERT_TRUE(console.waitFor([&] { return clock.waiting() == 1 && clock.earliestDeadline() == answerDue; }))
        << "the client waits for the answer until three seconds after its ping";
    EXPECT_EQ(pings(), before + 1);
    EXPECT_EQ(client->picture().session, session);
    EXPECT_EQ(console.connections(), 1);
    EXPECT_FALSE(selSent());
    // Past the windows the silence ends the session, and the held command never reaches it.
    clock.advanceTo(answerDue);
    ASSERT_TRUE(reconnectWait());
    EXPECT_EQ(client->cause(), "no answer");
    EXPECT_EQ(client->picture().session, 0u);
    EXPECT_FALSE(selSent());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DhdClientFaults,
    testing::Values(
        FaultCase{"empty_ping", [](FakeDhdConsole& c) { c.sendPing(""); }, false, ""},
        FaultCase{"ping_with_payload", [](FakeDhdConsole& c) { c.sendPing("abc"); }, false, "abc"},
        FaultCase{"empty_pong",
                  [](FakeDhdConsole& c) { c.sendFrame("", int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_PONG)); },
                  false, nullptr},
        FaultCase{"empty_text", [](FakeDhdConsole& c) { c.sendText(""); }, false, nullptr},
        FaultCase{"not_json", [](FakeDhdConsole& c) { c.sendText("hello {"); }, false, nullptr},
        FaultCase{"json_array", [](FakeDhdConsole& c) { c.sendText(R"([{"method":"update"}])"); }, false, nullptr},
        FaultCase{"bad_msgid", [](FakeDhdConsole& c) { c.sendText(R"({"msgID":"x","success":true})"); }, false,
                  nullptr},
        FaultCase{"binary_update",
                  [](FakeDhdConsole& c) {
                      c.sendFrame(R"({"method":"update","payload":{"1":{"fader":-2}}})", WebSocket::FRAME_BINARY);
                  },
                  false, nullptr},
        FaultCase{"silence", [](FakeDhdConsole& c) { c.setSilent(true); }, false, nullptr, false},
        FaultCase{"frame_over_the_bound",
                  [](FakeDhdConsole& c) { c.sendText(std::string(DhdClient::kMaxMessageBytes + 1, ' ')); }, true,
                  nullptr},
        FaultCase{"message_over_the_bound",
                  [](FakeDhdConsole& c) {
                      c.sendFragments({std::string(DhdClient::kMaxMessageBytes - 10, ' '), std::string(11, ' ')});
                  },
                  true, nullptr},
        FaultCase{"close_frame", [](FakeDhdConsole& c) { c.sendClose(); }, true, nullptr},
        FaultCase{"tcp_reset", [](FakeDhdConsole& c) { c.dropConnection(); }, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DhdClientTest, FragmentedMessageIsReassembledAroundAPing) {
    start();
    ASSERT_TRUE(waitLive());
    const std::string update = R"({"method":"update","payload":{"2":{"label":"Guest","fader":-8}}})";
    console.sendFrame(update.substr(0, 20), WebSocket::FRAME_OP_TEXT);
    console.sendPing("mid");
    console.sendFrame(update.substr(20, 15), WebSocket::FRAME_OP_CONT);
    console.sendFrame(update.substr(35), int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_CONT));
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().at(1).label == "Guest"; }));
    EXPECT_EQ(client->snapshot().at(1).fader, -8.0);
    EXPECT_EQ(console.connections(), 1);
}

// The session goes on between the fragments of a message: the console is pinged while its end
// is awaited.
TEST_F(DhdClientTest, TheConsoleIsPingedWhileAMessagesLastFragmentIsAwaited) {
    start();
    ASSERT_TRUE(waitLive());
    const std::string update = R"({"method":"update","payload":{"2":{"label":"Guest","fader":-8}}})";
    ASSERT_TRUE(heardNow());
    // Half way to the next ping: the fragment, once read, moves it on.
    clock.advance(Clock::Micros(DhdClient::kPingIdleUs / 2));
    const std::size_t before = pings();
    console.sendFrame(update.substr(0, 30), WebSocket::FRAME_OP_TEXT);
    ASSERT_TRUE(heardNow());
    clock.advance(Clock::Micros(DhdClient::kPingIdleUs));
    ASSERT_TRUE(console.waitFor([&] { return pings() > before; }));
    console.sendFrame(update.substr(30), int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_CONT));
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().at(1).label == "Guest"; }));
    EXPECT_EQ(console.connections(), 1);
}

// A large console's fader list, and a change of every fader at once, are each one message
// far over a frame's usual size.
TEST_F(DhdClientTest, AFaderListOfFourThousandFadersAndAChangeOfEveryOneAreRead) {
    constexpr int kFaders = 4000;
    console.clearFaders();
    std::vector<std::pair<int, std::string>> list, changes;
    for (int i = 1; i <= kFaders; ++i) {
        const std::string n = std::to_string(i);
        list.emplace_back(i, R"({"label":"Channel )" + n +
                                 R"(","fader":-12.5,"on":true,"pfl1":false,"mute":false,"solo":false,"sel":false})");
        console.setFaderObject(i, list.back().second);
        changes.emplace_back(i, R"({"label":"Guest )" + n + R"(","fader":-3.5,"on":false,"mute":true,"pfl1":true})");
    }
    // The list's answer holds the same fader objects.
    ASSERT_GT(FakeDhdConsole::updateMessage(list).size(), 256u * 1024u);
    const std::string everyFader = FakeDhdConsole::updateMessage(changes);
    ASSERT_GT(everyFader.size(), 256u * 1024u);
    LogCapture log("DhdClient");
    start();
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().size() == kFaders; }, 20s)) << log.dump();
    EXPECT_EQ(client->snapshot().back().label, "Channel 4000");
    EXPECT_EQ(client->cause(), "");

    console.sendText(everyFader);
    ASSERT_TRUE(console.waitFor([&] {
        const auto now = client->snapshot();
        return std::all_of(now.begin(), now.end(), [](const DhdFader& f) { return f.fader == -3.5 && f.mute; });
    }, 20s)) << log.dump();
    EXPECT_EQ(client->snapshot().back().label, "Guest 4000");
    EXPECT_EQ(console.connections(), 1);
    EXPECT_EQ(client->cause(), "");
}

struct BoundCase {
    const char* name;
    std::vector<std::size_t> fragments;  // payload sizes of a message's frames
    std::string cause;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class DhdClientBound : public DhdClientTest, public testing::WithParamInterface<BoundCase> {};

TEST_P(DhdClientBound, AMessageOverTheBoundEndsTheSessionAndItsCauseSaysTheSizes) {
    const auto& p = GetParam();
    LogCapture log("DhdClient");
    start();
    ASSERT_TRUE(waitLive());
    std::vector<std::string> parts;
    for (std::size_t size : p.fragments) parts.emplace_back(size, ' ');
    console.sendFragments(parts);
    ASSERT_TRUE(reconnectWait());
    EXPECT_EQ(client->cause(), p.cause);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, p.cause)) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DhdClientBound,
    testing::Values(BoundCase{"one_frame", {DhdClient::kMaxMessageBytes + 1},
                              "a message of 16777217 bytes is over the limit of 16777216"},
                    BoundCase{"fragments", {DhdClient::kMaxMessageBytes - 100, 50, 60},
                              "a message of 16777226 bytes is over the limit of 16777216"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text from a console is repaired, never a reason to drop its message; a key that is no
// plain whole number names no fader.
TEST_F(DhdClientTest, LabelsInAnotherEncodingAreRepairedAndKeysThatAreNoPlainNumberAreRefused) {
    console.setFaderObject(3, R"({"label":"LATIN1","fader":-5})");
    console.setFaderObject(11, R"({"label":"Zero one","fader":-11})");
    console.setFaderObject(12, R"({"label":"One e one","fader":-12})");
    console.rewriteWire("LATIN1", "Gr\xF6\xDF" "e");
    console.rewriteWire(R"("11":{)", R"("01":{)");
    console.rewriteWire(R"("12":{)", R"("1e1":{)");
    LogCapture log("DhdClient");
    start();
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().size() == 4; }));
    auto list = client->snapshot();
    std::vector<int> ids;
    for (const auto& f : list) ids.push_back(f.index);
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 10}));
    EXPECT_EQ(list[0].label, "Mic 1");
    EXPECT_EQ(list[2].label, "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e");

    // An update carrying such a label keeps its level.
    console.pushUpdate(3, R"({"label":"LATIN1","fader":-7.5})");
    console.pushUpdate(1, R"({"fader":-2})");
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().at(0).fader == -2.0; }));
    EXPECT_EQ(client->snapshot().at(2).fader, -7.5);
    EXPECT_EQ(client->unreadableMessages(), 0u);

    // What cannot be read at all is counted and said.
    console.sendText("{\"method\":\"update\",");
    ASSERT_TRUE(console.waitFor([&] { return client->unreadableMessages() == 1; }));
    EXPECT_EQ(client->unreadable().cause, "not JSON");
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "unreadable message from the console (not JSON), 1 so far"))
        << log.dump();
}

TEST_F(DhdClientTest, UpdateIntoAnEmptyCacheBecomesTheList) {
    console.clearFaders();
    start();
    ASSERT_TRUE(console.waitFor([&] { return !client->serial().empty(); }));
    EXPECT_TRUE(client->snapshot().empty());
    console.pushUpdate(7, R"({"label":"Late"})");
    console.pushUpdate(3, R"({"fader":-6})");  // patches nothing: 3 is not in the list yet
    console.pushUpdate(7, R"({"fader":-2})");
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().size() == 1 && client->snapshot()[0].fader == -2; }));
    auto list = client->snapshot();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].index, 7);
    EXPECT_EQ(list[0].label, "Late");
    EXPECT_EQ(list[0].meters, (std::vector<double>{-160.0, -160.0}));
}

TEST_F(DhdClientTest, RefusedHandshakeIsReportedAndRetried) {
    console.setRefuseHandshake(true);
    start();
    ASSERT_TRUE(reconnect());
    // The retry is refused too, and the client waits again: only now may the console accept,
    // or the attempt under way could meet either answer.
    ASSERT_TRUE(console.waitFor([&] {
        const auto calls = rec.calls();
        return std::count(calls.begin(), calls.end(), kReconnecting) >= 2 && clock.waiting() == 1;
    }));
    auto calls = rec.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], kConnecting);
    EXPECT_FALSE(calls[1].connected);
    EXPECT_NE(calls[1].status.find("WebSocket"), std::string::npos) << calls[1].status;
    EXPECT_EQ(calls[2], kReconnecting);
    console.setRefuseHandshake(false);
    ASSERT_TRUE(reconnect());
    ASSERT_TRUE(waitLive(1));
}

// The status words stay as they were; the cause beside them says why, until a connection opens.
struct CauseCase {
    const char* name;
    std::string host;  // empty: the fake console
    std::string consoleToken, clientToken;
    bool dropAfterLive;
    std::string cause;
};

void PrintTo(const CauseCase& c, std::ostream* os) { *os << c.name; }

class DhdClientCause : public DhdClientTest, public testing::WithParamInterface<CauseCase> {};

TEST_P(DhdClientCause, TheListenerHearsWhyTheConnectionFailed) {
    const auto& p = GetParam();
    console.setToken(p.consoleToken);
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> heard;  // status, cause
    client = std::make_unique<DhdClient>("core1", p.host.empty() ? console.hostPort() : p.host, p.clientToken, clock);
    client->setListener([&](const std::vector<DhdFader>&, bool, bool, const std::string& status) {
        std::lock_guard<std::mutex> guard(lock);
        heard.emplace_back(status, client->cause());
    });
    client->setCoreListener(rec.listener());
    client->start();
    if (p.dropAfterLive) {
        ASSERT_TRUE(waitLive());
        EXPECT_EQ(client->cause(), "");
        console.dropConnection();
    }
    ASSERT_TRUE(reconnectWait());
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), (std::pair<std::string, std::string>{"reconnecting", p.cause}));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DhdClientCause,
    testing::Values(CauseCase{"refused", "127.0.0.1:1", "", "", false, "connection refused"},
                    CauseCase{"unresolvable", "no-such-desk.invalid:80", "", "", false, "host not found"},
                    CauseCase{"login_refused", "", "s3cret", "wrong", false, "login refused"},
                    CauseCase{"dropped", "", "", "", true, "connection lost"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DhdClientTest, TheCauseIsClearedOnceTheConsoleAnswersAgain) {
    console.setToken("s3cret");
    start("wrong");
    ASSERT_TRUE(reconnectWait());
    EXPECT_EQ(client->cause(), "login refused");
    console.setToken("wrong");
    ASSERT_TRUE(reconnect());
    ASSERT_TRUE(console.waitFor([&] { return !client->snapshot().empty(); }));
    EXPECT_EQ(client->cause(), "");
}

// A console that stops answering on a connection that stays open is noticed within 5 s:
// a ping after 1 s of silence, 3 s for any answer. One that answers stays live.
class DhdClientLiveness : public DhdClientTest, public testing::WithParamInterface<bool> {};

TEST_P(DhdClientLiveness, ASilentConsoleIsGoneWithinFiveSeconds) {
    const bool answers = GetParam();
    start();
    ASSERT_TRUE(waitLive());
    ASSERT_TRUE(heardNow());
    const auto lastHeard = clock.peek();
    console.setSilent(!answers);
    // The session's first ping, its proof of life, went out at once.
    const auto opening = pings();
    clock.advanceTo(lastHeard + Clock::Micros(DhdClient::kPingIdleUs) - 1us);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pings(), opening);
    clock.advance(1us);
    ASSERT_TRUE(console.waitFor([&] { return pings() == opening + 1; }));
    const auto pinged = clock.peek();
    if (answers) {
        ASSERT_TRUE(heardNow());
        clock.advance(Clock::Micros(DhdClient::kAnswerWithinUs));
        ASSERT_TRUE(console.waitFor([&] { return pings() == opening + 2; }));
        EXPECT_TRUE(sessionAlive(1));
        EXPECT_EQ(client->cause(), "");
        return;
    }
    clock.advanceTo(pinged + Clock::Micros(DhdClient::kAnswerWithinUs) - 1us);
    std::this_thread::sleep_for(50ms);
    EXPECT_NE(client->picture().session, 0u) << "not before the answer is due";
    clock.advance(1us);
    ASSERT_TRUE(reconnectWait());
    EXPECT_LT(clock.peek() - lastHeard, 5s);
    EXPECT_EQ(client->cause(), "no answer");
    EXPECT_EQ(client->picture().session, 0u);
    EXPECT_TRUE(rec.saw(kReconnecting));
    EXPECT_FALSE(client->sent(client->setOn(1, false))) << "the gone console takes no command";
    console.setSilent(false);
    ASSERT_TRUE(reconnect());
    ASSERT_TRUE(waitLive(2));
    ASSERT_TRUE(sessionAlive(2));
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/1/on").empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, DhdClientLiveness, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "answering" : "silent"; });

// A console that keeps sending is never idle, yet what it sends proves nothing: a ping
// goes at the latest 2 s after its last echo.
TEST_F(DhdClientTest, AConsoleThatKeepsSendingIsPingedTwoSecondsAfterItsLastEcho) {
    start();
    ASSERT_TRUE(waitLive());
    ASSERT_TRUE(sessionAlive(1));  // a ping was echoed, on a clock that has not moved since
    const auto echoed = clock.peek();
    const std::size_t before = pings();
    for (int step = 1; step <= 3; ++step) {
        clock.advanceTo(echoed + step * 600ms);
        const double level = -10.0 - step;
        console.pushUpdate(1, R"({"fader":)" + std::to_string(level) + "}");
        ASSERT_TRUE(console.waitFor([&] { return client->snapshot().at(0).fader == level; })) << step;
    }
    EXPECT_EQ(pings(), before) << "heard within the last second: no idle ping";
    clock.advanceTo(echoed + Clock::Micros(DhdClient::kEchoAtLeastEveryUs) - 1us);
    EXPECT_FALSE(console.waitFor([&] { return pings() > before; }, 300ms));
    clock.advance(1us);
    EXPECT_TRUE(console.waitFor([&] { return pings() == before + 1; }))
        << "a ping is due 2 s after the last echo, however busy the console";
}

// A console that takes in a byte a second while the client has pongs to write: the first
// frame the client cannot write whole within its second ends the session, long before the
// link's own limit on unacknowledged bytes would.
TEST_F(DhdClientTest, AFrameNotWrittenWholeWithinASecondEndsTheSession) {
    LogCapture log("DhdClient");
    start();
    ASSERT_TRUE(waitLive());
    console.readSlowly();
    // The client writes until the console's buffers are full, and then waits in a write,
    // reading the clock only a few times a second rather than once for every ping it takes
    // in. Each time it reads so little, the clock passes a write's time: three times at
    // most, which keeps any ping sent meanwhile within its time to be answered.
    int moves = 0;
    int reads = clock.readCount();
    auto since = std::chrono::steady_clock::now();
    const bool ended = waitUntil([&] {
        if (client->picture().session == 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now - since < 500ms) return false;
        if (clock.readCount() - reads < 10 && moves < 3) {
            clock.advance(Clock::Micros(ConsoleSession::kWriteWithinUs));
            ++moves;
        }
        reads = clock.readCount();
        since = now;
        return false;
    });
    ASSERT_TRUE(ended) << "the slow console holds its session";
    EXPECT_TRUE(log.contains("frame not written within its deadline")) << log.dump();
}

// Each ping carries its number, and only the pong echoing it proves the console alive:
// a pong of an earlier ping, one with another number or another connection's tag
// leaves the ping unanswered, its command unsent and the session to end "no answer".
struct PongCase {
    const char* name;
    // The pong the console answers every ping with, from the last ping it echoed.
    std::function<std::string(const std::string& echoed)> pong;
};

void PrintTo(const PongCase& c, std::ostream* os) { *os << c.name; }

class DhdClientPongs : public DhdClientTest, public testing::WithParamInterface<PongCase> {};

TEST_P(DhdClientPongs, OnlyTheEchoOfThePingProvesTheConsoleAlive) {
    start();
    ASSERT_TRUE(waitLive());
    ASSERT_TRUE(sessionAlive(1));
    const std::string echoed = lastPing();
    ASSERT_FALSE(echoed.empty());
    console.setPongPayload(GetParam().pong(echoed));
    const std::size_t before = pings();
    const auto onSent = [&] { return !console.requestsFor("set", "/audio/mixers/0/faders/2/on").empty(); };
    client->setOn(2, true);
    ASSERT_TRUE(console.waitFor([&] { return pings() == before + 1; }));
    const auto pinged = clock.peek();
    ASSERT_NE(lastPing(), echoed);
    // The console sends its pong before this update: once the update is in, so is the pong.
    console.pushUpdate(1, R"({"fader":-21})");
    ASSERT_TRUE(console.waitFor([&] { return client->snapshot().at(0).fader == -21.0; }));
    EXPECT_FALSE(console.waitFor(onSent, 300ms)) << "the pong answered nothing";
    clock.advanceTo(pinged + Clock::Micros(DhdClient::kAnswerWithinUs));
    ASSERT_TRUE(reconnectWait()) << "the ping stays unanswered";
    EXPECT_EQ(client->cause(), "no answer");
    EXPECT_FALSE(onSent());
}

std::string tagOf(const std::string& ping) { return ping.substr(0, ping.rfind('-')); }

INSTANTIATE_TEST_SUITE_P(
    Pongs, DhdClientPongs,
    testing::Values(PongCase{"earlier_ping", [](const std::string& echoed) { return echoed; }},
                    PongCase{"another_number", [](const std::string& echoed) { return tagOf(echoed) + "-9999"; }},
                    PongCase{"another_connection",
                             [](const std::string& echoed) {
                                 return "1" + tagOf(echoed) + echoed.substr(echoed.rfind('-'));
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// Commands given while the login is unanswered wait for it, within their window; the
// console refuses whatever comes before its answer, so none may.
struct LoginCase {
    const char* name;
    std::string clientToken;
    bool windowPasses;  // the clock passes the command's window before the answer
    bool sent;
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class DhdClientLoginWait : public DhdClientTest, public testing::WithParamInterface<LoginCase> {};

TEST_P(DhdClientLoginWait, CommandsWaitForTheLoginAnswer) {
    const auto& p = GetParam();
    console.setToken("s3cret");
    console.holdLoginAnswer(true);
    start(p.clientToken);
    ASSERT_TRUE(console.waitFor([&] { return console.requests(1).size() == 1; }));
    const auto ticket = client->setOn(2, true);
    auto outcome = std::async(std::launch::async, [&] { return client->sent(ticket); });
    EXPECT_EQ(outcome.wait_for(50ms), std::future_status::timeout) << "it waits for the login's answer";
    if (p.windowPasses) clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
    console.holdLoginAnswer(false);
    EXPECT_EQ(outcome.get(), p.sent);
    if (p.sent) {
        ASSERT_TRUE(console.waitFor([&] { return console.faderObject(2)->getValue<bool>("on"); }))
            << "the console took it: it came after the answer";
        const auto sets = console.requestsFor("set", "/audio/mixers/0/faders/2/on");
        EXPECT_EQ(sets.size(), 1u);
        return;
    }
    if (p.clientToken == "s3cret") {
        ASSERT_TRUE(waitLive());
        ASSERT_TRUE(sessionAlive(1));
    } else {
        ASSERT_TRUE(reconnectWait());
    }
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/2/on").empty());
    EXPECT_FALSE(console.faderObject(2)->getValue<bool>("on"));
}

INSTANTIATE_TEST_SUITE_P(Logins, DhdClientLoginWait,
                         testing::Values(LoginCase{"accepted", "s3cret", false, true},
                                         LoginCase{"refused", "wrong", false, false},
                                         LoginCase{"answered_after_the_window", "s3cret", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });
