#include "surfaces/SurfaceWatchdog.h"

#include "SurfaceFixture.h"
#include "midi/McuCodec.h"
#include "rtp/RtpMidiServer.h"
#include "support/HexBytes.h"
#include "surfaces/SurfaceTasks.h"
#include "surfaces/SurfaceWiring.h"

namespace {

class SurfaceWatchdogTest : public SurfaceFixture {
protected:
    void start(bool withSettings = true, int iconPortIn = -1) {
        // The probe's wait for an answer is the clock's only sleep.
        clock.onSleep = [this](std::chrono::milliseconds) {
            if (!replyOn.empty()) ports->inject(replyOn, {0xF0, 0x00, 0x00, 0x66, 0x14, 0x02, 0xF7});
        };
        usb.restart();  // opens the inputs the test added
        watch = std::make_unique<SurfaceWatchdog>(services(withSettings), iconPortIn);
        watch->begin();
    }
    // One pass, then whatever it posted has run.
    void step() {
        watch->pass();
        drain();
    }
    // The first pass opens the surface found by name, the second adopts it.
    std::shared_ptr<IconControl> adoptByName(int port) {
        start();
        step();
        step();
        EXPECT_EQ(watch->primaryPort(), port);
        return icons.get(port);
    }
    int count(const LogCapture& log, const std::string& text) {
        int n = 0;
        for (const auto& line : log.lines()) n += line.text.find(text) != std::string::npos;
        return n;
    }

    void expectKeptByTheRecordsDriver(const std::shared_ptr<IconControl>& driver);
    // Unplugged and plugged in again between two passes, at the same index.
    void replug(const std::string& name) {
        ports->removeInput(name);
        ports->removeOutput(name);
        addPair(name);
    }
    int initialisations(const std::string& output) {
        int n = 0;
        for (const auto& sent : ports->sent())
            n += sent.output == output && sent.bytes == Bytes{0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7};
        return n;
    }
    // The driver reaches the surface on `output`, and the surface's input reaches the driver.
    void expectConnected(const std::shared_ptr<IconControl>& driver, const std::string& name) {
        ASSERT_NE(driver, nullptr);
        EXPECT_TRUE(driver->snapshot().outputOpen);
        EXPECT_FALSE(driver->outputLost());
        ports->clearSent();
        driver->setFader(0, 100);
        EXPECT_EQ(ports->sent().size(), 1u);
        int moves = 0;
        {
            std::lock_guard<std::mutex> lock(driver->stateMutex);
            driver->onFader = [&moves](int, int) { ++moves; };
        }
        ports->inject(name, {0xE0, 0x00, 0x40});
        EXPECT_EQ(moves, 1) << "the surface's input reaches its driver";
        std::lock_guard<std::mutex> lock(driver->stateMutex);
        driver->onFader = nullptr;
    }

