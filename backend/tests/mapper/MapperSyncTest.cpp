/*
 * Tests what the BackendMapper sends to an attached surface on each tick as the console's fader
 * state changes. It covers fader positions with their dead band, touch hold and pick-up, meters,
 * labels, level text and rings, LEDs and strip colours, and the periodic resends. The fixture's
 * attached() puts dhd1 fader 1 on strip 0 of an iCON P1-M, runs attach() and drops what was sent,
 * so each test starts from a synced surface. Checks read either the raw messages through sent() or
 * what the driver now shows through its snapshot.
 */
#include "MapperFixture.h"


namespace {

const std::string kDesk = "iCON P1-M";

// One iCON surface attached with the console's fader 1 ("Mic 1", -10 dB, on) on strip 0.
class MapperSyncTest : public MapperFixture {
protected:
    void SetUp() override {
        MapperFixture::SetUp();
        dhdCore("dhd1", console);
    }
    // With its defaults this gives fader 1 on strip 0 of kDesk. Other arguments build a different
    // surface, fader or strip, and the final sent() drops the attach output.
    std::shared_ptr<IconControl> attached(const std::string& name = kDesk, int fader = 1, int at = 0) {
        auto driver = surface(name);
        assign("dhd1", fader, name, at);
        make();
        attach();
        sent(name);
        return driver;
    }
    // Sets the level as JSON text and waits until the fader reports exactly that double.
    // std::to_string writes -9.9 as "-9.900000", which reads back to the same double as the
    // literal, so the exact compare holds.
    bool level(int index, double db) {
        return consoleSets(console, "dhd1", index, "{\"fader\":" + std::to_string(db) + "}",
                           [db](const DhdFader& f) { return f.fader == db; });
    }
    // Collects the positions of strip-0 fader messages from what was sent since the last read.
    std::vector<int> faderMoves(const std::string& name = kDesk) {
        std::vector<int> out;
        for (const auto& m : sent(name))
            if (isFader(m, 0)) out.push_back(faderValue(m));
        return out;
    }
    // Position of a level on the 100 mm curve, the one attached surfaces use.
    static int pos(double db) { return BackendMapper::_dbToMcu(db, BackendMapper::kFader100mm); }
    IconControl::TrackColor colour(const std::shared_ptr<IconControl>& d, int i) {
        return d->snapshot().trackColors[static_cast<std::size_t>(i)];
    }
};

// Compares only the red, green and blue parts of two colours.
bool same(IconControl::TrackColor a, IconControl::TrackColor b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

const IconControl::TrackColor kRed{127, 0, 0}, kBlue{0, 0, 127}, kGreen{0, 127, 0}, kBlack{0, 0, 0};

}  // namespace

TEST_F(MapperSyncTest, TheFirstPictureShowsEveryPartOfTheStrip) {
    auto driver = attached();
    const auto shown = driver->snapshot();
    EXPECT_EQ(shown.faders[0], pos(-10));
    EXPECT_EQ(cell(shown.lcdLine1, 0), "Mic 1  ") << "label on the main display's upper row";
    EXPECT_EQ(cell(shown.lcdLine3, 0), " -10 dB") << "level on the second display's lower row";
    // The ring shows the level through the mapper's own dB-to-ring mapping in mode 2. A cleared
    // strip shows mode 0 instead.
    EXPECT_EQ(shown.vpotPos[0], BackendMapper::_dbToVPotPos(-10));
    EXPECT_EQ(shown.vpotMode[0], 2);
    // SELECT (24) is lit because the channel is on, while SOLO (8), MUTE (16) and record (0) are
    // off.
    EXPECT_TRUE(shown.leds[24]);
    EXPECT_FALSE(shown.leds[8] || shown.leds[16] || shown.leds[0]);
    EXPECT_TRUE(same(shown.trackColors[0], kRed));
    EXPECT_TRUE(same(shown.trackColors[1], kBlack)) << "an unassigned strip is black";
}

// The level starts at -10 dB. A move to -9.9 is 0.1 dB and sends nothing, -9.8 is 0.2 dB and moves
// the fader, and -9.7 is again only 0.1 dB from the -9.8 just sent, so it stays.
TEST_F(MapperSyncTest, AMotorFaderMovesOnlyBeyondTheDeadBand) {
    attached();
    ASSERT_TRUE(level(1, -9.9));
    tick();
    EXPECT_TRUE(faderMoves().empty()) << "0.1 dB";
    ASSERT_TRUE(level(1, -9.8));
    tick();
    EXPECT_EQ(faderMoves(), (std::vector<int>{pos(-9.8)})) << "0.2 dB";
    ASSERT_TRUE(level(1, -9.7));
    tick();
    EXPECT_TRUE(faderMoves().empty()) << "measured from the level last sent";
}

// While the fader is held the motor is not driven. After release, the first and second untouched
// ticks still send nothing, and the third sends the console's level.
TEST_F(MapperSyncTest, AHeldFaderIsLeftAloneUntilTheThirdUntouchedTick) {
    auto driver = attached();
    touch(kDesk, 0, true);
    ASSERT_TRUE(level(1, -5));
    tick(2);
    EXPECT_TRUE(faderMoves().empty()) << "held";
    touch(kDesk, 0, false);
    EXPECT_TRUE(strip(kDesk, 0).touched) << "the release is confirmed by the sync";
    tick();
    tick();
    EXPECT_TRUE(faderMoves().empty()) << "first and second untouched tick";
    tick();
    EXPECT_EQ(faderMoves(), (std::vector<int>{pos(-5)}));
    const auto s = strip(kDesk, 0);
    EXPECT_FALSE(s.touched);
    // The release time recorded is the clock time of the tick that confirmed the release.
    EXPECT_EQ(s.touchReleaseMs, nowMs());

    // Touched again within the count: it starts over.
    touch(kDesk, 0, true);
    touch(kDesk, 0, false);
    ASSERT_TRUE(level(1, -2));
    tick(2);
    touch(kDesk, 0, true);
    tick();
    touch(kDesk, 0, false);
    tick(2);
    EXPECT_TRUE(faderMoves().empty());
    tick();
    EXPECT_EQ(faderMoves(), (std::vector<int>{pos(-2)}));
}

// With motorFader cleared, the fader is never driven. Moving it onto the console's level picks it
// up, so its later moves go to the console.
TEST_F(MapperSyncTest, AFaderWithoutMotorLosesItsPickUpWhenTheConsoleMovesAway) {
    ASSERT_TRUE(settings->setSurfaceFlag(0, 0, "usb", kDesk, "motorFader", false));
    auto driver = attached();
    EXPECT_EQ(driver->snapshot().faders[0], 0) << "no motor: never sent a position";
    moveFader(kDesk, 0, pos(-10));
    ASSERT_TRUE(strip(kDesk, 0).pickedUp);
    // Picked up at once, so the move went to the console (and comes back before what follows).
    ASSERT_TRUE(waitFor([&] { return setsOf(console, 1, "fader") == std::vector<std::string>{"-10"}; }));

    // Moved by the user 100 ms ago: the console's new level is the user's own.
    ASSERT_TRUE(level(1, -9));
    tick();
    EXPECT_TRUE(strip(kDesk, 0).pickedUp);
    EXPECT_TRUE(faderMoves().empty());

    // 500 ms later a new console level no longer counts as the user's move. The pick-up is
    // dropped, the surface position is forgotten (-1), and lastMcu follows the console at pos(-8).
    later(500);
    ASSERT_TRUE(level(1, -8));
    tick();
    const auto s = strip(kDesk, 0);
    EXPECT_FALSE(s.pickedUp);
    EXPECT_EQ(s.lastSurfacePos, -1);
    EXPECT_EQ(s.lastMcu, pos(-8));
}

// Fader 10 has meters, and the meter message's level is its second byte's low four bits. Input at
// -20/-10 sends 8 on the change and again two ticks (200 ms) later, so four ticks give two
// messages. Input at -40/-50 sends 0 once in five ticks.
TEST_F(MapperSyncTest, ALitMeterIsResentEvery200msAndASilentOneOnce) {
    attached(kDesk, 10);
    ASSERT_TRUE(consoleSets(console, "dhd1", 10, R"({"meter":{"_input":[-20,-10]}})",
                            [](const DhdFader& f) { return f.meters.size() == 2 && f.meters[1] == -10; }));
    std::vector<int> levels;
    for (int i = 0; i < 4; ++i) {
        tick();
        for (const auto& m : sent(kDesk))
            if (isMeter(m, 0)) levels.push_back(m[1] & 0x0F);
    }
    EXPECT_EQ(levels, (std::vector<int>{8, 8})) << "a change, then 200 ms later";

    ASSERT_TRUE(consoleSets(console, "dhd1", 10, R"({"meter":{"_input":[-40,-50]}})",
                            [](const DhdFader& f) { return f.meters.size() == 2 && f.meters[0] == -40; }));
    levels.clear();
    for (int i = 0; i < 5; ++i) {
        tick();
        for (const auto& m : sent(kDesk))
            if (isMeter(m, 0)) levels.push_back(m[1] & 0x0F);
    }
    EXPECT_EQ(levels, (std::vector<int>{0}));
}

// "Presenter 12" is cut to "Present", and "Mic" is padded with blanks to the cell's seven places.
TEST_F(MapperSyncTest, LabelsShowTheirFirstSevenCharacters) {
    auto driver = attached();
    ASSERT_TRUE(consoleSets(console, "dhd1", 1, R"({"label":"Presenter 12"})",
                            [](const DhdFader& f) { return f.label == "Presenter 12"; }));
    tick();
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "Present");
    ASSERT_TRUE(consoleSets(console, "dhd1", 1, R"({"label":"Mic"})", [](const DhdFader& f) { return f.label == "Mic"; }));
    tick();
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic    ");
}

