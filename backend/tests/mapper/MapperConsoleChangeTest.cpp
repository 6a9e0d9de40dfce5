#include "MapperFixture.h"

#include <atomic>

namespace {

using namespace std::chrono_literals;

// Faders steady on both consoles under the default threshold (-60 dB): on air above it,
// off below it. The same index differs between the two, so on-states remembered from one
// console would read as switches made on the other.
const std::vector<std::pair<int, std::string>> kConsoleA = {
    {1, R"({"label":"Mic 1","fader":-70,"on":false,"mute":false})"},
    {2, R"({"label":"Mic 2","fader":-5,"on":true,"mute":false})"},
    {3, R"({"label":"Host","fader":-10,"on":true})"},
};
const std::vector<std::pair<int, std::string>> kConsoleB = {
    {1, R"({"label":"Guest","fader":-10,"on":true})"},
    {2, R"({"label":"Phone","fader":-80,"on":false})"},
    {3, R"({"label":"Host","fader":-10,"on":true})"},
};

// Fader select on core "fs" while its console changes under it. The DHD clients run on
// the test's clock, so an outage lasts exactly as long as the test says.
class MapperConsoleChangeTest : public MapperFixture {
protected:
    void SetUp() override {
        MapperFixture::SetUp();
        consoles = &clocked;
        load(console, kConsoleA);
        load(second, kConsoleB);
    }
    void TearDown() override {
        mapper.reset();
        clocked.stopAll();
        MapperFixture::TearDown();
    }

    static void load(FakeDhdConsole& on, const std::vector<std::pair<int, std::string>>& faders) {
        on.clearFaders();
        for (const auto& [index, json] : faders) on.setFaderObject(index, json);
    }
    void selectingCore(FakeDhdConsole& on) {
        dhdCore("fs", on);
        ASSERT_TRUE(settings->setCoreFaderSel("fs", true));
    }
    // The core's client, once it holds a list from a live session.
    DhdClient::Picture livePicture() {
        DhdClient::Picture picture;
        EXPECT_TRUE(waitFor([&] {
            auto client = clocked.get("fs").client;
            if (client) picture = client->picture();
            return picture.session != 0 && !picture.faders.empty();
        }));
        return picture;
    }
    // The "set" requests for on-states and levels a console received.
    static std::vector<std::string> moves(FakeDhdConsole& on, int connection = 0) {
        std::vector<std::string> out;
        for (const auto& r : on.requests(connection)) {
            const std::string path = r->optValue<std::string>("path", "");
            if (r->optValue<std::string>("method", "") != "set") continue;
            if (path.ends_with("/on") || path.ends_with("/fader") || path.ends_with("/mute"))
                out.push_back(path + "=" + r->get("payload").toString());
        }
        return out;
    }
    // Every command queued so far has reached this console: a marker sent last arrived.
    void settle(FakeDhdConsole& on) {
        const auto before = setsOf(on, 3, "sel").size();
        mapper->_coreSend("fs", {3, ConsoleControl::Sel}, true);
        ASSERT_TRUE(waitFor([&] { return setsOf(on, 3, "sel").size() > before; }));
    }
    // The client has left its session and sits in its reconnect wait, the only wait on the clock.
    bool waitingToReconnect() {
        return waitFor([&] {
            auto client = clocked.get("fs").client;
            return client && client->picture().session == 0 && clock.waiting() == 1;
        });
    }
    // The reconnect wait runs out.
    bool reconnectAttempt() { return waitingToReconnect() && clock.advanceToEarliestDeadline(); }

    FakeDhdConsole second;
    DhdManager clocked{clock};
};

struct Replacement {
    const char* name;
    bool byWebLayer;  // the web layer makes the new client; else the save of the record does
};

class MapperConsoleReplacedTest : public MapperConsoleChangeTest,
                                  public testing::WithParamInterface<Replacement> {};

}  // namespace