    std::unique_ptr<SurfaceWatchdog> watch;
    std::string replyOn;  // the input on which a probed surface answers
};

TEST_F(SurfaceWatchdogTest, FoundByNameIsOpenedThenAdoptedUnderItsInput) {
    addPair("Keyboard");
    addPair("iCON P1-M");
    start();
    step();  // first pass: automatic open posted
    EXPECT_EQ(watch->primaryPort(), -1);
    step();  // its result is adopted
    ASSERT_EQ(watch->primaryPort(), 1);
    auto driver = icons.get(1);
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(driver->snapshot().outputOpen);
    EXPECT_EQ(driver->usbOutputPort(), 1);
    EXPECT_TRUE(appLog.contains("iCON detected: out=1 in=1"));

    // Healthy and nothing changed: no further opening.
    const int opens = ports->outputOpens("iCON P1-M");
    step();
    EXPECT_EQ(ports->outputOpens("iCON P1-M"), opens);
}

// With the USB surface well nothing on the USB side calls for detection; a named RTP
// surface still follows its peer to its new virtual port.
TEST_F(SurfaceWatchdogTest, ANamedRtpSurfaceFollowsItsPeerWhileTheUsbSurfaceIsWell) {
    addPair("iCON P1-M");
    settings->addSurface(257, 257, "rtp", "Desk");
    RtpMidiServer rtp(nullptr, 0, 256, "a");
    std::vector<MidiSendTarget::PeerInfo> peers;
    usb.restart();
    SurfaceServices s = services();
    s.servers = {&rtp};
    s.peersOf = [&](MidiSendTarget&) { return peers; };
    watch = std::make_unique<SurfaceWatchdog>(std::move(s), -1);
    watch->begin();
    step();
    step();
    ASSERT_EQ(watch->primaryPort(), 0);
    ASSERT_NE(icons.get(257), nullptr) << "the record is wired where it was";
    const int opens = ports->outputOpens("iCON P1-M");

    peers = {{262, "Desk", "", PeerState::Connected, 50}};
    step();
    EXPECT_EQ(settings->listSurfaces().at(0).portIn, 262);
    EXPECT_TRUE(appLog.contains("Named surface \"Desk\" moved port 257 -> 262 -- re-synced"));
    EXPECT_EQ(ports->outputOpens("iCON P1-M"), opens) << "the USB surface was left alone";
}

TEST_F(SurfaceWatchdogTest, UnpluggedSurfaceIsRemoved) {
    addPair("iCON P1-M");
    ASSERT_NE(adoptByName(0), nullptr);
    ports->removeInput("iCON P1-M");
    ports->removeOutput("iCON P1-M");
    step();
    EXPECT_EQ(watch->primaryPort(), -1);
    EXPECT_EQ(icons.get(0), nullptr);
    EXPECT_TRUE(appLog.contains("USB MIDI: port count 0"));
    EXPECT_TRUE(appLog.contains("Watchdog: restarting USB MIDI"));
    EXPECT_TRUE(appLog.contains("iCON removed -- bus cleared"));
}

// Ports that came after the inputs opened count as new, also before the first count
// (while the service still waits at start-up): the first pass opens them.
TEST_F(SurfaceWatchdogTest, APortThatCameBeforeTheFirstCountIsOpenedByTheFirstPass) {
    addPair("Keyboard");
    usb.restart();
    addPair("Synth");
    watch = std::make_unique<SurfaceWatchdog>(services(), -1);
    watch->begin();
    step();
    EXPECT_EQ(usb.openedNames(), (std::vector<std::string>{"Keyboard", "Synth"}));
    EXPECT_TRUE(appLog.contains("Watchdog: restarting USB MIDI"));
    ports->inject("Synth", {0x90, 0x10, 0x7F});
    EXPECT_EQ(usb.recentEvents(1, 0).size(), 1u) << "the late port is heard";
}

TEST_F(SurfaceWatchdogTest, ClosedOutputIsReconnectedOnceAtATime) {
    addPair("iCON P1-M");
    auto driver = adoptByName(0);
    ASSERT_NE(driver, nullptr);
    driver->closeOutput();

    std::promise<void> gate;
    worker.post([f = gate.get_future().share()] { f.wait(); });
    watch->pass();
    watch->pass();
    EXPECT_TRUE(watch->shared().reconnectInFlight.load());
    gate.set_value();
    drain();
    EXPECT_FALSE(watch->shared().reconnectInFlight.load());
    EXPECT_TRUE(driver->snapshot().outputOpen);
    EXPECT_EQ(icons.get(0), driver);
    EXPECT_EQ(count(serviceLog, "iCON reconnected: out=0 in=0"), 1);
}

TEST_F(SurfaceWatchdogTest, OfflineOutputNeedsActionEveryPass) {
    addPair("iCON P1-M");
    ASSERT_NE(adoptByName(0), nullptr);
    ports->setOutputOnline("iCON P1-M", false);
    step();
    step();
    EXPECT_EQ(count(appLog, "iCON port offline (CoreMIDI)"), 2);
}

TEST_F(SurfaceWatchdogTest, ClosedDriverFollowsItsSurfaceToANewIndex) {
    addPair("iCON P1-M");
    auto driver = adoptByName(0);
    ASSERT_NE(driver, nullptr);
    ports->removeInput("iCON P1-M");
    ports->removeOutput("iCON P1-M");
    addPair("Keyboard");
    addPair("iCON P1-M");  // now at 1
    driver->closeOutput();  // as a failed send on the vanished port does
    step();
    EXPECT_EQ(watch->primaryPort(), 1);
    EXPECT_EQ(icons.get(0), nullptr);
    EXPECT_EQ(icons.get(1), driver);
    EXPECT_EQ(driver->usbOutputPort(), 1);
    EXPECT_TRUE(driver->snapshot().outputOpen);
}

TEST_F(SurfaceWatchdogTest, OutputWithoutTheSurfacesInputIsNoCandidate) {
    // Input 1 is another device; the surface's own input is not listed.
    for (const char* name : {"Synth", "Drums"}) ports->addInput(name);
    for (const char* name : {"Synth", "iCON P1-M"}) ports->addOutput(name);
    start(false);
    step();
    step();
    EXPECT_EQ(watch->primaryPort(), -1);
    EXPECT_TRUE(icons.activePorts().empty());
    EXPECT_EQ(ports->outputOpens("iCON P1-M"), 0);
}

TEST_F(SurfaceWatchdogTest, FoundByProbeBehindANetworkBridge) {
    addPair("Keyboard");
    addPair("rtp-mini A");
    replyOn = "rtp-mini A";
    start();
    step();  // no name: probe posted and run
    EXPECT_TRUE(serviceLog.contains("iCON found via MCU probe: out=1 in=1 (rtp-mini A)"));
    bool probeSent = false;
    for (const auto& sent : ports->sent())
        probeSent = probeSent || (sent.output == "rtp-mini A" && sent.bytes == mcu::identityProbe());
    EXPECT_TRUE(probeSent);
    step();  // probe result taken: automatic open
    step();  // a result is used once: no candidate now, the next probe runs
    EXPECT_EQ(watch->primaryPort(), -1);
    step();  // its answer names the same output: adopted
    EXPECT_EQ(watch->primaryPort(), 1);
    EXPECT_NE(icons.get(1), nullptr);
}

TEST_F(SurfaceWatchdogTest, ProbeIsPostedOnceWhileRunningAndAnUnansweredOneIsRepeated) {
    addPair("rtp-mini A");
    start(false);
    std::promise<void> gate;
    worker.post([f = gate.get_future().share()] { f.wait(); });
    watch->pass();
    watch->pass();  // the probe is still queued
    gate.set_value();
    drain();
    EXPECT_EQ(count(serviceLog, "MCU probe OUT 0: rtp-mini A"), 1);
    step();  // result -1/-1 ready: a new probe
    EXPECT_EQ(count(serviceLog, "MCU probe OUT 0: rtp-mini A"), 2);
    EXPECT_EQ(watch->primaryPort(), -1);
}

TEST_F(SurfaceWatchdogTest, FoundByRecentActivityWithinThirtySeconds) {
    struct Case {
        int64_t ageMs;
        std::string input;
        bool found;
    };
    const std::vector<Case> cases = {
        {29999, "Network Session 1", true},
        {30000, "Network Session 1", false},
        {10, "Plain Port", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " " + std::to_string(c.ageMs));
        ports->addInput(c.input);
        ports->addOutput(c.input);
        start(false);
        ports->inject(c.input, {0x90, 0x10, 0x7F});
        clock.advance(std::chrono::milliseconds(c.ageMs));
        const std::string line = "iCON found via activity: in=0 out=0 (" + c.input + ")";
        const int before = count(appLog, line);
        watch->pass();
        EXPECT_EQ(count(appLog, line) - before, c.found ? 1 : 0);
        drain();
        ports->removeInput(c.input);
        ports->removeOutput(c.input);
    }
}

TEST_F(SurfaceWatchdogTest, MapperRecordIsTheFallbackCandidateButNeverTakenOver) {
    for (int i = 0; i < 6; ++i) addPair("Desk " + std::to_string(i));
    settings->addSurface(2, 5, "", "");
    start();
    step();
    step();
    // The record's own wiring drives the surface; no primary driver is opened on it.
    auto driver = icons.get(2);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->usbOutputPort(), 5);
    EXPECT_EQ(watch->primaryPort(), -1);
    EXPECT_EQ(ports->outputOpens("Desk 5"), 1);
}

