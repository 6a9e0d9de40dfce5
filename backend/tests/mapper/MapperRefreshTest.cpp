/*
 * Tests how the BackendMapper builds its surface entities from the settings and matrix stores, how
 * it attaches, re-wires and detaches iCON drivers, and how its timer paces ticks. Each test stores
 * surfaces and strip assignments against the dhd1 core that SetUp registers, builds the mapper
 * with make(), and then drives it in one of two ways. Either it calls refresh() and tick() by
 * hand, or it starts the timer against the fixture's manual clock. Assertions read the mapper's
 * entities and per-strip state, and the driver's snapshot of what the surface now shows, so both
 * the bookkeeping and the device side are checked.
 */
#include "MapperFixture.h"

namespace {

class MapperRefreshTest : public MapperFixture {
protected:
    // The base fixture's setup runs first, and then dhd1 is registered against the fixture
    // console. The tests here read that console's fader 1 as "Mic 1" at -10 dB and its fader 2 as
    // "Mic 2" at -20.5 dB.
    void SetUp() override {
        MapperFixture::SetUp();
        dhdCore("dhd1", console);
    }
    // Returns the indices of the surface's eight strips whose assigned flag is set, in ascending
    // order, so a surface with strips 0 and 5 assigned gives {0, 5}.
    std::vector<int> assignedStrips(const std::string& name) {
        std::vector<int> out;
        for (int i = 0; i < 8; ++i)
            if (strip(name, i).assigned) out.push_back(i);
        return out;
    }
};

}  // namespace

// Four connections are stored: two strips of the iCON P1-M, one of the Aux desk, and one on
// "nocore", which has no settings record. The expected entities come out in name order, with "Aux
// desk" before "iCON P1-M", and only the two recorded-core surfaces remain.
TEST_F(MapperRefreshTest, OneEntityPerSurfaceWithItsAssignedStripsInNameOrder) {
    ASSERT_TRUE(matrix->replaceAll({{"dhd1", 1, "usb", "iCON P1-M", 0},
                                    {"dhd1", 2, "usb", "iCON P1-M", 5},
                                    {"dhd1", 10, "usb", "Aux desk", 2},
                                    {"nocore", 1, "usb", "Ghost", 1}}));
    // A strip beyond the eight cannot enter the store; the rule is the mapping's too.
    EXPECT_FALSE(matrix->connect({"dhd1", 3, "usb", "iCON P1-M", 8}));
    // make() runs after the stores are filled, and the entities are read without a refresh, so
    // building the mapper already maps these connections.
    make();

    const auto entities = mapper->surfaceEntities();
    ASSERT_EQ(entities.size(), 2u) << "a connection to a core no record has is ignored";
    EXPECT_EQ(entities[0]->name, "Aux desk");
    EXPECT_EQ(entities[1]->name, "iCON P1-M");
    EXPECT_EQ(assignedStrips("iCON P1-M"), (std::vector<int>{0, 5}));
    // Strip 5 carries fader 2, the connection's second field, so a strip's index and its console
    // fader number are independent.
    EXPECT_EQ(strip("iCON P1-M", 5).faderId, 2);
    EXPECT_TRUE(mapperLog.contains(Poco::Message::PRIO_INFORMATION, "BackendMapper: new surface entity usb/iCON P1-M"));
}

