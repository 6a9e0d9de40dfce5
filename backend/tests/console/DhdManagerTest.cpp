/*
 * Tests DhdManager, which keeps one client and one bus per core name, replaces that entry when the
 * host or token changes, and publishes state, faders and meters lines as JSON on the entry's bus.
 * The static serializers are checked directly against expected strings. The fixture drives a
 * FakeDhdConsole and a ManualClock, so reconnect waits and the meters throttle move only when the
 * test advances the clock. BusLines subscribes to a bus and reads its lines in order. A label
 * change pushed through the console ends each read, which shows exactly which lines one update
 * produced.
 */
#include "console/DhdManager.h"

#include "support/BusLines.h"
#include "support/FakeDhdConsole.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

TEST(DhdManager, SameHostAndTokenKeepEntryOtherwiseReplace) {
    DhdManager manager;
    const auto first = manager.getOrCreate("core1", "127.0.0.1:1", "t");
    ASSERT_TRUE(first.client);
    ASSERT_TRUE(first.bus);
    // The same core, host and token return the very same client and bus pointers, so nothing is
    // restarted.
    const auto again = manager.getOrCreate("core1", "127.0.0.1:1", "t");
    EXPECT_EQ(again.client, first.client);
    EXPECT_EQ(again.bus, first.bus);
    // A changed token alone is enough to build a new client and a new bus for the core.
    const auto retoken = manager.getOrCreate("core1", "127.0.0.1:1", "other");
    EXPECT_NE(retoken.client, first.client);
    EXPECT_NE(retoken.bus, first.bus);
    // A different core name gets its own client even with the host and token of core1's current
    // entry.
    const auto other = manager.getOrCreate("core2", "127.0.0.1:1", "other");
    EXPECT_NE(other.client, retoken.client);
}

namespace {

// Neither value can be written as a JSON number, so the serializer tests feed them in to check
// what replaces them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fake console's three faders as a faders line.
const std::string kFader1 =
    R"({"colour":[255,0,0],"fader":-10,"id":1,"label":"Mic 1","mute":false,"offair":false,"on":true,"panbal":0,)"
    R"("pfl1":false,"pfl2":false,"record":false,"sel":false,"solo":false})";
const std::string kFader2 =
    R"({"colour":[0,0,0],"fader":-20.5,"id":2,"label":"Mic 2","mute":false,"offair":false,"on":false,"panbal":-3,)"
    R"("pfl1":false,"pfl2":false,"record":false,"sel":false,"solo":false})";
const std::string kFader10 =
    R"({"colour":[0,0,0],"fader":0,"id":10,"label":"CD 1","mute":false,"offair":false,"on":false,"panbal":0,)"
    R"("pfl1":false,"pfl2":false,"record":true,"sel":false,"solo":false})";
// The three faders in id order with "type" last, matching the sorted-key output of the manager.
const std::string kConsoleFaders =
    R"({"faders":[)" + kFader1 + "," + kFader2 + "," + kFader10 + R"(],"type":"faders"})";
// Faders 1 and 2 sit at the -160 floor and fader 10 carries real levels; this is the meters line
// of a fresh session.
const std::string kConsoleMeters =
    R"({"meters":[{"id":1,"input":[-160,-160]},{"id":2,"input":[-160,-160]},{"id":10,"input":[-12.5,-14]}],)"
    R"("type":"meters"})";

// Builds an expected state line with keys in sorted order: connected, deviceMode, error, scanning,
// then the optional serial, then type.
std::string stateLine(bool connected, bool scanning, const std::string& error, const std::string& serial = "",
                      const std::string& mode = "dhd") {
    std::string line = std::string("{\"connected\":") + (connected ? "true" : "false") + ",\"deviceMode\":\"" + mode +
                       "\",\"error\":\"" + error + "\",\"scanning\":" + (scanning ? "true" : "false");
    // An empty serial writes no serial key at all, not an empty one.
    if (!serial.empty()) line += ",\"serial\":\"" + serial + "\"";
    return line + ",\"type\":\"state\"}";
}

// The state line a settled session ends on: connected, not scanning, no error, with serial
// DHD-4711.
const std::string kLiveWithSerial = stateLine(true, false, "", "DHD-4711");

}  // namespace

