/*
 * Drives the mapping from the surface side and checks what reaches the console. MIDI injected on
 * the surface's input becomes "set" requests on the DHD fader keys, or parameter sets on the
 * Ember+ provider. Each test builds its surface with attached() or emberStrip() and acts through
 * touch, moveFader and press. It then reads the console's requests with sets(), or proves silence
 * with nothingElseSent(). The _coreSend tests skip the surface and call the mapping's send path
 * directly, covering which values are refused and which key each control lands on.
 */
#include "MapperFixture.h"

#include <cmath>


namespace {

// Serves as both the MIDI port name and the surface's name in the settings and matrix records.
const std::string kDesk = "iCON P1-M";

// Fader 1 ("Mic 1", on, with pfl1 and mute keys) on strip 0, fader 2 ("Mic 2", off,
// with a solo key) on strip 1, fader 10 ("CD 1", record) on strip 2.
class MapperInputTest : public MapperFixture {
protected:
    // dhdCore waits until the fake console's faders are in the client's cache, so every test
    // starts with known fader states.
    void SetUp() override {
        MapperFixture::SetUp();
        dhdCore("dhd1", console);
    }
    // Builds the surface at port 0 with faders 1, 2 and 10 on strips 0 to 2, then runs two ticks
    // so the strips are attached and drawn. motor false clears motorFader, giving pick-up instead
    // of touch; linear true clears fader100mm, choosing the linear law.
    std::shared_ptr<IconControl> attached(bool motor = true, bool linear = false) {
        if (!motor) {
            EXPECT_TRUE(settings->setSurfaceFlag(0, 0, "usb", kDesk, "motorFader", false));
        }
        if (linear) {
            EXPECT_TRUE(settings->setSurfaceFlag(0, 0, "usb", kDesk, "fader100mm", false));
        }
        auto driver = surface(kDesk);
        assign("dhd1", 1, kDesk, 0);
        assign("dhd1", 2, kDesk, 1);
        assign("dhd1", 10, kDesk, 2);
        make();
        attach();
        return driver;
    }
    // Waits for `n` sets of the key on fader `index`; returns their payloads.
    std::vector<std::string> sets(int index, const std::string& key, std::size_t n) {
        // The wait's result is not checked: on timeout the vector is just shorter, and the
        // caller's EXPECT_EQ shows what did arrive.
        waitFor([&] { return setsOf(console, index, key).size() >= n; });
        return setsOf(console, index, key);
    }
    // Nothing more arrives at the console: a marker set sent afterwards arrives alone.
    bool nothingElseSent(int index, const std::string& key, std::size_t had) {
        // Counting earlier markers first keeps a marker left by a previous call from satisfying
        // this wait.
        const std::size_t markers = setsOf(console, 2, "sel").size();
        mapper->_coreSend("dhd1", {2, ConsoleControl::Sel}, true);
        return waitFor([&] { return setsOf(console, 2, "sel").size() > markers; }) &&
               setsOf(console, index, key).size() == had;
    }
    // The 100 mm law position of a level, e.g. 0 dB gives 12287.
    static int pos(double db) { return BackendMapper::_dbToMcu(db, BackendMapper::kFader100mm); }
};

}  // namespace

// Untouched, a motor fader's reports are dropped. Touched, 8192 becomes -7 dB and 16383 the top,
// 10 dB, and the strip keeps the last position, its level and the test clock's time of the move.
TEST_F(MapperInputTest, AMotorFaderCountsOnlyWhileTouched) {
    attached();
    moveFader(kDesk, 0, 8192);
    EXPECT_TRUE(nothingElseSent(1, "fader", 0)) << "no touch, no move";

    touch(kDesk, 0, true);
    // Each move waits until the one before it is through: a newer value replaces one still waiting.
    moveFader(kDesk, 0, 8192);
    EXPECT_EQ(sets(1, "fader", 1), (std::vector<std::string>{"-7"}));
    moveFader(kDesk, 0, 16383);
    EXPECT_EQ(sets(1, "fader", 2), (std::vector<std::string>{"-7", "10"}));
    const auto s = strip(kDesk, 0);
    EXPECT_EQ(s.lastMcu, 16383);
    EXPECT_EQ(s.lastDb, 10.0);
    EXPECT_EQ(s.localMoveMs, nowMs());
}

