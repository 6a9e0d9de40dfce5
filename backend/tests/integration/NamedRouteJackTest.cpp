/*
 * Keeps a named USB route between two virtual JACK devices through unplugging and replugging,
 * driving the router the way the watchdog does. SetUp brings up the server, both devices and the
 * router stack. Each `pass()` runs one watchdog cycle's router jobs and USB restart on a private
 * worker, then waits for them. Route indices are checked against the current input list each time.
 */
#include "core/MidiIoWorker.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/JackServer.h"
#include "support/JackUsbRouter.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// A named route between two real JACK devices, kept by the same router calls
// the watchdog makes on every cycle.
class NamedRouteJack : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(jack.unavailable());
        desk = std::make_unique<JackVirtualDevice>("Desk");
        booth = std::make_unique<JackVirtualDevice>("Booth 2");
        midi.start();
        usb = midi.usb.get();
        router = midi.router.get();
    }
    // The worker is stopped before the router stack it queues jobs against.
    void TearDown() override {
        worker.stop();
        midi.stop();
    }

    // One watchdog cycle's router work and USB input restart, waited for.
    void pass() {
        // Queued in the watchdog's order: named routes, motor fader echo, failed outputs, then the
        // USB input restart; `drainWorker` blocks until all four have run.
        router->resyncNamedRoutesAsync(worker);
        router->resyncMotorFaderEchoAsync(worker);
        router->retryFailedOutputsAsync(worker);
        usb->restartAsync(worker);
        drainWorker(worker);
    }
    int inputIndex(const std::string& name) {
        const auto names = usb->inputNames();
        auto it = std::find(names.begin(), names.end(), name);
        // -1 for a name not listed, which no real route index can equal.
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    }
    void expectBothWays(const Bytes& there, const Bytes& back) {
        desk->send(there);
        // A one-element expectation means the booth got exactly this message within the deadline,
        // not a copy or an echo.
        EXPECT_EQ(booth->waitReceived(1, kWaitDeadline), std::vector<Bytes>{there});
        booth->send(back);
        EXPECT_EQ(desk->waitReceived(1, kWaitDeadline), std::vector<Bytes>{back});
    }

    JackServer jack;
    std::unique_ptr<JackVirtualDevice> desk, booth, spare;
    JackUsbRouter midi;
    MidiUsb* usb = nullptr;
    MidiRouter* router = nullptr;
    MidiIoWorker worker;
};

TEST_F(NamedRouteJack, RouteSurvivesBothDevicesBeingReplugged) {
    // The route names "Booth" while the device is "Booth 2"; the assertion below expects it to
    // land on the index of "Booth 2".
    router->setNamedRoute({"usb", "Desk", "usb", "Booth"});
    ASSERT_EQ(router->getRoutes(), (std::vector<std::pair<int, int>>{{inputIndex("Desk"), inputIndex("Booth 2")}}))
        << ::testing::PrintToString(usb->inputNames());
    expectBothWays({0x90, 0x3C, 0x7F}, {0xB0, 0x07, 0x64});

    desk.reset();
    booth.reset();
    pass();
    // With neither end present, the pass leaves no route at all.
    EXPECT_TRUE(router->getRoutes().empty());

    // Back in another order, behind a newcomer, so both indices change.
    spare = std::make_unique<JackVirtualDevice>("Spare");
    booth = std::make_unique<JackVirtualDevice>("Booth 2");
    desk = std::make_unique<JackVirtualDevice>("Desk");
    pass();
    ASSERT_EQ(router->getRoutes(), (std::vector<std::pair<int, int>>{{inputIndex("Desk"), inputIndex("Booth 2")}}))
        << ::testing::PrintToString(usb->inputNames());
    expectBothWays({0xE0, 0x00, 0x40}, {0x80, 0x3C, 0x00});
    // The newcomer took an index the route once used, so it must get nothing.
    EXPECT_TRUE(spare->received().empty());
}

}  // namespace