// The display's rule folds each character first, then fills the cell's seven places.
TEST_F(MapperSyncTest, LabelsAreFoldedBeforeTheyAreCutToTheCell) {
    auto driver = attached();
    const std::pair<std::string, std::string> table[] = {
        {"Gäste ß 2", "Gaste s"}, {"Ünïcödé", "Unicode"}, {"Ведущий", "???????"}, {"日本語 Mic", "??? Mic"}, {"Ab", "Ab     "},
    };
    for (const auto& [label, shown] : table) {
        ASSERT_TRUE(consoleSets(console, "dhd1", 1, R"({"label":")" + label + R"("})",
                                [&](const DhdFader& f) { return f.label == label; }))
            << label;
        tick();
        EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), shown) << label;
    }
}

// 3.5 dB shows " 3.5 dB" with the ring at 8, and -70 dB shows "-inf dB" with the ring at 0, still
// in mode 2.
TEST_F(MapperSyncTest, LevelTextAndRingChangeTogether) {
    auto driver = attached();
    ASSERT_TRUE(level(1, 3.5));
    tick();
    auto shown = driver->snapshot();
    EXPECT_EQ(cell(shown.lcdLine3, 0), " 3.5 dB");
    EXPECT_EQ(shown.vpotPos[0], 8);
    EXPECT_EQ(shown.vpotMode[0], 2);
    ASSERT_TRUE(level(1, -70));
    tick();
    shown = driver->snapshot();
    EXPECT_EQ(cell(shown.lcdLine3, 0), "-inf dB");
    EXPECT_EQ(shown.vpotPos[0], 0);
}

