#pragma once

#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "core/MidiEventBus.h"
#include "core/MidiIoWorker.h"
#include "mapper/BackendMapper.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "support/HexBytes.h"
#include "support/TempDir.h"
#include "support/WebTestServer.h"
#include "surfaces/IconHolderMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// One request and the answer it must get.
struct Exchange {
    std::string method;
    std::string body;
    int status;
    std::string answer;
};

// The web port's endpoints over loopback on the service's objects as the service
// wires them: the in-memory MIDI platform, real drivers, router, registry and stores
// in a temp dir, and the mapping. Each test builds the state it needs, then serve().
class EndpointFixture : public ::testing::Test {
protected:
    using Bytes = std::vector<unsigned char>;

    void SetUp() override {
        previous = midiPortLayer();
        setMidiPortLayer(ports);
        router.setUsb(&usb);
        router.start();
        MidiRouter* r = &router;
        usb.start([r](int port, const Bytes& bytes) { r->routeUsb(port, bytes); });
        settings = std::make_unique<SettingsStore>(dir.file("settings.json"));
        matrix = std::make_unique<MatrixStore>(dir.file("matrix.json"));
        state.usb = &usb;
        state.router = &router;
        state.icons = icons;
        state.settings = settings.get();
    }
    void TearDown() override {
        web.reset();
        mapper.reset();
        worker.stop();
        usb.stop();
        router.stop();
        setMidiPortLayer(previous);
    }

    // The mapping as the service makes it, for the endpoints that use it.
    void withMapper() {
        mapper = std::make_unique<BackendMapper>(settings.get(), matrix.get(), &dhd, &ember, icons, &bus, &usb,
                                                 std::vector<RtpMidiServer*>{}, &router, &worker);
        state.mapper = mapper.get();
    }
    WebTestServer& serve() {
        web = std::make_unique<WebTestServer>(state);
        return *web;
    }

    // Every exchange on one path answered as the table says, in JSON; with `cors`,
    // the cross-origin header must have that value ("" for none).
    void expectAnswers(const std::string& path, const std::vector<Exchange>& table, const char* cors = nullptr) {
        for (const auto& x : table) {
            const HttpReply r = web->call(x.method, path, x.body);
            const std::string what = x.method + " " + path + " " + x.body;
            EXPECT_EQ(r.status, x.status) << what;
            EXPECT_EQ(r.body, x.answer) << what;
            EXPECT_EQ(r.contentType, "application/json") << what;
            if (cors) {
                EXPECT_EQ(r.header("Access-Control-Allow-Origin"), cors) << what;
            }
        }
    }

    // A device with an input and an output of this name at the next port index.
    int device(const std::string& name) {
        const int port = static_cast<int>(ports->inputNames().size());
        ports->addInput(name);
        ports->addOutput(name);
        usb.restart();
        return port;
    }
    // A surface driver on a new device, open and registered as the wiring leaves it.
    std::shared_ptr<IconControl> surface(const std::string& name) {
        const int port = device(name);
        auto driver = std::make_shared<IconControl>(port, ports);
        EXPECT_TRUE(driver->openOutput());
        icons->set(port, driver);
        return driver;
    }
    // What went out on the named output since the last call, as hex.
    std::vector<std::string> sentTo(const std::string& output) {
        std::vector<std::string> out;
        for (const auto& s : ports->sent())
            if (s.output == output) out.push_back(toHex(s.bytes));
        ports->clearSent();
        return out;
    }

    TempDir dir;
    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    std::shared_ptr<MidiPortLayer> previous;
    MidiRouter router{ports};
    MidiUsb usb{ports};
    MidiEventBus bus;
    MidiIoWorker worker;
    std::shared_ptr<IconHolderMap> icons = std::make_shared<IconHolderMap>(&router);
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<MatrixStore> matrix;
    DhdManager dhd;
    EmberManager ember;
    std::unique_ptr<BackendMapper> mapper;
    AppState state;
    std::unique_ptr<WebTestServer> web;
};
