#pragma once

#include "core/MidiIoWorker.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "stores/SettingsStore.h"
#include "support/DrainWorker.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "surfaces/IconHolderMap.h"
#include "surfaces/SurfaceRecordKeeper.h"

#include <gtest/gtest.h>

#include <future>

// The in-memory MIDI platform with a router, a started USB endpoint, a surface
// registry, a worker and a settings store, as the service wires them.
class SurfaceFixture : public ::testing::Test {
protected:
    using Bytes = std::vector<unsigned char>;

    void SetUp() override {
        previous = midiPortLayer();
        setMidiPortLayer(ports);
        router.setUsb(&usb);
        router.start();
        usb.setClock(clock);
        MidiRouter* r = &router;
        usb.start([r](int port, const Bytes& bytes) { r->routeUsb(port, bytes); });
        settings = std::make_unique<SettingsStore>(dir.file("settings.json"));
    }
    void TearDown() override {
        worker.stop();
        usb.stop();
        router.stop();
        setMidiPortLayer(previous);
    }

    SurfaceServices services(bool withSettings = true) {
        SurfaceServices s;
        s.router = &router;
        s.usb = &usb;
        s.icons = &icons;
        s.io = &worker;
        s.settings = withSettings ? settings.get() : nullptr;
        s.clock = &clock;
        return s;
    }
    void drain() { drainWorker(worker); }
    void addPair(const std::string& name) {
        ports->addInput(name);
        ports->addOutput(name);
    }
    // A driver with an open output on `out`, registered (and so attached to the router) under `in` as the wiring would.
    std::shared_ptr<IconControl> registered(int in, int out, MidiSendTarget* rtp = nullptr) {
        auto driver = std::make_shared<IconControl>(out, ports);
        if (rtp) driver->setRtpOutput(rtp, in);
        EXPECT_TRUE(driver->openOutput());
        icons.set(in, driver);
        return driver;
    }

    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    std::shared_ptr<MidiPortLayer> previous;
    // The time of the USB endpoint, the registry and the watchdog.
    ManualClock clock;
    MidiRouter router{ports};
    MidiUsb usb{ports};
    IconHolderMap icons{&router, clock};
    TempDir dir;
    std::unique_ptr<SettingsStore> settings;
    LogCapture appLog{"Application"};
    LogCapture serviceLog{"MidiService"};
    MidiIoWorker worker;
};
