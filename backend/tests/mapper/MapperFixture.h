#pragma once

#include "console/CoreClients.h"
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
#include "surfaces/IconHolderMap.h"
#include "support/EmberTestProvider.h"
#include "support/FakeDhdConsole.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// The mapping as the service wires it, on the in-memory MIDI platform with real
// drivers, real stores in a temp dir, a real DHD client talking to the fake console
// over loopback, and a clock the test moves. Ticks run when the test says so.
class MapperFixture : public ::testing::Test {
protected:
    using Bytes = std::vector<unsigned char>;
    using Btn = IconControl::Btn;
    static constexpr auto kWait = kWaitDeadline;

    void SetUp() override {
        previous = midiPortLayer();
        setMidiPortLayer(ports);
        router.setUsb(&usb);
        router.start();
        MidiRouter* r = &router;
        usb.start([r](int port, const Bytes& bytes) { r->routeUsb(port, bytes); });
        settings = std::make_unique<SettingsStore>(dir.file("settings.json"));
        matrix = std::make_unique<MatrixStore>(dir.file("matrix.json"));
    }
    void TearDown() override {
        mapper.reset();
        worker.stop();
        usb.stop();
        router.stop();
        setMidiPortLayer(previous);
    }

    // A surface pair named `name` at the next port index, wired for the mapping as
    // the surface records would wire it; returns its driver.
    std::shared_ptr<IconControl> surface(const std::string& name, bool routed = true) {
        const int port = static_cast<int>(ports->inputNames().size());
        ports->addInput(name);
        ports->addOutput(name);
        usb.restart();
        auto driver = std::make_shared<IconControl>(port, ports);
        EXPECT_TRUE(driver->openOutput());
        icons->set(port, driver);
        EXPECT_TRUE(settings->addSurface(port, port, "usb", name));
        if (!routed) {
            EXPECT_TRUE(settings->setSurfaceRouteTo(port, "No Routing", "usb", name));
        }
        return driver;
    }

    // A DHD core on the fake console whose client runs, as start-up makes it.
    void dhdCore(const std::string& id, FakeDhdConsole& on, const std::string& token = "") {
        dhdCore(id, on.hostPort(), token);
    }
    // The same, reached at `hostPort` (a link in front of the console).
    void dhdCore(const std::string& id, const std::string& hostPort, const std::string& token = "") {
        CoreRecord core;
        core.id = id;
        core.host = hostPort;
        core.token = token;
        ASSERT_TRUE(settings->upsert(core));
        consoles->getOrCreate(id, core.host, token);
        ASSERT_TRUE(waitFor([&] { return !faders(id).empty(); })) << "the console's faders arrive";
    }
    // An Ember+ core record and its client, as a save makes them.
    void emberCore(const std::string& id, const std::string& host) {
        CoreRecord core;
        core.id = id;
        core.host = host;
        core.connMode = "ember";
        ASSERT_TRUE(settings->upsert(core));
        followStoredCore(*settings, consoles, &ember, id);
    }
    // The iCON surface with an Ember+ channel on strip 0, once the core's client shows it.
    std::shared_ptr<IconControl> emberStrip(EmberTestProvider& provider, int channel, const std::string& label) {
        return emberStrip(provider.port(), channel, label);
    }
    // The same, with the provider reached at `port` (a link in front of it).
    std::shared_ptr<IconControl> emberStrip(int port, int channel, const std::string& label) {
        emberCore("emb1", "127.0.0.1:" + std::to_string(port));
        auto driver = surface("iCON P1-M");
        EXPECT_TRUE(matrix->connect({"emb1", channel, "usb", "iCON P1-M", 0}));
        make();
        attach();
        EXPECT_TRUE(waitFor([&] {
            tick();
            return cell(driver->snapshot().lcdLine1, 0) == label;
        })) << "the mapping shows the channel";
        return driver;
    }
    std::vector<DhdFader> faders(const std::string& id) {
        auto client = consoles->get(id).client;
        return client ? client->snapshot() : std::vector<DhdFader>();
    }
    // The client's cached record of one fader, once it satisfies pred.
    bool waitFader(const std::string& id, int index, const std::function<bool(const DhdFader&)>& pred) {
        return waitFor([&] {
            for (const auto& f : faders(id))
                if (f.index == index) return pred(f);
            return false;
        });
    }
    // The console changes a fader; the client has seen it when this returns true.
    bool consoleSets(FakeDhdConsole& on, const std::string& id, int index, const std::string& json,
                     const std::function<bool(const DhdFader&)>& seen) {
        on.pushUpdate(index, json);
        return waitFader(id, index, seen);
    }

    void assign(const std::string& core, int fader, const std::string& surfaceName, int strip) {
        ASSERT_TRUE(matrix->connect({core, fader, "usb", surfaceName, strip}));
    }

