/*
 * Tests mcuProbeTask, the watchdog's report of a failed automatic open, and the log lines of
 * surfaceWiredCallback. The probe runs against the fixture's in-memory ports and manual clock.
 * Each sleep of the probe becomes a hook where the test counts waits and, when asked, injects a
 * reply on a chosen input once something was sent to the answering output.
 */
#include "surfaces/SurfaceTasks.h"

#include "SurfaceFixture.h"
#include "surfaces/SurfaceWatchdog.h"

namespace {

class SurfaceTasksTest : public SurfaceFixture {
protected:
    // Runs the probe; the surface behind `answering` replies on `replyInput` while it waits.
    void probe(const std::string& answering = "", const std::string& replyInput = "") {
        usb.restart();
        // Each probed output is expected to cause one wait of exactly 300 ms, so the count of
        // waits equals the number of outputs probed.
        clock.onSleep = [&](std::chrono::milliseconds wait) {
            EXPECT_EQ(wait, std::chrono::milliseconds(300));
            ++waits;
            if (answering.empty()) return;
            for (const auto& sent : ports->sent())
                if (sent.output == answering) ports->inject(replyInput, {0xF0, 0x00, 0x00, 0x66, 0x14, 0x02, 0xF7});
        };
        mcuProbeTask(usb, *ports, router, state, clock);
        // The hook captures the parameters by reference, so it is cleared before they go out of
        // scope.
        clock.onSleep = nullptr;
    }

    SurfaceWatchState state;
    int waits = 0;
};

TEST_F(SurfaceTasksTest, ProbeWithoutBridgeOutputsOpensNothingAndPublishesNone) {
    // Keyboard is not a bridge-style name, so nothing is opened and no wait happens; the state is
    // still published, as ready with -1/-1.
    addPair("Keyboard");
    state.probeRunning = true;
    probe();
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(ports->outputOpens("Keyboard"), 0);
    EXPECT_TRUE(state.probeReady);
    EXPECT_FALSE(state.probeRunning);
    EXPECT_EQ(state.probeIn, -1);
    EXPECT_EQ(state.probeOut, -1);
}

TEST_F(SurfaceTasksTest, ProbeNamesTheOutputThatWasAnsweredAndTheInputOfTheReply) {
    // The outputs are Keys 0, rtp-mini A 1, Pads 2 and rtpMIDI B 3. Outputs 1 and 3 are probed,
    // which gives two waits. Output 3 is answered and the reply arrives on input 2 (Pads), so
    // probeOut is 3 and probeIn is 2.
    for (const char* name : {"Keys", "rtp-mini A", "Pads", "rtpMIDI B"}) addPair(name);
    probe("rtpMIDI B", "Pads");
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(state.probeOut, 3);
    EXPECT_EQ(state.probeIn, 2);
    EXPECT_TRUE(serviceLog.contains("MCU probe OUT 1: rtp-mini A"));
    EXPECT_TRUE(serviceLog.contains("iCON found via MCU probe: out=3 in=2 (rtpMIDI B)"));
    EXPECT_EQ(ports->openOutputs("rtp-mini A"), 0);  // closed after its wait
}

TEST_F(SurfaceTasksTest, ProbeThatCannotOpenOrSendStillWaitsAndPublishes) {
    addPair("rtp-mini A");
    addPair("rtp-mini B");
    // One output fails to open and the other fails to send; each still costs one wait, so the
    // count stays at 2.
    ports->failOutputOpens("rtp-mini A", "busy");
    ports->failSends("rtp-mini B", "cable", -1, true);
    probe();
    EXPECT_EQ(waits, 2);
    EXPECT_TRUE(serviceLog.contains(Poco::Message::PRIO_WARNING, "MCU probe open failed: busy"));
    EXPECT_TRUE(serviceLog.contains(Poco::Message::PRIO_WARNING, "MCU probe send failed: cable"));
    EXPECT_TRUE(state.probeReady);
    EXPECT_EQ(state.probeOut, -1);
}

TEST_F(SurfaceTasksTest, FailedAutomaticOpenIsReportedByTheWatchdog) {
    addPair("iCON P1-M");
    ports->failOutputOpens("iCON P1-M", "busy");
    usb.restart();
    // Without a settings store, the first pass posts the automatic open; after drain the shared
    // state, read under its mutex, shows a result that is ready but has no driver. The second pass
    // reports the failure and adopts nothing.
    SurfaceWatchdog watch(services(false), -1);
    watch.begin();
    watch.pass();
    drain();
    {
        std::lock_guard<std::mutex> lock(watch.shared().autoOpenMutex);
        EXPECT_TRUE(watch.shared().autoOpenReady);
        EXPECT_EQ(watch.shared().pendingIcon, nullptr);
        EXPECT_EQ(watch.shared().pendingOut, 0);
    }
    watch.pass();
    EXPECT_TRUE(appLog.contains(Poco::Message::PRIO_WARNING, "iCON found but openOutput failed (port 0)"));
    EXPECT_EQ(watch.primaryPort(), -1);
}

TEST_F(SurfaceTasksTest, WiredCallbackLogsByKindAndOutcome) {
    const struct {
        int port;
        bool reopened;
        const char* line;
    } cases[] = {
        {260, false, "Surface (RTP) wired: port 260"},
        {3, false, "Surface (USB) wired: in=3"},
        {3, true, "Surface port 3 reopened after send failure"},
    };
    for (const auto& c : cases) {
        // surfaceWiredCallback returns a callable that takes the reopened flag. In these cases,
        // 260 is logged as RTP and 3 as USB, and reopened=true gives the reopen line instead of
        // the wired line.
        surfaceWiredCallback(nullptr, c.port)(c.reopened);
        EXPECT_TRUE(serviceLog.contains(Poco::Message::PRIO_INFORMATION, c.line)) << c.line;
    }
}

}  // namespace