// The iCON P1-M takes every option and the 100 mm curve from its name. The Keyboard gets no motor,
// no V-Pot select and no displays, but still the 100 mm curve. The iCON V1-X has a record at port
// 7 with fader100mm and motorFader cleared, so it gets the linear curve and no motor, yet keeps
// its displays and V-Pot select.
TEST_F(MapperRefreshTest, OptionsComeFromTheSurfaceRecordOrTheNameRule) {
    for (const char* name : {"iCON P1-M", "Keyboard", "iCON V1-X"}) assign("dhd1", 1, name, 0);
    ASSERT_TRUE(settings->setSurfaceFlag(7, 7, "usb", "iCON V1-X", "fader100mm", false));
    ASSERT_TRUE(settings->setSurfaceFlag(7, 7, "usb", "iCON V1-X", "motorFader", false));
    make();

    struct Expect {
        const char* name;
        bool motor, vpotSelect, shows;
        BackendMapper::FaderCurve curve;
    };
    for (const Expect& x : {Expect{"iCON P1-M", true, true, true, BackendMapper::kFader100mm},
                            Expect{"Keyboard", false, false, false, BackendMapper::kFader100mm},
                            Expect{"iCON V1-X", false, true, true, BackendMapper::kFaderLinear}}) {
        auto e = entity(x.name);
        ASSERT_TRUE(e) << x.name;
        // The entity's fields are read under its own lock, as the other tests here also do.
        std::lock_guard<std::mutex> lock(e->lock);
        EXPECT_EQ(e->motorFader, x.motor) << x.name;
        EXPECT_EQ(e->vpotSelect, x.vpotSelect) << x.name;
        // Together with the OR on the next line, this asserts that the four display options are
        // either all on or all off, never a mix.
        EXPECT_EQ(e->lcd && e->meters && e->rings && e->colors, x.shows) << x.name;
        EXPECT_EQ(e->lcd || e->meters || e->rings || e->colors, x.shows) << x.name;
        EXPECT_TRUE(e->curve == x.curve) << x.name;
    }
}

// A refresh with nothing changed keeps the strip's last sent fader position. Clearing fader100mm
// changes the curve, and that refresh resets the position, dB and pick-up state, but not the
// label.
TEST_F(MapperRefreshTest, ACurveChangeForgetsFaderPositionsAndNothingElseDoes) {
    surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    attach();
    ASSERT_NE(strip("iCON P1-M", 0).lastMcu, BackendMapper::kNoPosition);

    mapper->refresh();
    EXPECT_NE(strip("iCON P1-M", 0).lastMcu, BackendMapper::kNoPosition) << "nothing changed, nothing forgotten";

    ASSERT_TRUE(settings->setSurfaceFlag(0, 0, "usb", "iCON P1-M", "fader100mm", false));
    mapper->refresh();
    const auto s = strip("iCON P1-M", 0);
    EXPECT_EQ(s.lastMcu, BackendMapper::kNoPosition);
    EXPECT_EQ(s.lastDb, BackendMapper::kNoDb);
    EXPECT_FALSE(s.pickedUp);
    EXPECT_FALSE(s.lastLabel.empty()) << "the displays are not forgotten";

    // The next tick moves the fader to the same level on the linear law.
    sent("iCON P1-M");
    tick();
    const auto out = sent("iCON P1-M");
    // The fader was forgotten and not the console level, so exactly one strip-0 fader message goes
    // out. It carries the linear-curve position for the unchanged -10 dB, not the 100 mm position
    // sent before.
    ASSERT_EQ(count(out, [](const Bytes& m) { return isFader(m, 0); }), 1);
    for (const auto& m : out)
        if (isFader(m, 0)) {
            EXPECT_EQ(faderValue(m), BackendMapper::_dbToMcu(-10.0, BackendMapper::kFaderLinear));
        }
}

// Re-storing the same fader on strip 0 keeps its state. Storing fader 2 clears lastLabel and sets
// faderId to 2, and the next tick then shows "Mic 2  " and the -20.5 dB position.
TEST_F(MapperRefreshTest, ReassigningKeepsOrResetsTheStripAndTheNextTickShowsTheNewChannel) {
    auto driver = surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    attach();
    // cell(line, i) is strip i's seven-character slot; eight strips of seven fill a 56-character
    // display line.
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic 1  ");

    assign("dhd1", 1, "iCON P1-M", 0);
    mapper->refresh();
    EXPECT_EQ(strip("iCON P1-M", 0).lastLabel, "Mic 1  ") << "the same fader keeps the strip's state";

    assign("dhd1", 2, "iCON P1-M", 0);
    mapper->refresh();
    // With the label cleared, the next tick has to write the new channel's label rather than treat
    // it as already shown.
    EXPECT_EQ(strip("iCON P1-M", 0).lastLabel, "");
    EXPECT_EQ(strip("iCON P1-M", 0).faderId, 2);
    tick();
    const auto shown = driver->snapshot();
    EXPECT_EQ(cell(shown.lcdLine1, 0), "Mic 2  ");
    EXPECT_EQ(shown.faders[0], BackendMapper::_dbToMcu(-20.5, BackendMapper::kFader100mm));
}

