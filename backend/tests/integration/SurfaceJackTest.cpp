/*
 * Runs an IconControl surface driver on a virtual JACK device named "iCON P1-M", found by name as
 * start-up finds it. The driver is attached to the router's input, then opens its output,
 * initialises the device and resets to idle. The test checks the resulting message picture byte by
 * byte. Pitch-bend input from the device is then decoded into fader moves, which reach the test
 * through `onFader`.
 */
#include "core/MidiEventBus.h"
#include "core/UsbPortNames.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/HexBytes.h"
#include "support/JackServer.h"
#include "support/JackUsbRouter.h"
#include "support/RequirePart.h"
#include "support/SurfacePicture.h"
#include "support/WaitUntil.h"
#include "surfaces/IconHolderMap.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// A surface driver on real JACK ports, attached to the router the way start-up
// attaches the surface it found by name.
class SurfaceJack : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(jack.unavailable());
        device = std::make_unique<JackVirtualDevice>("iCON P1-M");
        midi.start();
        usb = midi.usb.get();
        router = midi.router.get();
        // The scan gives the surface's input index and output index and name, or a negative input
        // when no port matches.
        scan = scanSurfacePortsByName(usb->inputNames(), usb->outputNames());
    }
    void TearDown() override { midi.stop(); }

    // Waits until n fader moves arrived; returns them as "fader=position".
    std::vector<std::string> waitFaders(std::size_t n) {
        // Returns after the deadline even with fewer than n moves, so a short list shows up in the
        // comparison instead of hanging.
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, kWaitDeadline, [&] { return faders.size() >= n; });
        return faders;
    }

    JackServer jack;
    std::unique_ptr<JackVirtualDevice> device;
    JackUsbRouter midi;
    MidiUsb* usb = nullptr;
    MidiRouter* router = nullptr;
    IconHolderMap icons;
    SurfacePortScan scan;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> faders;
};

TEST_F(SurfaceJack, InitialisesTheSurfaceAndDecodesItsFaders) {
    ASSERT_GE(scan.in, 0) << "the surface input is found by name";
    ASSERT_EQ(scan.outName, "iCON P1-M");

    // The driver's output is chosen by the index the name scan found.
    auto icon = std::make_shared<IconControl>(scan.out, midi.ports);
    {
        std::lock_guard<std::mutex> lock(icon->stateMutex);
        // Set under `stateMutex` because the delivery thread reads `onFader` under it.
        icon->onFader = [this](int f, int v) {
            {
                std::lock_guard<std::mutex> l(mutex);
                faders.push_back(std::to_string(f) + "=" + std::to_string(v));
            }
            // Notified after the lock is released, so the woken waiter need not block on it again.
            cv.notify_all();
        };
    }
    // The router must hand this input to the driver before any fader bytes arrive.
    router->setIconControl(icon, scan.in);
    ASSERT_TRUE(icon->openOutput());
    icon->initDevice();
    icon->resetToIdle();
    icons.set(scan.in, icon);

    const SurfacePicture picture = surfaceStartPicture();
    // Waits for as many messages as the expected picture has, so a missing one fails on the size
    // check.
    const auto got = device->waitReceived(picture.messages.size(), kWaitDeadline);
    ASSERT_EQ(got.size(), picture.messages.size());
    EXPECT_EQ(startsWith(got, picture.messages), "");
    EXPECT_EQ(toHex(got[0]), "F0 00 00 66 14 00 F7");
    EXPECT_EQ(toHex(got[1]), "F0 00 00 66 14 20 00 07 F7");
    EXPECT_EQ(got[9].size(), 64u) << "the cleared first display line";
    // `initCount` marks where the initialisation messages end and the idle reset's first message
    // begins.
    EXPECT_EQ(toHex(got[picture.initCount]), "90 00 00");
    EXPECT_EQ(toHex(got.back()).substr(0, 17), "F0 00 02 4E 16 14");

    // Channel nibble 2 selects fader 2; the value is LSB | MSB<<7 = 0x05 | 0x40<<7 = 8197.
    device->send(hexBytes("E2 05 40"));
    // The first pair gives 0x7F | 0x7F<<7 = 16383 on fader 8; the status-less pair 00 00 reuses E8
    // and gives 0 on fader 8.
    device->send(hexBytes("E8 7F 7F 00 00"));  // running status, as surfaces send it
    EXPECT_EQ(waitFaders(3), (std::vector<std::string>{"2=8197", "8=16383", "8=0"}));
    EXPECT_EQ(icons.get(scan.in)->snapshot().faders[2], 8197);
}

}  // namespace
