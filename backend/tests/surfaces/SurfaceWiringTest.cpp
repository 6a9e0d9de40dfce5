/*
 * Tests that wire a control-surface driver onto a MIDI port, either asynchronously as a job on a
 * MidiIoWorker or synchronously, and register it with the router and the holder map. The fixture
 * installs in-memory ports where the surface sits at input 4 and output 5, starts the router, and
 * records the reopened flag of each completion callback. WorkerGate parks the worker on a shared
 * future, so a posted job stays queued while a test inspects in-flight state. The cases cover
 * reuse of a registered driver, one job per port, the three-second hold-back after failed opens,
 * reopening on a new output, waiting on a queued job, and RTP ports.
 */
#include "surfaces/SurfaceWiring.h"

#include "core/MidiIoWorker.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "rtp/RtpMidiServer.h"
#include "support/DrainWorker.h"
#include "support/ManualClock.h"
#include "surfaces/IconHolderMap.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using Bytes = std::vector<unsigned char>;

// Blocks the worker until released, so tests can look at a queued job.
class WorkerGate {
public:
    // The posted job blocks on the shared future, so every job posted after it waits in the queue
    // until release.
    explicit WorkerGate(MidiIoWorker& worker) {
        worker.post([f = released.get_future().share()] { f.wait(); });
    }
    ~WorkerGate() { release(); }
    // set_value may only be called once on a promise, so done lets both an explicit release and
    // the destructor call this.
    void release() {
        if (!done) released.set_value();
        done = true;
    }

private:
    std::promise<void> released;
    bool done = false;
};

void drain(MidiIoWorker& worker) { drainWorker(worker); }

// USB input 4 of a surface whose output is 5 (two more outputs at 6 and 7).
class SurfaceWiring : public ::testing::Test {
protected:
    // Four decoy inputs put the surface at input 4; five decoy outputs put its output at 5, with
    // spares at 6 and 7. The current port layer is saved so TearDown can put it back.
    void SetUp() override {
        for (int i = 0; i < 4; ++i) ports->addInput("other in " + std::to_string(i));
        ports->addInput("iCON P1-M");
        for (int i = 0; i < 5; ++i) ports->addOutput("other out " + std::to_string(i));
        ports->addOutput("iCON P1-M");
        ports->addOutput("spare A");
        ports->addOutput("spare B");
        previous = midiPortLayer();
        setMidiPortLayer(ports);
        router.setUsb(&usb);
        router.start();
    }
    void TearDown() override {
        worker.stop();
        router.stop();
        setMidiPortLayer(previous);
    }

    // The callback runs on the worker thread, so the appends are guarded by callsMutex and
    // callValues returns a locked copy.
    SurfaceWiredFn record() {
        return [this](bool reopened) {
            std::lock_guard<std::mutex> lock(callsMutex);
            calls.push_back(reopened);
        };
    }
    std::vector<bool> callValues() {
        std::lock_guard<std::mutex> lock(callsMutex);
        return calls;
    }
    // Returns the registered driver when there is one; otherwise nullptr, posting a wiring job
    // unless one is already queued or a failure holds it back.
    std::shared_ptr<IconControl> async(int port, int out) {
        return wireSurfaceAsync(icons, router, servers, port, out, worker, record());
    }
    bool inFlight(int port) { return icons.wiringInFlight(port); }
    bool hasFailure(int port) { return icons.openFailed(port); }
    // The router hands a fader move on the port to the driver attached there.
    bool routerDrives(int port, const std::shared_ptr<IconControl>& driver) {
        // 0xE0 with data bytes 0x11 and 0x22 is a pitch-bend on channel 1, which moves fader 0; a
        // nonzero value shows the router reached this driver.
        router.routeUsb(port, {0xE0, 0x11, 0x22});
        return driver && driver->snapshot().faders[0] != 0;
    }

    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    std::shared_ptr<MidiPortLayer> previous;
    ManualClock clock;
    MidiRouter router{ports};
    MidiUsb usb{ports};
    IconHolderMap icons{&router, clock};
    std::vector<MidiSendTarget*> servers;
    std::mutex callsMutex;
    std::vector<bool> calls;
    MidiIoWorker worker;
};