TEST_F(MapperRefreshTest, AStripReassignedToAChannelWithoutALabelShowsNoLabel) {
    // Fader 2's label is made empty on the console, and the predicate confirms that the empty
    // label has arrived before the surface is built.
    ASSERT_TRUE(consoleSets(console, "dhd1", 2, R"({"label":""})", [](const DhdFader& f) { return f.label.empty(); }));
    auto driver = surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    attach();
    ASSERT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic 1  ");

    assign("dhd1", 2, "iCON P1-M", 0);
    mapper->refresh();
    tick();
    // The cell is blanked and does not keep showing "Mic 1  " from the channel strip 0 had before.
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "       ") << "not the previous channel's name";
    EXPECT_EQ(driver->snapshot().faders[0], BackendMapper::_dbToMcu(-20.5, BackendMapper::kFader100mm));
}

// Dropping one of two connections unassigns strip 1 only. Dropping the last one removes the
// entity, and the driver is then left with the idle picture and none of the four callbacks the
// first tick installed.
TEST_F(MapperRefreshTest, TheLastConnectionGoneDropsTheEntityAndIdlesItsSurface) {
    auto driver = surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    assign("dhd1", 2, "iCON P1-M", 1);
    make();
    attach();
    ASSERT_TRUE(driver->onFader);

    ASSERT_TRUE(matrix->disconnect("dhd1", 2, "usb", "iCON P1-M", 1));
    mapper->refresh();
    EXPECT_EQ(assignedStrips("iCON P1-M"), (std::vector<int>{0}));
    const auto s = strip("iCON P1-M", 1);
    // Unassigning clears the assigned flag but leaves coreId as it was; only the flag decides
    // whether the strip is used.
    EXPECT_EQ(s.coreId, "dhd1") << "an unassigned strip keeps its old assignment, unused";
    EXPECT_EQ(s.lastLabel, "");

    ASSERT_TRUE(matrix->disconnect("dhd1", 1, "usb", "iCON P1-M", 0));
    mapper->refresh();
    EXPECT_TRUE(mapper->surfaceEntities().empty());
    const auto idle = driver->snapshot();
    EXPECT_EQ(idle.faders[0], 0);
    // The idle line is 56 blanks, eight strips of seven, and SELECT of strip 0 (LED 24) is off.
    EXPECT_EQ(idle.lcdLine1, std::string(56, ' '));
    EXPECT_FALSE(idle.leds[24]);
    std::lock_guard<std::mutex> lock(driver->stateMutex);
    // The driver's callbacks are read under its stateMutex.
    EXPECT_FALSE(driver->onFader || driver->onButton || driver->onVPot || driver->onDeviceReady);
}

// The matrix connection stays in place, but without a core record it counts for nothing, just as
// "nocore" did in the first test.
TEST_F(MapperRefreshTest, ACoreRemovedFromTheSettingsUnassignsItsStrips) {
    surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    ASSERT_TRUE(settings->remove("dhd1"));
    mapper->refresh();
    EXPECT_TRUE(mapper->surfaceEntities().empty());
}

TEST_F(MapperRefreshTest, WithoutEitherStoreRefreshChangesNothing) {
    assign("dhd1", 1, "iCON P1-M", 0);
    // Two builds, one without the settings store and one without the matrix. Each must leave the
    // mapper with no entity although the matrix holds an assignment.
    for (auto [withSettings, withMatrix] : {std::pair{false, true}, std::pair{true, false}}) {
        make(withSettings, withMatrix);
        EXPECT_TRUE(mapper->surfaceEntities().empty());
    }
}

// ------------------------------------------------------------------- attaching