TEST_F(SurfaceWatchdogTest, PrimaryIsNotReconnectedOntoAnotherSurfacesPort) {
    for (int i = 0; i < 6; ++i) addPair("Desk " + std::to_string(i));
    auto primary = registered(0, 0);
    settings->addSurface(2, 5, "", "");
    start(true, 0);
    primary->closeOutput();
    step();
    EXPECT_TRUE(appLog.contains("Auto-iCON reconnect skipped: port 2 belongs to another surface"));
    EXPECT_FALSE(primary->snapshot().outputOpen);
    EXPECT_EQ(watch->primaryPort(), 0);
}

TEST_F(SurfaceWatchdogTest, AutoOpenResultForAnotherSurfacesInputIsNotAdopted) {
    addPair("iCON P1-M");
    start(false);
    step();  // automatic open for (0, 0) has run; its result waits
    auto other = registered(0, 0);  // meanwhile the surface mapping wired the port
    step();
    EXPECT_EQ(icons.get(0), other);
    EXPECT_EQ(watch->primaryPort(), -1);
    EXPECT_EQ(ports->openOutputs("iCON P1-M"), 1);
}

// A surface another record has wired keeps its driver through the passes that
// follow: its input reaches that driver, and it was initialised once.
void SurfaceWatchdogTest::expectKeptByTheRecordsDriver(const std::shared_ptr<IconControl>& driver) {
    ASSERT_NE(driver, nullptr);
    int moves = 0;
    {
        std::lock_guard<std::mutex> lock(driver->stateMutex);
        driver->onFader = [&moves](int, int) { ++moves; };
    }
    for (int pass = 0; pass < 3; ++pass) {
        clock.advance(std::chrono::seconds(3));
        step();
        EXPECT_EQ(icons.get(0), driver) << "pass " << pass;
        EXPECT_EQ(watch->primaryPort(), -1);
    }
    ports->inject("iCON P1-M", {0xE0, 0x00, 0x40});
    EXPECT_EQ(moves, 1) << "the surface's input reaches the record's driver";
    int initialisations = 0;
    for (const auto& sent : ports->sent())
        initialisations += sent.output == "iCON P1-M" && sent.bytes == Bytes{0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7};
    EXPECT_EQ(initialisations, 1);
    EXPECT_EQ(ports->openOutputs("iCON P1-M"), 1);
    std::lock_guard<std::mutex> lock(driver->stateMutex);
    driver->onFader = nullptr;
}

