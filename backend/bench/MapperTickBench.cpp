// The cost of one mapping tick with 8 surfaces x 8 assigned strips on the in-memory MIDI
// platform, fed by a DHD client on the fake console: idle, and with every fader level and
// meter of the console changing before every tick.
#include "BenchFigure.h"
#include "MapperLoad.h"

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
#include "support/FakeDhdConsole.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

using namespace mapperload;

// Builds a single mapping service in memory: a console client fed by the fake console, eight
// in-memory surfaces with drivers, a matrix that assigns all 64 faders, and a mapper that ticks on
// a manual clock.
class Rig {
public:
    Rig() {
        Poco::Logger::root().setLevel(Poco::Message::PRIO_ERROR);
        // Every fader starts at step 0 before the client connects.
        for (int f = 0; f < kFaders; ++f) console.setFaderObject(f, faderJson(f, 0));
        CoreRecord core;
        core.id = "desk";
        core.host = console.hostPort();
        settings.upsert(core);
        dhd.getOrCreate("desk", core.host, "");
        std::vector<MatrixConnection> connections;
        for (int s = 0; s < kSurfaces; ++s) {
            const std::string name = surfaceName(s);
            ports->addInput(name);
            ports->addOutput(name);
            auto driver = std::make_shared<IconControl>(s, ports);
            driver->openOutput();
            icons->set(s, driver);
            settings.addSurface(s, s, "usb", name);
            // Surface s, strip i shows console fader s * 8 + i, so surface 2, strip 3 shows fader
            // 19.
            for (int i = 0; i < kStrips; ++i) connections.push_back({"desk", s * kStrips + i, "usb", name, i});
        }
        matrix.replaceAll(connections);
        ports->setRecordSent(false);
        // The mapper refreshes only after the client holds all 64 faders at step 0, and two ticks
        // run before any timing so that start-up output stays out of the measured ticks.
        waitForStep(0);
        mapper.refresh();
        tick();
        tick();
    }

    void tick() {
        // Advancing the manual clock by one period lets a tick behave as though 100 ms had passed,
        // without sleeping.
        clock.advance(std::chrono::milliseconds(100));
        mapper.tickOnce();
    }

    // The console reports new levels and meters for every fader in one update.
    void consoleStep(int step) {
        console.sendText(consoleUpdate(step));
        waitForStep(step);
    }

    std::size_t sentCount() const { return ports->sentCount(); }

private:
    void waitForStep(int step) {
        // Only the last fader is checked: once its level is in the client's snapshot with all 64
        // faders, the update is taken as applied.
        const std::string last = faderJson(kFaders - 1, step);
        Poco::JSON::Parser parser;
        // The expected level is read back through the JSON parser so the comparison uses the same
        // double the client parsed.
        const double level = parser.parse(last).extract<Poco::JSON::Object::Ptr>()->getValue<double>("fader");
        for (;;) {
            auto client = dhd.get("desk").client;
            const auto list = client ? client->snapshot() : std::vector<DhdFader>();
            if (list.size() == kFaders && list.back().fader == level) return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    MidiRouter router{ports};
    MidiUsb usb{ports};
    std::shared_ptr<IconHolderMap> icons = std::make_shared<IconHolderMap>(&router);
    MidiEventBus bus;
    TempDir dir;
    SettingsStore settings{dir.file("settings.json")};
    MatrixStore matrix{dir.file("matrix.json")};
    FakeDhdConsole console;
    DhdManager dhd;
    EmberManager ember;
    MidiIoWorker worker;
    ManualClock clock;
    // Members are initialized in declaration order, so the mapper, declared last, receives stores,
    // managers, router and worker that already exist.
    BackendMapper mapper{&settings, &matrix, &dhd, &ember, icons, &bus, &usb, {}, &router, &worker, clock};
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_MappingTickIdle(benchmark::State& state) {
    Rig rig;
    const auto before = rig.sentCount();
    double spent = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rig.tick();
        spent += seconds(std::chrono::steady_clock::now() - start);
        // Only the tick is timed; the iteration time given to the benchmark is the same span that
        // is added to spent.
        state.SetIterationTime(seconds(std::chrono::steady_clock::now() - start));
    }
    printFigure("mapping tick, 8 surfaces x 8 strips, idle", spent / static_cast<double>(state.iterations()) * 1e6, "us");
    state.counters["msgs/tick"] =
        benchmark::Counter(static_cast<double>(rig.sentCount() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MappingTickIdle)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MappingTickAllLevelsMoving(benchmark::State& state) {
    Rig rig;
    const auto before = rig.sentCount();
    int step = 0;
    double spent = 0;
    for (auto _ : state) {
        // Waiting for the client to take the new step happens outside the timed span, so only the
        // tick that maps the change is measured.
        rig.consoleStep(++step);
        const auto start = std::chrono::steady_clock::now();
        rig.tick();
        spent += seconds(std::chrono::steady_clock::now() - start);
        state.SetIterationTime(seconds(std::chrono::steady_clock::now() - start));
    }
    printFigure("mapping tick, 8 surfaces x 8 strips, every level moving",
                spent / static_cast<double>(state.iterations()) * 1e6, "us");
    state.counters["msgs/tick"] =
        benchmark::Counter(static_cast<double>(rig.sentCount() - before) / static_cast<double>(state.iterations()));
}
// A fixed 500 iterations is used: each step waits on the fake console, so leaving the count to the
// library would make the run long.
BENCHMARK(BM_MappingTickAllLevelsMoving)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