TEST_P(MapperConsoleReplacedTest, ANewConsoleIsSeenForTheFirstTimeAndNothingMoves) {
    selectingCore(console);
    make();
    tick(3);  // the rule knows console A's faders
    settle(console);
    ASSERT_TRUE(moves(console).empty()) << "steady faders on console A";
    const auto before = livePicture().session;

    CoreRecord core = *settings->list().begin();
    core.host = second.hostPort();
    ASSERT_TRUE(settings->upsert(core));
    if (GetParam().byWebLayer)
        clocked.getOrCreate("fs", core.host, core.token);
    else
        followStoredCore(*settings, &clocked, &ember, "fs");
    ASSERT_TRUE(waitFor([&] {
        tick();
        const auto client = clocked.get("fs").client;
        return client && client->picture().session != 0 && client->picture().session != before;
    })) << "the core's client follows the new host";
    tick(5);
    settle(second);
    EXPECT_TRUE(moves(second).empty()) << "nothing moved on console B";
    EXPECT_TRUE(moves(console).empty()) << "nothing moved on console A";

    // The rule works on the new console from there on.
    second.pushUpdate(1, R"({"fader":-65})");
    ASSERT_TRUE(waitFader("fs", 1, [](const DhdFader& f) { return f.fader == -65; }));
    tick();
    settle(second);
    EXPECT_EQ(moves(second), (std::vector<std::string>{"/audio/mixers/0/faders/1/on=false"}));
}