TEST_F(MapperInputTest, TheEndsOfTheTravelSendTheirLevelsOnEitherLaw) {
    // On the linear law the ends send -144 and 0 dB, where the 100 mm law tops out at 10 dB.
    attached(true, true);
    touch(kDesk, 0, true);
    moveFader(kDesk, 0, 0);
    EXPECT_EQ(sets(1, "fader", 1), (std::vector<std::string>{"-144"})) << "linear law";
    moveFader(kDesk, 0, 16383);
    EXPECT_EQ(sets(1, "fader", 2), (std::vector<std::string>{"-144", "0"})) << "linear law";
}

TEST_F(MapperInputTest, AFaderWithoutMotorPicksUpNearOrAcrossTheConsoleLevel) {
    // Fader 1 is put at 0 dB first, so the strip without motor waits for the hand at 12287.
    ASSERT_TRUE(consoleSets(console, "dhd1", 1, R"({"fader":0})", [](const DhdFader& f) { return f.fader == 0; }));
    attached(false);
    ASSERT_EQ(strip(kDesk, 0).lastMcu, 12287);

    moveFader(kDesk, 0, 5000);  // first report, far away: ignored
    moveFader(kDesk, 0, 6000);  // still below: ignored
    EXPECT_TRUE(nothingElseSent(1, "fader", 0));
    EXPECT_EQ(strip(kDesk, 0).lastSurfacePos, 6000);
    moveFader(kDesk, 0, 14000);  // crossed the target
    EXPECT_EQ(sets(1, "fader", 1).size(), 1u);
    EXPECT_TRUE(strip(kDesk, 0).pickedUp);

    // Near the target picks up at once.
    ASSERT_TRUE(consoleSets(console, "dhd1", 2, R"({"fader":0})", [](const DhdFader& f) { return f.fader == 0; }));
    // After fader 2's change a tick moves strip 1's target to 12287 as well; 12300 is only 13
    // steps from it.
    later(1000);
    tick();
    ASSERT_EQ(strip(kDesk, 1).lastMcu, 12287);
    moveFader(kDesk, 1, 12300);
    EXPECT_EQ(sets(2, "fader", 1), (std::vector<std::string>{"0"}));
}

TEST_F(MapperInputTest, MasterFaderAndUnassignedStripsAreIgnored) {
    attached();
    // Strip 3 has nothing assigned and strip 8 is the master; for the master the touch goes to
    // strip 0, so its move is dropped even while a strip is touched.
    for (int strip : {3, 8}) {
        touch(kDesk, strip < 8 ? strip : 0, true);
        moveFader(kDesk, strip, 9000);
    }
    // Select of strip 5, which has no fader.
    press(kDesk, 24 + 5);
    EXPECT_TRUE(nothingElseSent(1, "fader", 0));
    EXPECT_TRUE(setsOf(console, 1, "on").empty());
}

TEST_F(MapperInputTest, SelectTogglesWhatItsLedShowsEvenTwiceBetweenTicks) {
    auto driver = attached();
    press(kDesk, 25);  // strip 1: fader 2 is off
    // The second press waits until the first is through: a newer value replaces one still waiting.
    EXPECT_EQ(sets(2, "on", 1), (std::vector<std::string>{"true"}));
    press(kDesk, 25);
    // Each press sends the opposite of what the select LED shows, so two presses before any tick
    // give true, then false.
    EXPECT_EQ(sets(2, "on", 2), (std::vector<std::string>{"true", "false"}));
    EXPECT_FALSE(driver->snapshot().leds[25]);
    press(kDesk, 24);  // strip 0: fader 1 is on
    EXPECT_EQ(sets(1, "on", 1), (std::vector<std::string>{"false"}));
    EXPECT_FALSE(driver->snapshot().leds[24]);
}