TEST(DhdManagerLines, StateLineKeysAndSerial) {
    // The sixth argument is the cause and the seventh a pair of unreadable-message count and last
    // reason; both are left out when empty.
    EXPECT_EQ(DhdManager::_serializeState(false, true, "connecting", "", "dhd"), stateLine(false, true, "connecting"));
    // The cause is a key of its own beside the unchanged status word.
    EXPECT_EQ(DhdManager::_serializeState(false, false, "reconnecting", "", "dhd", "connection refused"),
              R"({"cause":"connection refused","connected":false,"deviceMode":"dhd","error":"reconnecting",)"
              R"("scanning":false,"type":"state"})");
    // Messages that could not be read: counted beside a live state, with why the last could not.
    EXPECT_EQ(DhdManager::_serializeState(true, false, "", "", "dhd", "", {3, "not JSON"}),
              R"({"connected":true,"deviceMode":"dhd","error":"","scanning":false,"type":"state",)"
              R"("unreadable":3,"unreadableCause":"not JSON"})");
    // "serial" sorts between "scanning" and "type", so it lands there in the line.
    EXPECT_EQ(DhdManager::_serializeState(true, false, "", "AE-1", "aedit"),
              R"({"connected":true,"deviceMode":"aedit","error":"","scanning":false,"serial":"AE-1","type":"state"})");
    // Status texts come from the network: quotes and control characters stay valid JSON.
    EXPECT_EQ(DhdManager::_serializeState(false, false, "bad \"x\"\n\x01", "", "dhd"),
              stateLine(false, false, R"(bad \"x\"\n\u0001)"));
}

// In the faders line a NaN level and an infinite pan become null, and the tab in the label is
// escaped; in the meters line every non-finite value, positive infinity included, becomes the -160
// floor while -6.5 is kept.
TEST(DhdManagerLines, FadersAndMetersLinesStayValidJsonForUnusableNumbers) {
    DhdFader f;
    f.index = 7;
    f.label = "Tab\there";
    f.fader = kNaN;
    f.pan = -kInf;
    f.r = 1;
    f.g = 2;
    f.b = 3;
    f.meters = {kInf, -6.5, kNaN};
    DhdFader none;
    none.index = 8;
    none.fader = 1e300;  // absurd but finite: written as the number it is
    // With no meters the record still gets an entry in the meters line, with an empty input array.
    none.meters.clear();
    EXPECT_EQ(DhdManager::_serializeFaders({f, none}),
              R"({"faders":[{"colour":[1,2,3],"fader":null,"id":7,"label":"Tab\there","mute":false,"offair":false,)"
              R"("on":false,"panbal":null,"pfl1":false,"pfl2":false,"record":false,"sel":false,"solo":false},)"
              R"({"colour":[0,0,0],"fader":1e+300,"id":8,"label":"","mute":false,"offair":false,"on":false,)"
              R"("panbal":0,"pfl1":false,"pfl2":false,"record":false,"sel":false,"solo":false}],"type":"faders"})");
    EXPECT_EQ(DhdManager::_serializeMeters({f, none}),
              R"({"meters":[{"id":7,"input":[-160,-6.5,-160]},{"id":8,"input":[]}],"type":"meters"})");
}

// An unknown core yields an empty entry, an empty snapshot pair and the default mode "dhd", and
// remove on it must not throw.
TEST(DhdManager, UnknownCoreHasNothing) {
    DhdManager manager;
    EXPECT_FALSE(manager.get("nope").client);
    EXPECT_FALSE(manager.get("nope").bus);
    EXPECT_EQ(manager.lastSnapshot("nope"), (std::pair<std::string, std::string>{}));
    EXPECT_EQ(manager.deviceMode("nope"), "dhd");
    manager.remove("nope");
}

namespace {

// The clients' reconnect wait lasts until the test moves the clock past it; the meters
// throttle reads the same clock.
class DhdManagerFixture : public testing::Test {
protected:
    // Stops every client before the members are destroyed, so no client outlives the console or
    // clock it talks to.
    void TearDown() override { manager.stopAll(); }

    // Connected, fader list and serial published: the session has settled.
    bool settled(const std::string& core = "core1") {
        // The serial key appears only in the final state line of a session, so seeing it together
        // with a non-empty faders snapshot means the startup sequence is over.
        return waitUntil([&] {
            auto [state, faders] = manager.lastSnapshot(core);
            return state.find("\"serial\"") != std::string::npos && !faders.empty();
        });
    }

    // Pushes a label change and returns the lines published up to its faders line.
    std::vector<std::string> linesUpToMarker(BusLines& lines, int n) {
        const std::string label = "marker " + std::to_string(n);
        // Fader 2 gets a new label, which always changes the fader list and so always yields a
        // faders line containing the marker.
        console.pushUpdate(2, R"({"label":")" + label + "\"}");
        // Collects every line up to and including the first one that contains the marker text.
        auto got = lines.upTo(label);
        // The listener holds the manager lock until its update is through, the meters clock read included.
        manager.lastSnapshot("core1");
        return got;
    }