TEST_F(MapperSyncTest, StripColoursFollowOnAndPflAndBlinkIn500msPhases) {
    auto driver = attached();
    ASSERT_TRUE(consoleSets(console, "dhd1", 1, R"({"pfl1":true})", [](const DhdFader& f) { return f.pfl1; }));
    // Moves the clock to 900 ms past a second. If nowMs() ends in 300, it moves 600 ms; if it ends
    // in 950, it moves 950 ms. The next tick then falls on a whole second, the start of an even
    // 500 ms phase.
    later((1900 - nowMs() % 1000) % 1000);  // the next tick is at the start of an even phase
    tick();
    EXPECT_TRUE(same(colour(driver, 0), kRed));
    // Five ticks are 500 ms, one phase on.
    tick(5);
    EXPECT_TRUE(same(colour(driver, 0), kBlue)) << "odd phase";
    tick(5);
    EXPECT_TRUE(same(colour(driver, 0), kRed));

    // A channel that is off with PFL stays blue, one that is off without PFL turns green, and an
    // unassigned strip stays black.
    ASSERT_TRUE(consoleSets(console, "dhd1", 1, R"({"on":false})", [](const DhdFader& f) { return !f.on; }));
    tick(5);
    EXPECT_TRUE(same(colour(driver, 0), kBlue)) << "off with PFL is steady blue";
    ASSERT_TRUE(consoleSets(console, "dhd1", 1, R"({"pfl1":false})", [](const DhdFader& f) { return !f.pfl1; }));
    tick();
    EXPECT_TRUE(same(colour(driver, 0), kGreen));
    EXPECT_TRUE(same(colour(driver, 3), kBlack));
}

