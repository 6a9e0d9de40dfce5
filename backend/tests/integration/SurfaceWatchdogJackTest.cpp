#include "core/MidiIoWorker.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/JackServer.h"
#include "support/JackUsbRouter.h"
#include "surfaces/IconHolderMap.h"
#include "surfaces/SurfaceWatchdog.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// The watchdog's surface passes on real JACK ports, with a surface that is
// plugged in, unplugged and plugged in again while it runs.
class SurfaceWatchdogJack : public ::testing::Test {
protected:
    void SetUp() override {
        if (!jack.running()) GTEST_SKIP() << "JACK server unavailable: " << jack.failure();
        midi.start();
        usb = midi.usb.get();
        router = midi.router.get();
        previous = midiPortLayer();
        setMidiPortLayer(midi.ports);
        worker = std::make_unique<MidiIoWorker>();
        icons.emplace(router);
        SurfaceServices services;
        services.router = router;
        services.usb = usb;
        services.icons = &*icons;
        services.io = worker.get();
        watch = std::make_unique<SurfaceWatchdog>(services, -1);
        watch->begin();
    }
    void TearDown() override {
        if (worker) worker->stop();
        watch.reset();
        midi.stop();
        if (previous) setMidiPortLayer(previous);
    }
    void step() {
        watch->pass();
        drainWorker(*worker);
    }
    // Passes until the primary surface is registered with its output open, at most `limit`.
    bool adoptedWithin(int limit) {
        for (int i = 0; i < limit; ++i) {
            step();
            auto driver = icons->get(watch->primaryPort());
            if (driver && driver->snapshot().outputOpen) return true;
        }
        return false;
    }

    JackServer jack;
    JackUsbRouter midi;
    MidiUsb* usb = nullptr;
    MidiRouter* router = nullptr;
    std::shared_ptr<MidiPortLayer> previous;
    // Made once the router exists: every driver it registers is attached there too.
    std::optional<IconHolderMap> icons;
    std::unique_ptr<MidiIoWorker> worker;
    std::unique_ptr<SurfaceWatchdog> watch;
};

TEST_F(SurfaceWatchdogJack, SurfacePluggedInLaterIsFoundWiredRemovedAndFoundAgain) {
    step();
    ASSERT_EQ(watch->primaryPort(), -1);

    auto device = std::make_unique<JackVirtualDevice>("iCON P1-M");
    ASSERT_TRUE(adoptedWithin(2));
    const int port = watch->primaryPort();
    EXPECT_GE(port, 0);
    EXPECT_FALSE(device->waitReceived(1, 3s).empty()) << "the surface is initialised";

    device.reset();
    step();
    EXPECT_EQ(watch->primaryPort(), -1);
    EXPECT_EQ(icons->get(port), nullptr);

    device = std::make_unique<JackVirtualDevice>("iCON P1-M");
    // JACK delivers to a client re-made under the name of one just closed only
    // once it has settled; messages sent before then wait for the next send.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(adoptedWithin(2));
    EXPECT_FALSE(device->waitReceived(1, 3s).empty()) << "the surface is initialised again";
}

}  // namespace