    FakeDhdConsole console;
    ManualClock clock;
    // Declared after console and clock so both exist when the manager is built with the clock, and
    // the manager is destroyed before them.
    DhdManager manager{clock};
};

}  // namespace

TEST_F(DhdManagerFixture, ASessionPublishesStateFadersAndMetersLinesAndKeepsTheLatest) {
    // The client waits to reconnect (nothing else of it waits on the clock before a session)
    // until the clock moves, so the subscription sees a session from its start.
    console.setRefuseHandshake(true);
    auto entry = manager.getOrCreate("core1", console.hostPort(), "");
    // A waiter on the clock means the client is now parked in that wait, so nothing of the next
    // attempt has been published yet.
    ASSERT_TRUE(waitUntil([&] { return clock.waiting() > 0; }));
    // Subscribing here, before the clock moves, lets the test see the retried session from its
    // first line.
    BusLines lines(entry.bus);
    console.setRefuseHandshake(false);
    // Releases the reconnect wait; it returns false if nothing was waiting.
    ASSERT_TRUE(clock.advanceToEarliestDeadline());

    // The retry still names why the attempt before it failed; the cause goes once the
    // console proved itself alive, and only then is it connected.
    const std::string refused =
        R"({"cause":"WebSocket Exception: Cannot upgrade to WebSocket connection: Service Unavailable",)";
    // substr(1) drops the opening brace so the cause key, which sorts first, can be put in front;
    // the cause stays on both scanning lines and is gone once connected.
    const std::vector<std::string> expected = {refused + stateLine(false, true, "connecting").substr(1),
                                               refused + stateLine(false, true, "").substr(1),
                                               stateLine(true, false, ""),
                                               kConsoleFaders,
                                               kConsoleMeters,
                                               kLiveWithSerial};
    std::vector<std::string> got;
    // Reads until the expected count is reached or next() returns nothing, so a short sequence
    // fails the comparison instead of hanging.
    while (got.size() < expected.size()) {
        auto line = lines.next();
        if (!line) break;
        got.push_back(*line);
    }
    EXPECT_EQ(got, expected);
    // The snapshot keeps only the latest state line and the latest faders line.
    EXPECT_EQ(manager.lastSnapshot("core1"), std::make_pair(kLiveWithSerial, kConsoleFaders));
    EXPECT_EQ(manager.deviceMode("core1"), "dhd");
}