// Over 30 ticks, 3 s, a synced strip is sent nothing but one colours message and one message for
// each of its four LEDs.
TEST_F(MapperSyncTest, LedsAndColoursAreResentEveryThreeSecondsAndNothingElse) {
    attached();
    std::vector<Bytes> out;
    for (int i = 0; i < 30; ++i) {
        tick();
        for (auto& m : sent(kDesk)) out.push_back(m);
    }
    EXPECT_EQ(count(out, [](const Bytes& m) { return isColours(m); }), 1);
    EXPECT_EQ(count(out, [](const Bytes& m) { return isLed(m, 24); }), 1);
    EXPECT_EQ(count(out, [](const Bytes& m) { return isLed(m, 8); }), 1);
    EXPECT_EQ(out.size(), 5u) << "colours and the strip's four LEDs";
}

// MUTE (16) and record (0) light from the console's keys, and SOLO (8) shows pfl1. Fader 2 on
// strip 1 has solo and no mute key, so its SOLO LED (9) follows solo and its MUTE LED (17) never
// lights.
TEST_F(MapperSyncTest, ConsoleButtonsLightTheLedsTheirCapabilitiesAllow) {
    auto driver = attached();
    ASSERT_TRUE(consoleSets(console, "dhd1", 1, R"({"mute":true,"record":true})", [](const DhdFader& f) { return f.mute; }));
    tick();
    auto shown = driver->snapshot();
    EXPECT_TRUE(shown.leds[16]) << "MUTE";
    EXPECT_TRUE(shown.leds[0]) << "the console reported the record key now";
    ASSERT_TRUE(consoleSets(console, "dhd1", 1, R"({"pfl1":true})", [](const DhdFader& f) { return f.pfl1; }));
    tick();
    EXPECT_TRUE(driver->snapshot().leds[8]) << "SOLO shows PFL";

    // Fader 2 has solo but no pfl1: its SOLO LED shows solo.
    assign("dhd1", 2, kDesk, 1);
    mapper->refresh();
    ASSERT_TRUE(consoleSets(console, "dhd1", 2, R"({"solo":true})", [](const DhdFader& f) { return f.solo; }));
    tick();
    shown = driver->snapshot();
    EXPECT_TRUE(shown.leds[9]);
    EXPECT_FALSE(shown.leds[17]) << "no mute key: never lit";
}

TEST_F(MapperSyncTest, AnotherMakersSurfaceGetsFaderPositionsAndLedsOnly) {
    ASSERT_TRUE(settings->setSurfaceFlag(0, 0, "usb", "Desk X", "motorFader", true));
    // Desk X gets motorFader from its record. resetAll under the entity's lock leaves the next
    // tick with everything to send.
    auto driver = attached("Desk X");
    auto e = entity("Desk X");
    {
        std::lock_guard<std::mutex> lock(e->lock);
        e->resetAll();
    }
    tick();
    const auto out = sent("Desk X");
    ASSERT_FALSE(out.empty());
    for (const auto& m : out) {
        // Faders are three-byte messages with status 0xE0 to 0xEF, and LEDs are three-byte
        // messages with status 0x90. Anything else would be text, meters, rings or colours.
        const bool fader = m.size() == 3 && (m[0] & 0xF0) == 0xE0;
        const bool led = m.size() == 3 && m[0] == 0x90;
        EXPECT_TRUE(fader || led) << "no texts, meters, rings or colours";
    }
    EXPECT_EQ(driver->snapshot().faders[0], pos(-10));
}