TEST_F(MapperInputTest, SoloTogglesPflOrSoloByWhatTheFaderHas) {
    // A solo press sends pfl1 if the fader offers it, else solo, else nothing; the LED lights only
    // when something was sent.
    auto driver = attached();
    press(kDesk, 8);  // fader 1 has pfl1
    EXPECT_EQ(sets(1, "pfl1", 1), (std::vector<std::string>{"true"}));
    EXPECT_TRUE(setsOf(console, 1, "solo").empty());
    EXPECT_TRUE(driver->snapshot().leds[8]);
    EXPECT_TRUE(strip(kDesk, 0).ledSolo);

    press(kDesk, 9);  // fader 2 has solo only
    EXPECT_EQ(sets(2, "solo", 1), (std::vector<std::string>{"true"}));
    EXPECT_TRUE(setsOf(console, 2, "pfl1").empty());
    EXPECT_TRUE(driver->snapshot().leds[9]);

    press(kDesk, 10);  // fader 10 has neither
    EXPECT_TRUE(nothingElseSent(10, "solo", 0));
    EXPECT_TRUE(setsOf(console, 10, "pfl1").empty());
    EXPECT_FALSE(driver->snapshot().leds[10]);
}

TEST_F(MapperInputTest, MuteAndRecordNeedTheirKeys) {
    // Mute is note 16 and record note 0, plus the strip; a press on a fader lacking that key sends
    // nothing and leaves its LED dark.
    auto driver = attached();
    press(kDesk, 16);  // fader 1 has mute
    EXPECT_EQ(sets(1, "mute", 1), (std::vector<std::string>{"true"}));
    EXPECT_TRUE(driver->snapshot().leds[16]);
    press(kDesk, 17);  // fader 2 has no mute key
    press(kDesk, 0);   // fader 1 has no record key
    EXPECT_TRUE(nothingElseSent(2, "mute", 0));
    EXPECT_TRUE(setsOf(console, 1, "record").empty());
    EXPECT_FALSE(driver->snapshot().leds[17] || driver->snapshot().leds[0]);
    press(kDesk, 2);  // fader 10 records: toggled off
    EXPECT_EQ(sets(10, "record", 1), (std::vector<std::string>{"false"}));
}

TEST_F(MapperInputTest, ReleasesOtherThanTouchAndOtherNotesDoNothing) {
    attached();
    fromSurface(kDesk, {0x90, 24, 0});   // SELECT release
    fromSurface(kDesk, {0x90, 50, 127});  // a transport button
    fromSurface(kDesk, {0x90, 112, 127});
    EXPECT_TRUE(nothingElseSent(1, "on", 0));
}

TEST_F(MapperInputTest, AnEmberStripTakesFaderAndSelectOnly) {
    EmberTestProvider provider;
    provider.addChannels(2, false);
    // Channel 0 sits on strip 0; the provider paths {1, 1, x} are its level (2), on (3) and PFL
    // (4).
    emberStrip(provider, 0, "Input 1");
    touch(kDesk, 0, true);
    moveFader(kDesk, 0, 8192);
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 1, 2}).has_value(); }, kWait));
    EXPECT_EQ(provider.lastSet({1, 1, 2})->real, -7.0);
    press(kDesk, 24);  // channel 1 is on
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 1, 3}).has_value(); }, kWait));
    EXPECT_FALSE(provider.lastSet({1, 1, 3})->boolean);
    // Converted Ember+ faders carry no capability flags, so PFL, mute and record presses are
    // dropped.
    press(kDesk, 8);
    press(kDesk, 16);
    press(kDesk, 0);
    EXPECT_FALSE(provider.lastSet({1, 1, 4}).has_value()) << "no PFL capability after conversion";
}