INSTANTIATE_TEST_SUITE_P(, MapperConsoleReplacedTest,
                         testing::Values(Replacement{"host_changed_in_the_record", false},
                                         Replacement{"client_replaced_by_the_web_layer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MapperConsoleChangeTest, AfterAnOutageOnlyWhatAUserDidSinceReachesTheConsole) {
    selectingCore(console);
    auto driver = surface("iCON P1-M");
    assign("fs", 1, "iCON P1-M", 0);
    assign("fs", 2, "iCON P1-M", 1);
    make();
    attach();
    tick(3);
    settle(console);
    ASSERT_TRUE(moves(console).empty());

    console.setRefuseHandshake(true);
    console.dropConnection();
    ASSERT_TRUE(waitingToReconnect());
    // Pressed while the console is just gone: SELECT on strip 0 cannot reach it.
    press("iCON P1-M", 24);
    EXPECT_FALSE(faders("fs").at(0).on) << "a dropped command leaves the cache alone";
    tick();
    ASSERT_TRUE(reconnectAttempt());
    ASSERT_TRUE(waitFor([&] { return clocked.get("fs").client->picture().away; })) << "one attempt failed";
    tick(2);
    // Pressed and moved while the console is away.
    press("iCON P1-M", 24);
    press("iCON P1-M", 17);  // MUTE, strip 1
    touch("iCON P1-M", 0, true);
    moveFader("iCON P1-M", 0, 12000);
    touch("iCON P1-M", 0, false);
    tick(3);
    const auto kept = faders("fs");
    EXPECT_FALSE(kept.at(0).on);
    EXPECT_EQ(kept.at(0).fader, -70);
    EXPECT_FALSE(kept.at(1).mute);

    // Meanwhile at the console, "Host" was taken off air and pulled down: a steady state
    // the returning console shows for the first time.
    console.setFaderObject(3, R"({"label":"Host","fader":-80,"on":false})");
    console.setRefuseHandshake(false);
    ASSERT_TRUE(reconnectAttempt());
    livePicture();
    tick(5);
    settle(console);
    EXPECT_TRUE(moves(console).empty()) << "nothing is sent on reconnect";

    // What a user does after it goes out, and only that.
    press("iCON P1-M", 24);
    settle(console);
    EXPECT_EQ(moves(console), (std::vector<std::string>{"/audio/mixers/0/faders/1/on=true"}));
}

TEST_F(MapperConsoleChangeTest, AConsoleGonePastOneReconnectAttemptLeavesItsStripsBlankUntilItAnswers) {
    dhdCore("fs", console);
    auto driver = surface("iCON P1-M");
    assign("fs", 2, "iCON P1-M", 0);  // "Mic 2", on air at -5 dB
    make();
    attach();
    tick();
    auto shown = driver->snapshot();
    ASSERT_EQ(cell(shown.lcdLine1, 0), "Mic 2  ");
    ASSERT_GT(shown.faders[0], 0);
    ASSERT_TRUE(shown.leds[24]);

    console.setRefuseHandshake(true);
    console.dropConnection();
    ASSERT_TRUE(waitingToReconnect());
    tick(3);
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic 2  ") << "a short break is not an outage";

    ASSERT_TRUE(reconnectAttempt());
    ASSERT_TRUE(waitFor([&] { return clocked.get("fs").client->picture().away; }));
    tick();
    shown = driver->snapshot();
    EXPECT_EQ(cell(shown.lcdLine1, 0), "       ");
    EXPECT_EQ(shown.faders[0], 0);
    EXPECT_FALSE(shown.leds[24]);
    EXPECT_EQ(shown.meters[0], 0);

    sent("iCON P1-M");
    press("iCON P1-M", 24);  // SELECT
    press("iCON P1-M", 16);  // MUTE
    touch("iCON P1-M", 0, true);
    moveFader("iCON P1-M", 0, 9000);
    touch("iCON P1-M", 0, false);
    tick(3);
    EXPECT_EQ(count(sent("iCON P1-M"), [](const Bytes& m) { return isLed(m, 24) || isLed(m, 16); }), 0)
        << "a press on a gone console lights nothing";
    EXPECT_FALSE(driver->snapshot().leds[24]);
    EXPECT_EQ(strip("iCON P1-M", 0).lastMcu, BackendMapper::kNoPosition) << "the fader move was not taken";

    console.setRefuseHandshake(false);
    ASSERT_TRUE(reconnectAttempt());
    livePicture();
    tick();
    shown = driver->snapshot();
    EXPECT_EQ(cell(shown.lcdLine1, 0), "Mic 2  ") << "back whole";
    EXPECT_EQ(shown.faders[0], BackendMapper::_dbToMcu(-5, BackendMapper::kFader100mm));
    EXPECT_TRUE(shown.leds[24]);
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/2/on").empty());
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/2/mute").empty());
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/2/fader").empty());
}

// A console that streams updates but answers no ping takes no surface move: through
// 10,000 moves its client's queue stays within its bound, the moves it gave way for are
// counted as dropped, none reaches the console, and once the ping goes unanswered the
// session ends and the core's state says why.
TEST_F(MapperConsoleChangeTest, AConsoleAnsweringNoPingTakesNoMoveAndHoldsNoQueue) {
    const std::string desk = "iCON P1-M";
    dhdCore("fs", console);
    surface(desk);
    assign("fs", 1, desk, 0);
    make();
    attach();
    const auto session = livePicture().session;
    const auto client = clocked.get("fs").client;
    const auto droppedBefore = client->commandsDropped();

    console.setSilent(true);
    std::atomic<bool> streaming{true};
    std::thread updates([&] {
        for (int i = 0; streaming; ++i) {
            console.pushUpdate(2, R"({"fader":)" + std::to_string(-(i % 60)) + "}");
            std::this_thread::sleep_for(20ms);
        }
    });
    touch(desk, 0, true);
    constexpr std::uint64_t kMoves = 10'000;
    for (std::uint64_t n = 0; n < kMoves; ++n) moveFader(desk, 0, n % 2 ? 8192 : 12288);
    // The test's clock stands still: no command's window runs out; each move replaces the
    // one before it, so one waits.
    EXPECT_TRUE(waitFor([&] { return client->commandsDropped() - droppedBefore >= kMoves - 1; }))
        << client->commandsDropped() - droppedBefore;
    EXPECT_EQ(client->picture().session, session) << "still in its session";
    EXPECT_EQ(client->commandsDropped() - droppedBefore, kMoves - 1);
    EXPECT_TRUE(setsOf(console, 1, "fader").empty());

    // The ping the commands asked for goes unanswered past its deadline.
    clock.advance(std::chrono::microseconds(DhdClient::kAnswerWithinUs));
    EXPECT_TRUE(waitFor([&] { return client->picture().session == 0; }));
    EXPECT_EQ(client->cause(), "no answer");
    EXPECT_EQ(client->commandsDropped() - droppedBefore, kMoves) << "the ones waiting went with the session";
    EXPECT_TRUE(waitFor([&] {
        const std::string state = clocked.lastSnapshot("fs").first;
        return state.find(R"("connected":false)") != std::string::npos &&
               state.find(R"("cause":"no answer")") != std::string::npos;
    })) << clocked.lastSnapshot("fs").first;
    streaming = false;
    updates.join();
    EXPECT_TRUE(setsOf(console, 1, "fader").empty()) << "nothing of that session reached the console";
}
