#include "core/MidiIoWorker.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/JackServer.h"
#include "support/JackUsbRouter.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "stores/SettingsStore.h"
#include "surfaces/IconHolderMap.h"
#include "surfaces/SurfaceWatchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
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
        QV_REQUIRE_PART(jack.unavailable());
        midi.start();
        usb = midi.usb.get();
        router = midi.router.get();
        previous = midiPortLayer();
        setMidiPortLayer(midi.ports);
        worker = std::make_unique<MidiIoWorker>();
        icons.emplace(router);
        watchWith(nullptr);
    }
    // A fresh watchdog, with or without surface records.
    void watchWith(SettingsStore* settings) {
        SurfaceServices services;
        services.router = router;
        services.usb = usb;
        services.icons = &*icons;
        services.io = worker.get();
        services.settings = settings;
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
    LogCapture appLog{"Application"};
};

TEST_F(SurfaceWatchdogJack, SurfacePluggedInLaterIsFoundWiredRemovedAndFoundAgain) {
    step();
    ASSERT_EQ(watch->primaryPort(), -1);

    auto device = std::make_unique<JackVirtualDevice>("iCON P1-M");
    ASSERT_TRUE(adoptedWithin(2));
    const int port = watch->primaryPort();
    EXPECT_GE(port, 0);
    EXPECT_FALSE(device->waitReceived(1, kWaitDeadline).empty()) << "the surface is initialised";

    device.reset();
    step();
    EXPECT_EQ(watch->primaryPort(), -1);
    EXPECT_EQ(icons->get(port), nullptr);

    device = std::make_unique<JackVirtualDevice>("iCON P1-M");
    ASSERT_TRUE(adoptedWithin(2));
    EXPECT_FALSE(device->waitReceived(1, kWaitDeadline).empty()) << "the surface is initialised again";
}

// Unplugged and plugged in again in the seconds between its automatic open and
// the pass that would adopt it: the first handle reaches nothing any more, so the
// surface is opened and initialised again, and works both ways.
TEST_F(SurfaceWatchdogJack, SurfacePluggedInAgainBeforeItsAdoptionIsOpenedAgainAndWorks) {
    auto device = std::make_unique<JackVirtualDevice>("iCON P1-M");
    step();  // opened and initialised; adopted only at the next pass
    ASSERT_FALSE(device->waitReceived(1, kWaitDeadline).empty());
    device.reset();
    device = std::make_unique<JackVirtualDevice>("iCON P1-M");
    ASSERT_TRUE(adoptedWithin(3));
    EXPECT_FALSE(device->waitReceived(1, kWaitDeadline).empty()) << "the surface is initialised again";
    EXPECT_TRUE(appLog.contains("Auto-iCON open result for port 0 dropped -- its device went away since it was opened"))
        << appLog.dump();

    auto driver = icons->get(watch->primaryPort());
    ASSERT_NE(driver, nullptr);
    const std::size_t before = device->received().size();
    driver->setFader(0, 8192);
    EXPECT_GT(device->waitReceived(before + 1, kWaitDeadline).size(), before) << "the driver reaches the surface";

    std::promise<void> moved;
    auto movedOnce = std::make_shared<std::once_flag>();
    {
        std::lock_guard<std::mutex> lock(driver->stateMutex);
        driver->onFader = [&moved, movedOnce](int, int) { std::call_once(*movedOnce, [&] { moved.set_value(); }); };
    }
    auto arrived = moved.get_future();
    const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
    while (arrived.wait_for(100ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline)
        device->send({0xE0, 0x00, 0x40});
    EXPECT_EQ(arrived.wait_for(0s), std::future_status::ready) << "the surface's input reaches its driver";
    std::lock_guard<std::mutex> lock(driver->stateMutex);
    driver->onFader = nullptr;
}

// Two named surfaces unplugged and plugged back in the other order swap their
// port indices: each record follows its unit, and each unit is driven on its own
// device, with its own driver.
TEST_F(SurfaceWatchdogJack, TwoNamedSurfacesPluggedBackInTheOtherOrderAreEachDrivenOnTheirOwn) {
    TempDir dir;
    SettingsStore settings(dir.file("settings.json"));
    watchWith(&settings);
    std::map<std::string, std::unique_ptr<JackVirtualDevice>> units;
    for (const char* name : {"Desk A", "Desk B"}) units[name] = std::make_unique<JackVirtualDevice>(name);
    ASSERT_EQ(usb->inputNames(), (std::vector<std::string>{"Desk A", "Desk B"}));
    settings.addSurface(0, 0, "usb", "Desk A");
    settings.addSurface(1, 1, "usb", "Desk B");
    step();
    const std::map<std::string, std::shared_ptr<IconControl>> before = {{"Desk A", icons->get(0)},
                                                                        {"Desk B", icons->get(1)}};
    ASSERT_TRUE(before.at("Desk A") && before.at("Desk B"));

    units.clear();
    for (const char* name : {"Desk B", "Desk A"}) units[name] = std::make_unique<JackVirtualDevice>(name);
    ASSERT_EQ(usb->inputNames(), (std::vector<std::string>{"Desk B", "Desk A"}));
    auto wired = [&] {
        for (const auto& record : settings.listSurfaces()) {
            auto driver = icons->get(record.portIn);
            if (!driver || !driver->snapshot().outputOpen || driver->outputLost()) return false;
        }
        return true;
    };
    for (int pass = 0; pass < 3 && !(pass > 0 && wired()); ++pass) step();
    ASSERT_TRUE(wired());

    // A fader position of its own for each unit, sent through the driver of its record.
    std::map<std::string, Bytes> moves;
    int value = 1000;
    for (const auto& record : settings.listSurfaces()) {
        SCOPED_TRACE(record.name);
        EXPECT_EQ(record.portIn, record.name == "Desk B" ? 0 : 1);
        auto driver = icons->get(record.portIn);
        EXPECT_EQ(driver->outputPortName(), record.name);
        EXPECT_TRUE(driver != before.at(record.name == "Desk A" ? "Desk B" : "Desk A")) << "not the other unit's driver";
        value += 1000;
        moves[record.name] = {0xE0, static_cast<unsigned char>(value & 0x7F), static_cast<unsigned char>(value >> 7)};
        driver->setFader(0, value);
    }
    auto holds = [](const std::vector<Bytes>& got, const Bytes& message) {
        return std::find(got.begin(), got.end(), message) != got.end();
    };
    for (const auto& [name, move] : moves) {
        auto& device = *units[name];
        const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
        while (!holds(device.received(), move) && std::chrono::steady_clock::now() < deadline)
            device.waitReceived(device.received().size() + 1, 100ms);
        EXPECT_TRUE(holds(device.received(), move)) << name << ": its strips drive its own device";
    }
    for (const auto& [name, move] : moves)
        for (const auto& [other, device] : units)
            if (other != name) {
                EXPECT_FALSE(holds(device->received(), move)) << other << " got the strips of " << name;
            }
}

}  // namespace