TEST_F(MapperRefreshTest, AUsbSurfaceIsInitialisedOnItsFirstTickAndSentItsPictureOnTheNext) {
    // The first tick only initialises the surface. It sends the device query first and no fader
    // message, installs the fader, button, V-Pot and device-ready callbacks but not jog, and
    // resolves the port to 0. The picture goes out on the second tick.
    auto driver = surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    // The earlier output is read and dropped, so "first" holds only what this tick sends.
    sent("iCON P1-M");
    tick();
    auto first = sent("iCON P1-M");
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), (Bytes{0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7})) << "the device query";
    EXPECT_EQ(count(first, [](const Bytes& m) { return isFader(m, 0); }), 0);
    {
        std::lock_guard<std::mutex> lock(driver->stateMutex);
        EXPECT_TRUE(driver->onFader && driver->onButton && driver->onVPot && driver->onDeviceReady);
        EXPECT_FALSE(driver->onJog);
    }
    EXPECT_EQ(entity("iCON P1-M")->port.load(), 0);

    tick();
    const auto shown = driver->snapshot();
    EXPECT_EQ(shown.faders[0], BackendMapper::_dbToMcu(-10.0, BackendMapper::kFader100mm));
    EXPECT_EQ(cell(shown.lcdLine1, 0), "Mic 1  ");
    EXPECT_EQ(cell(shown.lcdLine3, 0), " -10 dB");
    EXPECT_TRUE(shown.leds[24]) << "SELECT shows the channel on";
}

TEST_F(MapperRefreshTest, ASurfaceNotRoutedToTheMapperIsNeverAttached) {
    // The second argument registers a driver that the mapper never reaches. After three ticks
    // nothing has been sent, the port is still -1 and no callback is installed.
    auto driver = surface("iCON P1-M", false);
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    sent("iCON P1-M");
    tick(3);
    EXPECT_TRUE(sent("iCON P1-M").empty());
    EXPECT_EQ(entity("iCON P1-M")->port.load(), -1);
    EXPECT_EQ(mapper->_resolveUsbPortByName("iCON P1-M"), -1);
    std::lock_guard<std::mutex> lock(driver->stateMutex);
    EXPECT_FALSE(driver->onFader);
}

// Putting a new driver at port 0 in the icons registry moves the callbacks to it within two ticks
// and gives it the whole picture. Clearing the slot then empties the entity's icon and
// callbacksInstalled and strips the new driver's callbacks too.
TEST_F(MapperRefreshTest, AReplacedOrUnregisteredDriverIsDetachedAndTheNewOneGetsEverything) {
    auto driver = surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    attach();

    auto fresh = std::make_shared<IconControl>(0, ports);
    // The replacement's output is opened before it is registered, so the mapper can send to it on
    // its first ticks.
    ASSERT_TRUE(fresh->openOutput());
    icons->set(0, fresh);
    tick(2);
    {
        std::lock_guard<std::mutex> lock(driver->stateMutex);
        EXPECT_FALSE(driver->onFader) << "the old driver lost the callbacks";
    }
    EXPECT_EQ(cell(fresh->snapshot().lcdLine1, 0), "Mic 1  ");

    icons->set(0, nullptr);
    tick();
    auto e = entity("iCON P1-M");
    std::lock_guard<std::mutex> lock(e->lock);
    EXPECT_FALSE(e->callbacksInstalled);
    EXPECT_EQ(e->icon, nullptr);
    std::lock_guard<std::mutex> freshLock(fresh->stateMutex);
    EXPECT_FALSE(fresh->onFader);
}

TEST_F(MapperRefreshTest, AMissingDriverIsWiredFromTheSurfaceRecordAndPickedUpLater) {
    ports->addInput("iCON P1-M");
    ports->addOutput("iCON P1-M");
    ASSERT_TRUE(settings->addSurface(0, 0, "usb", "iCON P1-M"));
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    tick();
    EXPECT_EQ(icons->get(0), nullptr) << "no driver: the entity is not found";

    // The watchdog's registration of a unit; the mapping's own wiring opens it after a failure.
    auto driver = std::make_shared<IconControl>(0, ports);
    icons->set(0, driver);
    tick();  // found: the closed driver's reopening is posted to the worker
    // drain() runs the jobs posted to the worker, so the reopening has finished before outputOpen
    // is checked.
    drain();
    ASSERT_TRUE(driver->snapshot().outputOpen);
    tick();
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic 1  ");

    // Reopened after a failed send, it was sent its idle picture: the mapping sends all again.
    driver->closeOutput();
    std::promise<void> release;
    worker.post([gate = release.get_future().share()] { gate.wait(); });  // the reopening runs after this tick
    tick();
    // Releasing the gate lets the posted reopening run after this tick. Once it is done, the
    // driver shows only the blank idle picture, and the following tick resends the label.
    release.set_value();
    drain();
    EXPECT_EQ(driver->snapshot().lcdLine1, std::string(56, ' '));
    tick();
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic 1  ");
}