// The cases run in order and share clock time. Meters at 60 ms publish; 49 ms later is too soon; 1
// ms more makes 50 ms since the last meters line, which is enough. A changed level always gives a
// faders line, and repeating the same level or flags that did not change gives nothing.
TEST_F(DhdManagerFixture, FadersLinesOnlyForChangesAndMetersAtMostEvery50ms) {
    auto entry = manager.getOrCreate("core1", console.hostPort(), "");
    ASSERT_TRUE(settled());
    BusLines lines(entry.bus);

    struct Case {
        const char* what;
        int fader;
        const char* fields;
        std::int64_t advanceNs;
        std::vector<std::string> types;  // lines before the marker's faders line
    };
    const std::vector<Case> cases = {
        {"meters only, 60 ms on", 1, R"({"meter":{"_input":[-3,-4.5]}})", 60'000'000, {"meters"}},
        {"meters only, 49 ms on", 1, R"({"meter":{"_input":[-1,-2]}})", 49'000'000, {}},
        {"a capability flag only", 2, R"({"pfl1":false,"record":false})", 0, {}},
        {"meters again, 50 ms after the last line", 10, R"({"meter":{"_input":[-9]}})", 1'000'000, {"meters"}},
        {"a level", 1, R"({"fader":-7.25})", 0, {"faders"}},
        {"a level and 50 ms", 1, R"({"fader":-7})", 50'000'000, {"faders", "meters"}},
        {"the same level again", 1, R"({"fader":-7})", 0, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // advanceNs is turned into the clock's microsecond unit before advancing, so 60'000'000 ns
        // moves it 60 ms.
        clock.advance(std::chrono::duration_cast<Clock::Micros>(std::chrono::nanoseconds(c.advanceNs)));
        console.pushUpdate(c.fader, c.fields);
        auto got = linesUpToMarker(lines, ++n);
        ASSERT_FALSE(got.empty()) << c.what;
        EXPECT_NE(got.back().find("marker " + std::to_string(n)), std::string::npos) << c.what;
        got.pop_back();
        std::vector<std::string> types;
        // Takes the six characters after the last "type":" key; "faders" and "meters" are both six
        // letters long.
        for (const auto& line : got) types.push_back(line.substr(line.rfind("\"type\":\"") + 8, 6));
        EXPECT_EQ(types, c.types) << c.what;
    }
    // The faders snapshot reflects the last level sent to fader 1.
    EXPECT_NE(manager.lastSnapshot("core1").second.find(R"("fader":-7,"id":1)"), std::string::npos);
}

// Exactly 50 ms of clock time after settling is enough for a meters line; only fader 1's levels
// change while faders 2 and 10 keep theirs.
TEST_F(DhdManagerFixture, MetersLineCarriesTheNewLevels) {
    auto entry = manager.getOrCreate("core1", console.hostPort(), "");
    ASSERT_TRUE(settled());
    BusLines lines(entry.bus);
    clock.advance(std::chrono::milliseconds(50));
    console.pushUpdate(1, R"({"meter":{"_input":[-3,-4.5]}})");
    EXPECT_EQ(lines.next(),
              R"({"meters":[{"id":1,"input":[-3,-4.5]},{"id":2,"input":[-160,-160]},{"id":10,"input":[-12.5,-14]}],)"
              R"("type":"meters"})");
}

namespace {

struct SerialCase {
    const char* serial;
    const char* mode;
};

// Runs the fixture once per serial, each time with a fresh console and manager.
class DhdDeviceMode : public DhdManagerFixture, public testing::WithParamInterface<SerialCase> {};

}  // namespace

TEST_P(DhdDeviceMode, FollowsTheSerialPrefix) {
    const auto& c = GetParam();
    console.setSerial(c.serial);
    manager.getOrCreate("core1", console.hostPort(), "");
    // An empty serial gives a state line without the serial key, as stateLine builds it.
    const std::string expected = stateLine(true, false, "", c.serial, c.mode);
    ASSERT_TRUE(waitUntil([&] {
        auto [state, faders] = manager.lastSnapshot("core1");
        return state == expected && !faders.empty();
    })) << manager.lastSnapshot("core1").first;
    EXPECT_EQ(manager.deviceMode("core1"), c.mode);
}

// Only a serial that starts with uppercase "AE" gives "aedit"; lowercase, the letters later in the
// serial, a single letter and an empty serial all give "dhd".
INSTANTIATE_TEST_SUITE_P(Table, DhdDeviceMode,
                         testing::Values(SerialCase{"AE0042", "aedit"}, SerialCase{"ae0042", "dhd"},
                                         SerialCase{"X-AE42", "dhd"}, SerialCase{"A", "dhd"}, SerialCase{"", "dhd"}));

TEST_F(DhdManagerFixture, TheCoreLinesGoOnWhateverHoldsTheMainListener) {
    auto entry = manager.getOrCreate("core1", console.hostPort(), "");
    ASSERT_TRUE(settled());
    BusLines lines(entry.bus);

    std::atomic<int> heard{0};
    // The listener gets every update, while the bus lines keep coming as before.
    const auto token =
        entry.client->setListener([&](const std::vector<DhdFader>&, bool, bool, const std::string&) { ++heard; });
    // One line per marker: only the marker's faders line, meaning the listener took nothing away
    // from the bus.
    EXPECT_EQ(linesUpToMarker(lines, 1).size(), 1u);
    EXPECT_TRUE(waitUntil([&] { return heard > 0; }));

    // Clearing with the token returned by setListener, and setting a null listener after it, both
    // leave the core lines flowing.
    entry.client->clearListenerIfMatch(token);
    EXPECT_EQ(linesUpToMarker(lines, 2).size(), 1u);
    entry.client->setListener(nullptr);
    EXPECT_EQ(linesUpToMarker(lines, 3).size(), 1u);
}

TEST_F(DhdManagerFixture, AnotherTokenReplacesTheClientAndSilencesTheOldBus) {
    auto first = manager.getOrCreate("core1", console.hostPort(), "t1");
    ASSERT_TRUE(settled());
    BusLines oldLines(first.bus);

    {
        // Captures only the "DhdManager" logger; reusing an unchanged entry must log nothing.
        LogCapture log("DhdManager");
        const auto same = manager.getOrCreate("core1", console.hostPort(), "t1");
        EXPECT_EQ(same.client, first.client);
        EXPECT_EQ(same.bus, first.bus);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
    }

    LogCapture log("DhdManager");
    auto second = manager.getOrCreate("core1", console.hostPort(), "t2");
    EXPECT_NE(second.client, first.client);
    EXPECT_NE(second.bus, first.bus);
    EXPECT_EQ(manager.get("core1").client, second.client);
    // A replacement logs at information level with the core name and host:port.
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "DhdClient replaced: core1 @ " + console.hostPort()))
        << log.dump();
    EXPECT_EQ(manager.deviceMode("core1"), "dhd");

    // The new client starts from nothing; its lines reach only the new bus.
    ASSERT_TRUE(settled());
    BusLines newLines(second.bus);
    // Discards what the old bus carried before the replacement, so anything left later is a leak
    // from the new client.
    oldLines.drain();
    EXPECT_EQ(linesUpToMarker(newLines, 1).size(), 1u);
    EXPECT_TRUE(oldLines.drain().empty());
    // The console accepted two connections in all: the first client's and the replacement's.
    EXPECT_EQ(console.connections(), 2);
    EXPECT_EQ(console.openConnection(), 2);
}

