/*
 * Tests EmberManager, which keeps one EmberPlusClient and one bus per core name: first its static
 * serializers that turn session state and channel lists into JSON lines, then live sessions
 * against a local EmberTestProvider whose time is a ManualClock. The fixture gives the provider
 * two channels, builds the manager on the test clock and stops every client on teardown. Tests
 * read a core's bus through BusLines and compare with lastSnapshot, which holds the latest state
 * line and faders line. Expected lines are built by hand, so key order and escaping are checked
 * byte for byte.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

#include "console/EmberManager.h"
#include "console/EmberPlusClient.h"
#include "support/BusLines.h"
#include "support/EmberTestProvider.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "support/ManualClock.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kWait = kWaitDeadline;

// Keys come in alphabetical order, as the serializer writes them; the error text is pasted in
// verbatim, so a caller passes it already escaped.
std::string stateLine(bool connected, bool scanning, const std::string& error) {
    return std::string("{\"connected\":") + (connected ? "true" : "false") + ",\"error\":\"" + error +
           "\",\"scanning\":" + (scanning ? "true" : "false") + ",\"type\":\"state\"}";
}

// Two channels of the test provider with real faders, the second one's pfl as given.
std::string twoChannels(bool secondPfl) {
    return R"({"faders":[{"fader":-1.5,"id":0,"label":"Input 1","on":true,"pfl1":false,"pfl2":false},)"
           R"({"fader":-3,"id":1,"label":"Input 2","on":false,"pfl1":)" +
           std::string(secondPfl ? "true" : "false") + R"(,"pfl2":false}],"type":"faders"})";
}

// The state of a connected session that has finished scanning and has no error; settled() waits
// for it.
const std::string kSteady = stateLine(true, false, "");

}  // namespace

TEST(EmberManagerLines, StateAndFadersTexts) {
    EXPECT_EQ(EmberManager::_serializeState(false, true, "Connecting..."), stateLine(false, true, "Connecting..."));
    // A quote and a carriage return come out as the two-character escapes \" and \r.
    EXPECT_EQ(EmberManager::_serializeState(false, false, "say \"no\"\r"), stateLine(false, false, R"(say \"no\"\r)"));
    // A cause adds a "cause" key, which sorts before "connected".
    EXPECT_EQ(EmberManager::_serializeState(false, false, "Disconnected", "connection lost"),
              R"({"cause":"connection lost","connected":false,"error":"Disconnected","scanning":false,"type":"state"})");
    EmberChannelState a;
    a.index = 3;
    a.label = "Mic";
    a.fader = -12.5;
    a.on = true;
    a.pfl = true;
    a.faderPath = {1, 2, 3};
    a.onPath = {1, 2, 4};
    a.pflPath = {1, 2, 5};
    // Empty switch paths give hasOn and hasPfl false, a NaN fader gives null, and the offline and
    // unitUnknown keys appear only for b, so channel a's line carries just the basic keys.
    EmberChannelState b;  // without switches, offline, a fader of no unit the service can tell
    b.index = 4;
    b.fader = std::numeric_limits<double>::quiet_NaN();
    b.faderType = "unknown";
    b.online = false;
    EXPECT_EQ(EmberManager::_serializeFaders({a, b}),
              R"({"faders":[{"fader":-12.5,"id":3,"label":"Mic","on":true,"pfl1":true,"pfl2":false},)"
              R"({"fader":null,"hasOn":false,"hasPfl":false,"id":4,"label":"","offline":true,"on":false,"pfl1":false,)"
              R"("pfl2":false,"unitUnknown":true}],"type":"faders"})");
}

// An unknown core yields an empty entry and an empty snapshot pair, and removing it does nothing.
TEST(EmberManager, UnknownCoreHasNothing) {
    EmberManager manager;
    EXPECT_FALSE(manager.get("nope").client);
    EXPECT_FALSE(manager.get("nope").bus);
    EXPECT_EQ(manager.lastSnapshot("nope"), (std::pair<std::string, std::string>{}));
    manager.remove("nope");
}

namespace {

class EmberManagerFixture : public testing::Test {
protected:
    void SetUp() override { provider.addChannels(2, false); }
    void TearDown() override { manager.stopAll(); }

    std::string host() const { return "127.0.0.1:" + std::to_string(provider.port()); }

    // Discovered and published: the session has reached its steady state.
    bool settled(const std::string& core = "core1") {
        // Both halves of the snapshot must match at once, polled until kWait runs out.
        return waitUntil([&] { return manager.lastSnapshot(core) == std::make_pair(kSteady, twoChannels(false)); },
                         kWait);
    }

    // The retry wait ends when the test moves the clock past its deadline (or 5 real seconds later).
    ManualClock clock{ManualClock::Flow::FollowsRealTime};
    EmberTestProvider provider;
    EmberManager manager{clock};
};

}  // namespace

TEST_F(EmberManagerFixture, ASessionPublishesStateAndFadersLinesAndKeepsTheLatest) {
    // A first session fails discovery and parks in the retry wait, so the subscription
    // sees the next session from its start.
    provider.setSilent(true);
    // The provider is silent, so this session's discovery request goes unanswered.
    auto entry = manager.getOrCreate("core1", host());
    // Only the retry wait waits on the clock.
    ASSERT_TRUE(waitUntil(
        [&] {
            // Advancing 1 s per poll lets the request time out; the first clock waiter is then the
            // retry wait.
            if (clock.waiting() > 0) return true;
            clock.advance(1s);  // lets the unanswered request time out
            return false;
        },
        kWait));
    // The provider took the connection and never answered: it timed out.
    const std::string timedOut = R"({"cause":"timed out",)";
    // substr(1) drops the opening brace of the state line, so the "cause" prefix joins it as one
    // object.
    EXPECT_EQ(manager.lastSnapshot("core1").first, timedOut + stateLine(false, false, "Discovery failed").substr(1));
    // Subscribing only now, while the client sits in the retry wait, makes "Connecting..." the
    // first line read.
    BusLines lines(entry.bus);
    provider.setSilent(false);
    // Ends the 5 s retry wait at once instead of in real time.
    ASSERT_TRUE(clock.advanceToEarliestDeadline());

    // The retry still names why the attempt before it failed; the cause goes once the
    // provider proved itself alive, and only then is it connected.
    const std::vector<std::string> expected = {timedOut + stateLine(false, true, "Connecting...").substr(1),
                                               timedOut + stateLine(false, true, "Scanning...").substr(1), kSteady,
                                               twoChannels(false)};
    std::vector<std::string> got;
    // A read that times out stops the loop, so a missing line shows up as a shorter vector in the
    // comparison below.
    while (got.size() < expected.size()) {
        auto line = lines.next(kWait);
        if (!line) break;
        got.push_back(*line);
    }
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(settled());

    // A value the provider reports becomes a faders line; pfl2 stays false.
    provider.setValue({1, 2, 4}, EmberTestProvider::boolean(true));
    EXPECT_EQ(lines.next(kWait), twoChannels(true));
    EXPECT_EQ(manager.lastSnapshot("core1"), std::make_pair(kSteady, twoChannels(true)));
}

// A channel the provider marks offline, and back, changes no value, yet each is a faders line.
TEST_F(EmberManagerFixture, AChannelMarkedOfflineAndBackIsAFadersLineEachTime) {
    auto entry = manager.getOrCreate("core1", host());
    ASSERT_TRUE(settled());
    BusLines lines(entry.bus);
    std::string offline = twoChannels(false);
    // Only the second channel has "on":false, and "offline" sorts just before "on", so the key
    // lands where the serializer would put it.
    offline.insert(offline.find(R"("on":false)"), R"("offline":true,)");
    provider.setOnline({1, 2, 2}, false);
    EXPECT_EQ(lines.next(kWait), offline);
    provider.setOnline({1, 2, 2}, true);
    EXPECT_EQ(lines.next(kWait), twoChannels(false));
}

TEST_F(EmberManagerFixture, TheCoreLinesGoOnWhileABridgeTakesAndEmptiesTheMainSlot) {
    auto entry = manager.getOrCreate("core1", host());
    ASSERT_TRUE(settled());
    BusLines lines(entry.bus);

    std::atomic<int> bridgeCalls{0};
    // The bridge takes the client's main listener slot; the bus lines must keep coming both while
    // it is set and after its token clears it.
    const auto token = entry.client->setListener(
        [&](const std::vector<EmberChannelState>&, bool, bool, const std::string&) { ++bridgeCalls; });
    provider.setValue({1, 2, 4}, EmberTestProvider::boolean(true));
    EXPECT_EQ(lines.next(kWait), twoChannels(true));
    EXPECT_TRUE(waitUntil([&] { return bridgeCalls > 0; }));

    entry.client->clearListenerIfMatch(token);
    provider.setValue({1, 2, 4}, EmberTestProvider::boolean(false));
    EXPECT_EQ(lines.next(kWait), twoChannels(false));
    EXPECT_EQ(manager.lastSnapshot("core1").second, twoChannels(false));
}

TEST_F(EmberManagerFixture, AnotherHostTextReplacesTheClientAndSilencesTheOldBus) {
    auto first = manager.getOrCreate("core1", host());
    ASSERT_TRUE(settled());
    BusLines oldLines(first.bus);
    {
        LogCapture log("EmberManager");
        // The same host text returns the same client and bus and logs nothing.
        const auto same = manager.getOrCreate("core1", host());
        EXPECT_EQ(same.client, first.client);
        EXPECT_EQ(same.bus, first.bus);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }

    // Another text for the same provider still counts as another host.
    const std::string other = "127.0.0.1:0" + std::to_string(provider.port());
    LogCapture log("EmberManager");
    auto second = manager.getOrCreate("core1", other);
    EXPECT_NE(second.client, first.client);
    EXPECT_NE(second.bus, first.bus);
    EXPECT_EQ(second.client->hostText(), other);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "EmberPlusClient replaced: core1 @ " + other))
        << log.dump();

    ASSERT_TRUE(settled());
    BusLines newLines(second.bus);
    // Empties the old bus of anything it got before the replacement, so the check below sees only
    // later lines.
    oldLines.drain();
    provider.setValue({1, 2, 4}, EmberTestProvider::boolean(true));
    EXPECT_EQ(newLines.next(kWait), twoChannels(true));
    EXPECT_TRUE(oldLines.drain().empty());
}

TEST_F(EmberManagerFixture, RemovedCoreKeepsHeldEntryButNothingReachesTheProvider) {
    LogCapture log("EmberManager");
    auto entry = manager.getOrCreate("core1", host());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "EmberPlusClient started: core1 @ " + host()));
    ASSERT_TRUE(settled());
    BusLines lines(entry.bus);

    // The entry held by the test outlives removal, but its client must no longer reach the
    // provider.
    manager.remove("core1");
    EXPECT_FALSE(manager.get("core1").client);
    EXPECT_EQ(manager.lastSnapshot("core1"), (std::pair<std::string, std::string>{}));
    entry.client->setFader(0, -6.0);
    entry.client->setOn(1, true);
    // Gives any send time to arrive; 1.1.2 is channel 0's fader and 1.2.3 is channel 1's on
    // switch.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(provider.lastSet({1, 1, 2}));
    EXPECT_FALSE(provider.lastSet({1, 2, 3}));
    EXPECT_TRUE(lines.drain().empty());
}

namespace {

// Runs with host texts that parseHostText rejects: an empty one and one with nothing before the
// colon.
class EmberNoHost : public EmberManagerFixture, public testing::WithParamInterface<const char*> {};

}  // namespace

TEST_P(EmberNoHost, MakesNoClientAndDropsTheOldOne) {
    auto before = manager.getOrCreate("core1", host());
    ASSERT_TRUE(provider.waitUntil([&] { return provider.connections() == 1; }, kWait));
    // A rejected host throws and drops core1's running client; the count of one connection shows
    // no new connection was tried.
    EXPECT_THROW(manager.getOrCreate("core1", GetParam()), std::invalid_argument);
    EXPECT_FALSE(manager.get("core1").client);
    EXPECT_THROW(manager.getOrCreate("core2", GetParam()), std::invalid_argument);
    EXPECT_FALSE(manager.get("core2").client);
    EXPECT_EQ(provider.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, EmberNoHost, testing::Values("", ":9000"));

TEST_F(EmberManagerFixture, AClosedFaderAndABrokenLabelReachTheLinesAsMinus144AndValidUtf8) {
    auto entry = manager.getOrCreate("core1", host());
    ASSERT_TRUE(settled());
    BusLines lines(entry.bus);
    // A fader at minus infinity must be reported as -144.
    provider.setValue({1, 1, 2}, EmberTestProvider::real(-std::numeric_limits<double>::infinity()));
    // The label ends in a lone UTF-8 lead byte, which the line must carry as U+FFFD (bytes EF BF
    // BD).
    provider.setValue({1, 2, 1}, EmberTestProvider::text("Talk \xC3"));
    // The two changes may arrive in separate lines, so the last line up to the new label is the
    // one that holds both.
    const auto seen = lines.upTo("Talk");
    ASSERT_FALSE(seen.empty());
    const std::string& last = seen.back();
    EXPECT_NE(last.find(R"({"fader":-144,"id":0,)"), std::string::npos) << last;
    EXPECT_NE(last.find("\"label\":\"Talk \xEF\xBF\xBD\""), std::string::npos) << last;
}