TEST_F(SurfaceWatchdogTest, ARecordMovedOntoTheCandidateInTheSamePassHasItAlone) {
    addPair("iCON P1-M");
    settings->addSurface(5, 5, "usb", "iCON P1-M");  // its unit was on port 5 before
    start();
    step();  // the candidate (0, 0) would be opened, but the record moved onto it and was wired
    {
        std::lock_guard<std::mutex> lock(watch->shared().autoOpenMutex);
        EXPECT_FALSE(watch->shared().autoOpenRunning);
        EXPECT_FALSE(watch->shared().autoOpenReady);
    }
    expectKeptByTheRecordsDriver(icons.get(0));
}

TEST_F(SurfaceWatchdogTest, AFailedAutomaticOpenLeavesADriverWiredMeanwhileAttached) {
    addPair("iCON P1-M");
    ports->failOutputOpens("iCON P1-M", "busy", 1);
    start();
    step();  // the automatic open for (0, 0) has failed; its result waits
    auto wired = wireSurface(icons, router, {}, 0, 0);  // the surface mapping wires the port meanwhile
    settings->addSurface(0, 0, "usb", "iCON P1-M");
    expectKeptByTheRecordsDriver(wired);
    EXPECT_TRUE(appLog.contains(Poco::Message::PRIO_WARNING, "iCON found but openOutput failed (port 0)"));
}

TEST_F(SurfaceWatchdogTest, ASurfacePluggedInAgainBeforeItsAdoptionIsOpenedAgain) {
    addPair("iCON P1-M");
    start(false);
    step();  // opened and initialised; the result waits for the next pass
    replug("iCON P1-M");
    step();  // that result reaches nothing: dropped, and the surface is opened anew
    EXPECT_TRUE(appLog.contains("Auto-iCON open result for port 0 dropped -- its device went away since it was opened"));
    EXPECT_TRUE(appLog.contains("USB MIDI: a device went away and came back"));
    EXPECT_TRUE(appLog.contains("Watchdog: restarting USB MIDI"));
    EXPECT_EQ(watch->primaryPort(), -1);
    step();
    ASSERT_EQ(watch->primaryPort(), 0);
    EXPECT_EQ(initialisations("iCON P1-M"), 2) << "once on each plug";
    expectConnected(icons.get(0), "iCON P1-M");
}

TEST_F(SurfaceWatchdogTest, AnAdoptedSurfacePluggedInAgainIsReconnected) {
    addPair("iCON P1-M");
    auto driver = adoptByName(0);
    replug("iCON P1-M");
    step();
    EXPECT_TRUE(appLog.contains("iCON output lost -- its device went away since it was opened"));
    EXPECT_TRUE(serviceLog.contains("iCON reconnected: out=0 in=0"));
    EXPECT_EQ(icons.get(0), driver);
    EXPECT_EQ(initialisations("iCON P1-M"), 2);
    expectConnected(driver, "iCON P1-M");
    step();
    EXPECT_EQ(initialisations("iCON P1-M"), 0) << "healthy again: nothing more";
}

TEST_F(SurfaceWatchdogTest, ARecordsSurfacePluggedInAgainIsOpenedAgain) {
    addPair("Desk");
    settings->addSurface(0, 0, "", "");
    start();
    step();
    auto driver = icons.get(0);
    ASSERT_NE(driver, nullptr);
    replug("Desk");
    step();
    EXPECT_TRUE(serviceLog.contains("Surface port 0 reopened after send failure"));
    EXPECT_EQ(icons.get(0), driver);
    EXPECT_EQ(initialisations("Desk"), 2);
    expectConnected(driver, "Desk");
}

TEST_F(SurfaceWatchdogTest, StaleAutoOpenResultIsDiscardedAndANewOnePosted) {
    addPair("Keyboard");
    addPair("iCON P1-M");
    start(false);
    step();  // result for output 1
    ports->removeInput("Keyboard");
    ports->removeOutput("Keyboard");  // the surface is now 0
    step();
    EXPECT_TRUE(appLog.contains("Auto-iCON open result for stale port 1 discarded (now 0)"));
    step();
    EXPECT_EQ(watch->primaryPort(), 0);
}

}  // namespace