// The first call returns nullptr because the work is queued; after the drain the driver is open on
// output 5 and the callback got false. A second call returns that driver at once, with no new open
// and no new callback.
TEST_F(SurfaceWiring, AsyncCreatesInitialisesAndRegistersThenReusesWithoutAJob) {
    EXPECT_EQ(async(4, 5), nullptr);
    drain(worker);
    auto driver = icons.get(4);
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(driver->snapshot().outputOpen);
    EXPECT_EQ(driver->usbOutputPort(), 5);
    EXPECT_TRUE(routerDrives(4, driver));
    EXPECT_EQ(callValues(), std::vector<bool>{false});
    EXPECT_FALSE(inFlight(4));
    EXPECT_FALSE(ports->sent().empty());  // initialised

    const int opens = ports->outputOpens("iCON P1-M");
    EXPECT_EQ(async(4, 5), driver);
    drain(worker);
    EXPECT_EQ(ports->outputOpens("iCON P1-M"), opens);
    EXPECT_EQ(callValues(), std::vector<bool>{false});
}

// While the gate holds the first job, the port reports a job in flight, so the second call posts
// nothing: one open and one callback in all.
TEST_F(SurfaceWiring, ASecondAsyncCallWhileQueuedPostsNothing) {
    {
        WorkerGate gate(worker);
        EXPECT_EQ(async(4, 5), nullptr);
        EXPECT_TRUE(inFlight(4));
        EXPECT_EQ(async(4, 5), nullptr);
    }
    drain(worker);
    EXPECT_EQ(ports->outputOpens("iCON P1-M"), 1);
    EXPECT_EQ(callValues(), std::vector<bool>{false});
}

// A failed create leaves no driver and no callback, but records the failure against port 4.
TEST_F(SurfaceWiring, FailedCreateHoldsBackTheSameOutputForThreeSeconds) {
    ports->failOutputOpens("iCON P1-M", "busy");
    async(4, 5);
    drain(worker);
    EXPECT_EQ(icons.get(4), nullptr);
    EXPECT_TRUE(callValues().empty());
    ASSERT_TRUE(hasFailure(4));

    struct Case {
        int64_t ageMs;
        int out;
        bool posts;
    };
    // Ages 0 and 2999 ms on output 5 are still held back, 3000 ms posts again, and output 6 posts
    // at once even at 10 ms.
    for (const Case& c : {Case{0, 5, false}, Case{2999, 5, false}, Case{3000, 5, true}, Case{10, 6, true}}) {
        SCOPED_TRACE("age " + std::to_string(c.ageMs) + " out " + std::to_string(c.out));
        // A failed open of output 5, `ageMs` old.
        clock.advance(std::chrono::milliseconds(3000));
        async(4, 5);
        drain(worker);
        ASSERT_TRUE(hasFailure(4));
        clock.advance(std::chrono::milliseconds(c.ageMs));
        // With the worker gated, inFlight shows whether the call posted a job rather than whether
        // one has finished.
        WorkerGate gate(worker);
        async(4, c.out);
        EXPECT_EQ(inFlight(4), c.posts);
        // A different output drops the old failure entry at once.
        if (c.out != 5) {
            EXPECT_FALSE(hasFailure(4));
        }
        gate.release();
        drain(worker);
    }
}

// A synchronous wire that fails on output 6 returns nullptr and keeps the router's pre-opened
// output for input 4; the successful wire on output 5 consumes it and clears the failure record.
TEST_F(SurfaceWiring, AFailedOpenLeavesThePreOpenedRouterOutputInPlace) {
    router.preOpenUsbOutput(4);
    ASSERT_TRUE(router.hasPreOpenedOutput(4));
    ports->failOutputOpens("spare A", "gone");
    EXPECT_EQ(wireSurface(icons, router, servers, 4, 6), nullptr);
    EXPECT_TRUE(router.hasPreOpenedOutput(4));

    auto driver = wireSurface(icons, router, servers, 4, 5);
    ASSERT_NE(driver, nullptr);
    EXPECT_FALSE(router.hasPreOpenedOutput(4));
    EXPECT_FALSE(hasFailure(4));
}