// reinitSurface on port 5, which no entity uses, logs no re-initialisation. On port 0 it sends the
// idle picture and a single device query straight away, and the next tick restores the label.
// reinitAllSurfaces logs its count and is followed the same way.
TEST_F(MapperRefreshTest, ReinitResendsEverythingAndAPortWithoutEntityOnlyWires) {
    auto driver = surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    attach();

    mapper->reinitSurface(5);
    EXPECT_FALSE(mapperLog.contains("re-initializing surface port 5"));

    sent("iCON P1-M");
    mapper->reinitSurface(0);
    EXPECT_TRUE(mapperLog.contains(Poco::Message::PRIO_INFORMATION,
                                   "BackendMapper: re-initializing surface port 0 (1 surface(s))"));
    auto out = sent("iCON P1-M");
    EXPECT_EQ(driver->snapshot().lcdLine1, std::string(56, ' ')) << "idle picture first";
    EXPECT_EQ(count(out, [](const Bytes& m) { return m == Bytes{0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7}; }), 1);
    tick();
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic 1  ");

    mapper->reinitAllSurfaces();
    EXPECT_TRUE(mapperLog.contains("BackendMapper: re-initializing all surfaces (1 surface(s))"));
    tick();
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic 1  ");
}

TEST_F(MapperRefreshTest, TheSurfaceAskingForAFreshPictureGetsEverythingOnTheNextTick) {
    auto driver = surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    attach();
    // One more tick after attaching, so nothing is left to sync before the surface asks.
    tick();
    sent("iCON P1-M");
    // The surface sends this message, and on the next tick the fader, the colours and SELECT of
    // strip 0 go out once each.
    fromSurface("iCON P1-M", {0xF0, 0x00, 0x00, 0x66, 0x14, 0x03, 0xF7});
    tick();
    const auto out = sent("iCON P1-M");
    EXPECT_EQ(count(out, [](const Bytes& m) { return isFader(m, 0); }), 1);
    EXPECT_EQ(count(out, [](const Bytes& m) { return isColours(m); }), 1);
    EXPECT_EQ(count(out, [](const Bytes& m) { return isLed(m, 24); }), 1);
}

TEST_F(MapperRefreshTest, StopJoinsTheTimerAndLeavesNoCallbacks) {
    auto driver = surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    // start() runs the mapper's own timer. Each later(100) moves the fixture clock on by 100 ms,
    // so the timer passes a deadline and ticks.
    mapper->start();
    ASSERT_TRUE(waitFor([&] {
        later(100);
        return cell(driver->snapshot().lcdLine1, 0) == "Mic 1  ";
    })) << "the timer ticks as its clock passes each deadline";
    ASSERT_TRUE(waitFor([&] { return clock.waiting() == 1; })) << "the timer waits for its next deadline";
    mapper->stop();  // with the clock standing still, only the stop ends that wait
    // stop() leaves no entity, and the driver keeps none of the four callbacks.
    EXPECT_TRUE(mapper->surfaceEntities().empty());
    {
        std::lock_guard<std::mutex> lock(driver->stateMutex);
        EXPECT_FALSE(driver->onFader || driver->onButton || driver->onVPot || driver->onDeviceReady);
    }
    // A second stop after the first must return, and only then is the mapper destroyed.
    mapper->stop();
    mapper.reset();
}

// The timer keeps the port names it read and re-reads them every tenth tick. They were read on the
// first attaching tick, and the second attaching tick plus eight more make nine ticks on the old
// names. The tenth tick, 10 × 100 ms = 1 s after the read, sees that the input was renamed and
// drops the port to -1.
TEST_F(MapperRefreshTest, ANameChangeBehindAnUnchangedRegistryIsSeenWithinASecond) {
    auto driver = surface("iCON P1-M");
    assign("dhd1", 1, "iCON P1-M", 0);
    make();
    attach();
    ASSERT_TRUE(ports->removeInput("iCON P1-M"));
    ports->addInput("Keyboard", 0);
    tick(8);  // the names were read on the first of the two attaching ticks
    EXPECT_EQ(entity("iCON P1-M")->port.load(), 0) << "the names the timer read lately";
    tick();
    EXPECT_EQ(entity("iCON P1-M")->port.load(), -1);
    EXPECT_EQ(mapper->_resolveUsbPortByName("iCON P1-M"), -1) << "a direct look-up reads them afresh";
    std::lock_guard<std::mutex> lock(driver->stateMutex);
    EXPECT_FALSE(driver->onFader);
}