TEST_F(MapperInputTest, ACallbackOfADroppedEntityDoesNothing) {
    auto driver = attached();
    std::function<void(Btn, bool)> kept;
    {
        // The callback is copied under stateMutex; clearing the matrix and refreshing drops the
        // entity, and the kept copy must then reach nothing.
        std::lock_guard<std::mutex> lock(driver->stateMutex);
        kept = driver->onButton;
    }
    ASSERT_TRUE(matrix->clearAll());
    mapper->refresh();
    kept(static_cast<Btn>(24), true);
    EXPECT_TRUE(nothingElseSent(1, "on", 0));
}

TEST_F(MapperInputTest, OnlyFiniteLevelsInsideTheConsoleRangeAreSent) {
    make();
    // Every value here is refused and logged; -200 and 50 dB, the ends of the accepted range, go
    // through afterwards.
    for (double db : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300, 50.1, -200.5})
        mapper->_coreSend("dhd1", {1, ConsoleControl::Level}, db);
    mapper->_coreSend("dhd1", {1, ConsoleControl::Level}, -200.0);
    // A newer value replaces one still waiting: the next goes once this one is through.
    EXPECT_EQ(sets(1, "fader", 1), (std::vector<std::string>{"-200"}));
    mapper->_coreSend("dhd1", {1, ConsoleControl::Level}, 50.0);
    EXPECT_EQ(sets(1, "fader", 2), (std::vector<std::string>{"-200", "50"}));
    EXPECT_TRUE(mapperLog.contains(Poco::Message::PRIO_WARNING, "BackendMapper: fader level refused for dhd1/1"));
}

// Every control a command names reaches its own key of the channel, with its value.
TEST_F(MapperInputTest, EachControlReachesItsOwnKeyOfTheChannel) {
    // No surface is needed: _coreSend addresses the core's channel directly, and fader 10 takes
    // each control in turn.
    make();
    const struct {
        ConsoleControl control;
        double value;
        const char* key;
        const char* payload;
    } cases[] = {
        {ConsoleControl::Level, -12.5, "fader", "-12.5"},
        {ConsoleControl::On, 1, "on", "true"},
        {ConsoleControl::Pfl, 1, "pfl1", "true"},
        {ConsoleControl::Mute, 1, "mute", "true"},
        {ConsoleControl::Solo, 1, "solo", "true"},
        {ConsoleControl::Sel, 0, "sel", "false"},
        {ConsoleControl::Record, 1, "record", "true"},
        {ConsoleControl::Offair, 1, "offair", "true"},
        {ConsoleControl::Pan, -3, "params/panbal/panbal", "-3"},
    };
    for (const auto& c : cases) {
        mapper->_coreSend("dhd1", {10, c.control}, c.value);
        EXPECT_EQ(sets(10, c.key, 1), (std::vector<std::string>{c.payload})) << c.key;
    }
}

TEST_F(MapperInputTest, AnEmberChannelTakesLevelOnAndPfl) {
    EmberTestProvider provider;
    provider.addChannels(2, false);
    emberStrip(provider, 1, "Input 2");
    // Through _coreSend an Ember+ channel accepts PFL, unlike the PFL key on its strip; channel
    // 1's paths are {1, 2, x}.
    mapper->_coreSend("emb1", {1, ConsoleControl::Level}, -20.0);
    mapper->_coreSend("emb1", {1, ConsoleControl::On}, 1);
    mapper->_coreSend("emb1", {1, ConsoleControl::Pfl}, 1);
    // The PFL set is sent last, so it is the one waited for before the other two are read.
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 2, 4}).has_value(); }, kWait));
    ASSERT_TRUE(provider.lastSet({1, 2, 2}).has_value());
    EXPECT_EQ(provider.lastSet({1, 2, 2})->real, -20.0);
    ASSERT_TRUE(provider.lastSet({1, 2, 3}).has_value());
    EXPECT_TRUE(provider.lastSet({1, 2, 3})->boolean);
    EXPECT_TRUE(provider.lastSet({1, 2, 4})->boolean);
}