// Removing dhd2's client clears strip 1 once: fader 0, blank cells, meter 0, its four LEDs off,
// ring at 6 in mode 0, and black. Strip 0 keeps its picture. Re-creating the client brings back
// the whole strip: a text of " -20 dB" for the -20.5 dB level, with the fader at pos(-20.5).
TEST_F(MapperSyncTest, AStripLosingItsFaderIsClearedOnceAndShownWholeWhenItComesBack) {
    FakeDhdConsole other;
    dhdCore("dhd2", other);
    auto driver = surface(kDesk);
    assign("dhd1", 1, kDesk, 0);
    assign("dhd2", 2, kDesk, 1);
    make();
    attach();
    ASSERT_EQ(cell(driver->snapshot().lcdLine1, 1), "Mic 2  ");
    ASSERT_TRUE(driver->snapshot().leds[24]);

    dhd.remove("dhd2");
    sent(kDesk);
    tick();
    auto out = sent(kDesk);
    const auto shown = driver->snapshot();
    EXPECT_EQ(shown.faders[1], 0);
    EXPECT_EQ(cell(shown.lcdLine1, 1), "       ");
    EXPECT_EQ(cell(shown.lcdLine3, 1), "       ");
    EXPECT_EQ(shown.meters[1], 0);
    EXPECT_FALSE(shown.leds[25] || shown.leds[9] || shown.leds[17] || shown.leds[1]);
    EXPECT_EQ(shown.vpotPos[1], 6);
    EXPECT_EQ(shown.vpotMode[1], 0);
    EXPECT_TRUE(same(shown.trackColors[1], kBlack));
    EXPECT_TRUE(same(shown.trackColors[0], kRed)) << "the other strip is untouched";
    EXPECT_EQ(count(out, [](const Bytes& m) { return isFader(m, 1); }), 1);
    tick();
    EXPECT_EQ(count(sent(kDesk), [](const Bytes& m) { return isFader(m, 1); }), 0) << "cleared once";

    dhd.getOrCreate("dhd2", other.hostPort(), "");
    // Ticking is useful only once the re-created client has read dhd2's faders again.
    ASSERT_TRUE(waitFor([&] { return !faders("dhd2").empty(); }));
    tick();
    const auto back = driver->snapshot();
    EXPECT_EQ(cell(back.lcdLine1, 1), "Mic 2  ");
    EXPECT_EQ(cell(back.lcdLine3, 1), " -20 dB");
    EXPECT_EQ(back.faders[1], pos(-20.5));
    EXPECT_EQ(back.vpotMode[1], 2);
}

// A later tick does not resend strip 7's SELECT LED (31). After reinitAllSurfaces, the next tick
// sends SELECT and a fader position once for each of the unassigned strips 1 to 7.
TEST_F(MapperSyncTest, UnassignedStripsAreClearedOnceAfterEveryReset) {
    attached();
    tick();
    EXPECT_EQ(count(sent(kDesk), [](const Bytes& m) { return isLed(m, 31); }), 0);
    mapper->reinitAllSurfaces();
    sent(kDesk);
    tick();
    const auto out = sent(kDesk);
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(count(out, [i](const Bytes& m) { return isLed(m, 24 + i); }), 1) << i;
        EXPECT_EQ(count(out, [i](const Bytes& m) { return isFader(m, i); }), 1) << i;
    }
}

// A level of 1e300 puts the fader at 16383, the top of the 14-bit range, with the text "9999 dB".
// The next tick sends no move because the fader has settled there.
TEST_F(MapperSyncTest, AConsoleLevelNoConsoleMeansShowsAsTheBottomOrTopAndSettles) {
    auto driver = attached();
    ASSERT_TRUE(level(1, 1e300));
    tick();
    auto shown = driver->snapshot();
    EXPECT_EQ(shown.faders[0], 16383);
    EXPECT_EQ(cell(shown.lcdLine3, 0), "9999 dB");
    sent(kDesk);
    tick();
    EXPECT_TRUE(faderMoves().empty()) << "settled";
}

// The test ticks until strip 0 turns blue, which it reads as the Ember channel being off with PFL.
// It then checks that SOLO, MUTE and record stay dark and that the level text shows "-3.0 dB".
TEST_F(MapperSyncTest, AnEmberStripShowsPflInItsColourButLightsNoSoloMuteOrRec) {
    EmberTestProvider provider;
    provider.addChannels(2, false);
    auto driver = emberStrip(provider, 1, "Input 2");
    provider.setValue({1, 2, 4}, EmberTestProvider::boolean(true));
    ASSERT_TRUE(waitFor([&] {
        tick();
        return same(colour(driver, 0), kBlue);
    })) << "channel 2 is off with PFL";
    const auto shown = driver->snapshot();
    EXPECT_FALSE(shown.leds[8] || shown.leds[16] || shown.leds[0]);
    EXPECT_EQ(cell(shown.lcdLine3, 0), "-3.0 dB");
}