// With nothing to sync the timer sleeps until the periodic refresh; work that comes
// meanwhile brings it back onto its 100 ms grid, no later than a tick would have come.
TEST_F(MapperRefreshTest, AnIdleTimerSleepsUntilTheRefreshAndWakesForNewWork) {
    using std::chrono::milliseconds;
    auto driver = surface("iCON P1-M");
    make();
    // The clock's time before start anchors every expected deadline: the first tick at start+100
    // ms and the periodic refresh at start+5000 ms.
    const auto start = clock.peek();
    mapper->start();
    // True once exactly one thread waits on the clock and its earliest deadline is exactly "at".
    auto waitsUntil = [&](Clock::Micros at) {
        return waitFor([&] { return clock.waiting() == 1 && clock.earliestDeadline() == at; });
    };
    ASSERT_TRUE(waitsUntil(start + milliseconds(100))) << "the first tick finds out there is no work";
    later(100);
    ASSERT_TRUE(waitsUntil(start + milliseconds(5000))) << "then only the refresh is due";

    // Each case adds work that gives the timer something to sync, and an undo that takes it away
    // again.
    struct Case {
        const char* what;
        std::function<void()> work;
        std::function<void()> undo;
    };
    const std::vector<Case> cases = {
        {"a strip assigned and the mapping refreshed",
         [&] {
             assign("dhd1", 1, "iCON P1-M", 0);
             mapper->refresh();
         },
         [&] {
             ASSERT_TRUE(matrix->disconnect("dhd1", 1, "usb", "iCON P1-M", 0));
             mapper->refresh();
         }},
        {"a DHD core's fader select turned on", [&] { ASSERT_TRUE(settings->setCoreFaderSel("dhd1", true)); },
         [&] { ASSERT_TRUE(settings->setCoreFaderSel("dhd1", false)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto at = clock.peek();
        // In the first case the clock stands at start+100 ms and moves to start+350 ms, so the
        // work must wake the timer at start+400 ms, the next multiple of 100 ms after start.
        later(250);  // between two points of the grid
        c.work();
        const auto grid = at + milliseconds(300);
        ASSERT_TRUE(waitsUntil(grid)) << "the next point of the grid";
        // The clock reaches the grid point, the timer ticks, and since work remains its next
        // deadline is 100 ms later.
        later(50);
        ASSERT_TRUE(waitsUntil(grid + milliseconds(100))) << "ticking every 100 ms";
        c.undo();
        // After the undo and one more tick with no work, the next deadline moves beyond grid+200
        // ms, back toward the refresh.
        later(100);
        ASSERT_TRUE(waitFor([&] { return clock.waiting() == 1 && clock.earliestDeadline() > grid + milliseconds(200); }))
            << "asleep again once the work is gone";
    }
    // The refresh deadline stays at start+5000 ms, whatever work came and went.
    EXPECT_TRUE(waitsUntil(start + milliseconds(5000))) << "the refresh keeps its time";
    mapper->stop();
}

// With the timer running and idle, the stored assignment is found only by the periodic refresh.
// Each later(100) lets the timer reach that refresh and then show the new strip.
TEST_F(MapperRefreshTest, TheIdleTimersRefreshFindsAnAssignmentNobodyAnnounced) {
    auto driver = surface("iCON P1-M");
    make();
    mapper->start();
    assign("dhd1", 1, "iCON P1-M", 0);  // stored, but nothing refreshed the mapping
    ASSERT_TRUE(waitFor([&] {
        later(100);
        return cell(driver->snapshot().lcdLine1, 0) == "Mic 1  ";
    })) << "the refresh made the entity and the ticks that followed showed it";
    mapper->stop();
}