// The same driver object is reused: reopening on output 6 moves it there and the callback reports
// true.
TEST_F(SurfaceWiring, ReopenMovesToANewOutputAndCallsBackWithTrue) {
    auto driver = wireSurface(icons, router, servers, 4, 5);
    ASSERT_NE(driver, nullptr);
    driver->closeOutput();

    EXPECT_EQ(async(4, 6), nullptr);
    drain(worker);
    EXPECT_TRUE(driver->snapshot().outputOpen);
    EXPECT_EQ(driver->usbOutputPort(), 6);
    EXPECT_EQ(icons.get(4), driver);
    EXPECT_EQ(callValues(), std::vector<bool>{true});

    driver->closeOutput();
    // An output of -1 names none, so the driver keeps the output it had, 6.
    EXPECT_EQ(wireSurface(icons, router, servers, 4, -1), driver);
    EXPECT_EQ(driver->usbOutputPort(), 6);
}

// Unlike a failed create, a failed reopen holds back every output, including -1, until 3000 ms
// pass; then the reopen succeeds and reports true.
TEST_F(SurfaceWiring, FailedReopenHoldsBackEveryOutput) {
    auto driver = wireSurface(icons, router, servers, 4, 5);
    ASSERT_NE(driver, nullptr);
    driver->closeOutput();
    ports->failOutputOpens("iCON P1-M", "busy");
    async(4, 5);
    drain(worker);
    EXPECT_TRUE(callValues().empty());
    EXPECT_EQ(icons.get(4), driver);  // stays registered with its output closed

    for (int out : {5, 6, -1}) {
        EXPECT_EQ(async(4, out), nullptr);
        EXPECT_FALSE(inFlight(4)) << out;
    }
    clock.advance(std::chrono::milliseconds(3000));
    ports->clearFailures();
    async(4, 5);
    drain(worker);
    EXPECT_TRUE(driver->snapshot().outputOpen);
    EXPECT_EQ(callValues(), std::vector<bool>{true});
}

// When the queued job runs, port 4 already holds other, so it opens nothing, calls back nothing,
// and clears the in-flight mark; the single open is the one made by other.
TEST_F(SurfaceWiring, AQueuedCreateJobFindsTheDriverRegisteredMeanwhile) {
    auto other = std::make_shared<IconControl>(5, ports);
    ASSERT_TRUE(other->openOutput());
    {
        WorkerGate gate(worker);
        async(4, 5);
        icons.set(4, other);
    }
    drain(worker);
    EXPECT_EQ(icons.get(4), other);
    EXPECT_EQ(ports->outputOpens("iCON P1-M"), 1);
    EXPECT_TRUE(callValues().empty());
    EXPECT_FALSE(inFlight(4));
}

// The synchronous call blocks while the job is queued, as the 50 ms timeout shows, then returns
// the job's driver on output 5 rather than wiring output 6.
TEST_F(SurfaceWiring, SyncWiringWaitsForTheJobInFlightAndReturnsItsDriver) {
    std::shared_ptr<IconControl> got;
    {
        WorkerGate gate(worker);
        async(4, 5);
        auto waiting = std::async(std::launch::async, [&] { return wireSurface(icons, router, servers, 4, 6); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        gate.release();
        got = waiting.get();
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, icons.get(4));
    EXPECT_EQ(got->usbOutputPort(), 5);
}

// The nullptr entry in servers is passed over. Port 290 is wired through an owning server: its
// output is open with a negative USB output port. Port 400 finds no owner, so neither call does
// anything, no failure is recorded, and only the first callback was made.
TEST_F(SurfaceWiring, RtpPortsAreWiredThroughTheirOwningServer) {
    RtpMidiServer first(nullptr, 0, 256, "a");
    RtpMidiServer second(nullptr, 0, 281, "b");
    servers = {nullptr, &first, &second};

    async(290, -1);
    drain(worker);
    auto driver = icons.get(290);
    ASSERT_NE(driver, nullptr);
    EXPECT_LT(driver->usbOutputPort(), 0);
    EXPECT_TRUE(driver->snapshot().outputOpen);
    EXPECT_EQ(callValues(), std::vector<bool>{false});

    EXPECT_EQ(async(400, -1), nullptr);
    EXPECT_FALSE(inFlight(400));
    EXPECT_EQ(wireSurface(icons, router, servers, 400, -1), nullptr);
    EXPECT_FALSE(hasFailure(400));
    drain(worker);
    EXPECT_EQ(callValues().size(), 1u);
}

}  // namespace