    BackendMapper& make(bool withSettings = true, bool withMatrix = true, std::vector<RtpMidiServer*> rtp = {}) {
        mapper = std::make_unique<BackendMapper>(withSettings ? settings.get() : nullptr,
                                                 withMatrix ? matrix.get() : nullptr, consoles, &ember, icons, &bus, &usb,
                                                 std::move(rtp), &router, &worker, clock);
        mapper->refresh();
        return *mapper;
    }
    // Ticks 100 ms apart on the test clock.
    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            later(100);
            mapper->tickOnce();
        }
    }
    // The test clock in the mapping's milliseconds, and moving it on.
    std::int64_t nowMs() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count(); }
    void later(std::int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }
    // Whatever was posted to the worker has run.
    void drain() {
        std::promise<void> ran;
        worker.post([&ran] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
    }
    // Attached on the first tick, sent its picture on the second.
    void attach() { tick(2); }

    std::shared_ptr<BackendMapper::SurfaceEntity> entity(const std::string& name) {
        for (auto& e : mapper->surfaceEntities())
            if (e->name == name) return e;
        return nullptr;
    }
    BackendMapper::Strip strip(const std::string& name, int i) {
        auto e = entity(name);
        if (!e) return {};
        std::lock_guard<std::mutex> lock(e->lock);
        return e->strips[static_cast<std::size_t>(i)];
    }

    // What went out to the surface's output since the last call.
    std::vector<Bytes> sent(const std::string& output) {
        std::vector<Bytes> out;
        for (const auto& s : ports->sent())
            if (s.output == output) out.push_back(s.bytes);
        ports->clearSent();
        return out;
    }
    static int count(const std::vector<Bytes>& messages, const std::function<bool(const Bytes&)>& pred) {
        int n = 0;
        for (const auto& m : messages) n += pred(m) ? 1 : 0;
        return n;
    }
    static bool isFader(const Bytes& m, int strip) { return m.size() == 3 && m[0] == 0xE0 + strip; }
    static bool isMeter(const Bytes& m, int strip) { return m.size() == 2 && m[0] == 0xD0 && (m[1] >> 4) == strip; }
    static bool isLed(const Bytes& m, int note) { return m.size() == 3 && m[0] == 0x90 && m[1] == note; }
    static bool isColours(const Bytes& m) { return m.size() > 6 && m[1] == 0x00 && m[2] == 0x02 && m[3] == 0x4E; }
    static int faderValue(const Bytes& m) { return m[1] | (m[2] << 7); }
    static std::string cell(const std::string& line, int strip) { return line.substr(7 * static_cast<std::size_t>(strip), 7); }

    // A surface message arriving on the named input, delivered as the platform delivers it.
    void fromSurface(const std::string& input, const Bytes& message) { ASSERT_EQ(ports->inject(input, message), 1); }
    void touch(const std::string& input, int strip, bool on) {
        fromSurface(input, {0x90, static_cast<unsigned char>(104 + strip), static_cast<unsigned char>(on ? 127 : 0)});
    }
    void moveFader(const std::string& input, int strip, int position) {
        fromSurface(input, {static_cast<unsigned char>(0xE0 + strip), static_cast<unsigned char>(position & 0x7F),
                            static_cast<unsigned char>(position >> 7)});
    }
    void press(const std::string& input, int note) {
        fromSurface(input, {0x90, static_cast<unsigned char>(note), 127});
        fromSurface(input, {0x90, static_cast<unsigned char>(note), 0});
    }
    void turn(const std::string& input, int vpot, int delta) {
        const unsigned char value = delta > 0 ? static_cast<unsigned char>(delta) : static_cast<unsigned char>(0x40 - delta);
        fromSurface(input, {0xB0, static_cast<unsigned char>(16 + vpot), value});
    }

    // The "set" requests the console received for one fader path, as payload texts.
    std::vector<std::string> setsOf(FakeDhdConsole& on, int index, const std::string& key) {
        std::vector<std::string> out;
        for (const auto& r : on.requestsFor("set", "/audio/mixers/0/faders/" + std::to_string(index) + "/" + key))
            out.push_back(r->get("payload").toString());
        return out;
    }

    static bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
        return waitUntil(pred, timeout);
    }

    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    std::shared_ptr<MidiPortLayer> previous;
    MidiRouter router{ports};
    MidiUsb usb{ports};
    std::shared_ptr<IconHolderMap> icons = std::make_shared<IconHolderMap>(&router);  // tells the router too
    MidiEventBus bus;
    TempDir dir;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<MatrixStore> matrix;
    FakeDhdConsole console;  // outlives the clients
    DhdManager dhd;
    DhdManager* consoles = &dhd;  // the one the mapping and these helpers use
    EmberManager ember;
    MidiIoWorker worker;
    ManualClock clock;  // the mapping's
    LogCapture mapperLog{"BackendMapper"};
    std::unique_ptr<BackendMapper> mapper;
};