TEST_F(DhdManagerFixture, RemovedCoreKeepsHeldEntryButNothingReachesTheConsole) {
    LogCapture log("DhdManager");
    auto entry = manager.getOrCreate("core1", console.hostPort(), "");
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "DhdClient started: core1 @ " + console.hostPort()));
    ASSERT_TRUE(settled());
    BusLines lines(entry.bus);

    // remove drops the entry from the manager, but the entry held here stays valid.
    manager.remove("core1");
    EXPECT_FALSE(manager.get("core1").client);
    EXPECT_EQ(manager.lastSnapshot("core1"), (std::pair<std::string, std::string>{}));
    ASSERT_TRUE(console.waitFor([&] { return console.openConnection() == 0; }));
    // The console sees the close before the client's thread ends the session; a command in
    // between is taken into the cache and undone when dropped, which is not what this asks.
    ASSERT_TRUE(waitUntil([&] { return entry.client->picture().session == 0; }));

    // Commands to a client whose session has ended must not reach the console.
    entry.client->setFader(1, -3.0);
    entry.client->setOn(2, true);
    // The held client still answers, with what the console last said: nothing was sent.
    EXPECT_EQ(entry.client->snapshot().at(0).fader, -10.0);
    // Gives any stray request time to arrive before checking that none did.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/1/fader").empty());
    EXPECT_TRUE(lines.drain().empty());
}

namespace {

struct HostCase {
    const char* host;
};

class DhdNoHost : public DhdManagerFixture, public testing::WithParamInterface<HostCase> {};

}  // namespace

// Both "" and ":80" have no host name.
TEST_P(DhdNoHost, MakesNoClientAndDropsTheOldOne) {
    auto before = manager.getOrCreate("core1", console.hostPort(), "");
    ASSERT_TRUE(console.waitFor([&] { return console.openConnection() == 1; }));
    // The failed call throws and also drops core1's existing client, whose connection then closes.
    EXPECT_THROW(manager.getOrCreate("core1", GetParam().host, ""), std::invalid_argument);
    EXPECT_FALSE(manager.get("core1").client);
    EXPECT_TRUE(console.waitFor([&] { return console.openConnection() == 0; }));
    // A new core with an unusable host throws too and leaves no entry behind.
    EXPECT_THROW(manager.getOrCreate("core2", GetParam().host, "t"), std::invalid_argument);
    EXPECT_FALSE(manager.get("core2").client);
    // Only the first client ever connected to the console.
    EXPECT_EQ(console.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, DhdNoHost, testing::Values(HostCase{""}, HostCase{":80"}));

// Two consoles so each client's connection can be seen closing on its own.
TEST_F(DhdManagerFixture, StopAllStopsEveryClient) {
    FakeDhdConsole second;
    auto a = manager.getOrCreate("a", console.hostPort(), "");
    auto b = manager.getOrCreate("b", second.hostPort(), "");
    ASSERT_TRUE(console.waitFor([&] { return console.openConnection() == 1; }));
    ASSERT_TRUE(second.waitFor([&] { return second.openConnection() == 1; }));
    manager.stopAll();
    EXPECT_FALSE(manager.get("a").client);
    EXPECT_FALSE(manager.get("b").client);
    EXPECT_TRUE(console.waitFor([&] { return console.openConnection() == 0; }));
    EXPECT_TRUE(second.waitFor([&] { return second.openConnection() == 0; }));
}
