// The service's CPU share while it maps 8 JACK surfaces x 8 strips onto a fake DHD
// console in a private namespace: idle, and with every fader level and meter of the
// console changing every 100 ms. Read from /proc/<pid>/stat; goals: under 1% of one
// core idle, under 5% with every level moving.
//
// Before and after the service, the floor of any JACK client in its place: a process of this program
// with one MIDI input and one output joined to every surface on the same server and period,
// whose process callback only empties its output. Each client is woken once a period and
// wakes the clients after it (here the eight surfaces' sinks) when it is done, so what the
// service costs over that floor is its own.
//
//   MapperLoadBench [SECONDS measured per case, default 20]
#include "BenchFigure.h"
#include "MapperLoad.h"
#include "ServiceCpu.h"

#include "stores/MatrixStore.h"
#include "support/JackServer.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <map>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace mapperload;
using namespace servicecpu;

namespace {

bool allShown(std::vector<std::unique_ptr<JackVirtualDevice>>& devices) {
    for (int s = 0; s < kSurfaces; ++s) {
        const std::string label = "Ch " + std::to_string(s * kStrips + kStrips - 1);
        bool seen = false;
        for (const auto& m : devices[static_cast<std::size_t>(s)]->received())
            seen = seen || (!m.empty() && m[0] == 0xF0 && std::string(m.begin(), m.end()).find(label) != std::string::npos);
        if (!seen) return false;
    }
    return true;
}

std::unique_ptr<ChildProcess> startService(const PrivateNamespace& ns) {
    auto svc = std::make_unique<ChildProcess>(serviceCommand(ns));
    if (!svc->waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) {
        std::fprintf(stderr, "service did not start:\n%s\n", svc->stderrText().c_str());
        std::exit(1);
    }
    return svc;
}

constexpr const char* kFloorFlag = "--jack-floor";

struct FloorPorts {
    jack_port_t* in = nullptr;
    jack_port_t* out = nullptr;
};

int floorCycle(jack_nframes_t frames, void* arg) {
    // An output buffer keeps what the last period put there unless it is emptied.
    jack_midi_clear_buffer(jack_port_get_buffer(static_cast<FloorPorts*>(arg)->out, frames));
    return 0;
}

// The bare client, run as a process of its own until SIGTERM.
int runFloorClient() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);  // JACK's threads inherit it
    jack_client_t* client = jack_client_open("qv-bench-floor", JackNoStartServer, nullptr);
    if (!client) return 1;
    FloorPorts ports{jack_port_register(client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0),
                     jack_port_register(client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0)};
    if (!ports.in || !ports.out || jack_set_process_callback(client, floorCycle, &ports) != 0 ||
        jack_activate(client) != 0)
        return 1;
    // Joined to every surface as the service is: the clients a client wakes when its period is
    // done are part of its hand-off.
    const std::string surfaces = "^" + kSurfaceNamePrefix;
    const char** sources = jack_get_ports(client, surfaces.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput);
    const char** sinks = jack_get_ports(client, surfaces.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    int joined = 0;
    for (const char** port = sources; port && *port; ++port)
        joined += jack_connect(client, *port, jack_port_name(ports.in)) == 0;
    for (const char** port = sinks; port && *port; ++port)
        joined += jack_connect(client, jack_port_name(ports.out), *port) == 0;
    jack_free(sources);
    jack_free(sinks);
    if (joined != 2 * kSurfaces) return 1;
    std::printf("floor ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&term, &signal);
    jack_client_close(client);
    return 0;
}

std::unique_ptr<ChildProcess> startFloorClient() {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return nullptr;
    auto floor = std::make_unique<ChildProcess>(std::vector<std::string>{self, kFloorFlag});
    if (!floor->waitForStdoutLine("floor ready", 30s)) return nullptr;
    return floor;
}

bool stopService(std::unique_ptr<ChildProcess>& svc) {
    svc->signal(SIGTERM);
    const bool clean = svc->waitExit(30s) == 0;
    svc.reset();
    return clean;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == kFloorFlag) return runFloorClient();
    const std::chrono::seconds span(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
    Poco::Logger::root().setLevel(Poco::Message::PRIO_ERROR);
    JackServer jack;
    if (!jack.running()) {
        std::fprintf(stderr, "JACK server unavailable: %s\n", jack.failure().c_str());
        return 1;
    }
    std::vector<std::unique_ptr<JackVirtualDevice>> devices;
    for (int s = 0; s < kSurfaces; ++s) devices.push_back(std::make_unique<JackVirtualDevice>(surfaceName(s)));
    // Alone in the service's place in the graph (with a client beside it, whichever of the two
    // ends its period last wakes the sinks), before the service and after it: the machine's
    // load moves more between cases than the service's own share.
    const auto measureFloor = [&](Sample& floor) {
        auto floorClient = startFloorClient();
        if (!floorClient) return false;
        std::this_thread::sleep_for(2s);
        floor = measure(floorClient->pid(), span);
        floorClient->signal(SIGTERM);
        if (floorClient->waitExit(30s) != 0) std::fprintf(stderr, "the bare JACK client did not exit cleanly\n");
        return true;
    };
    Sample floorBefore, floorAfter;
    if (!measureFloor(floorBefore)) {
        std::fprintf(stderr, "the bare JACK client did not start\n");
        return 1;
    }

    TempDir library;
    PrivateNamespace ns(library.path());
    std::unique_ptr<FakeDhdConsole> console;
    ns.runInNetwork([&] { console = std::make_unique<FakeDhdConsole>(); });
    for (int f = 0; f < kFaders; ++f) console->setFaderObject(f, faderJson(f, 0));

    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    std::string surfaces;
    std::vector<MatrixConnection> connections;
    for (int s = 0; s < kSurfaces; ++s) {
        // The ports are guesses; the surface records follow the units by name.
        surfaces += std::string(s ? "," : "") + R"({"portIn":)" + std::to_string(s) + R"(,"portOut":)" +
                    std::to_string(s) + R"(,"kind":"usb","name":")" + surfaceName(s) + R"(","routeTo":"Mapper"})";
        for (int i = 0; i < kStrips; ++i) connections.push_back({"desk", s * kStrips + i, "usb", surfaceName(s), i});
    }
    writeFile(data + "/settings.json", R"({"cores":[{"id":"desk","host":")" + console->hostPort() +
                                           R"(","connMode":"dhd"}],"surfaces":[)" + surfaces + "]}");

    // The same service with its surfaces and console but nothing assigned: what the mapping adds to.
    writeFile(data + "/matrix.json", MatrixStore::toText({}, {}));
    auto svc = startService(ns);
    std::this_thread::sleep_for(15s);  // start-up wait and the watchdog's wiring of every surface
    const Sample unmapped = measure(svc->pid(), span);
    if (!stopService(svc)) std::fprintf(stderr, "the unmapped service did not exit cleanly\n");

    writeFile(data + "/matrix.json", MatrixStore::toText(connections, {}));
    svc = startService(ns);
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!allShown(devices) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (!allShown(devices)) {
        std::fprintf(stderr, "not every surface was mapped:\n%s\n", svc->stderrText().c_str());
        return 1;
    }
    std::this_thread::sleep_for(4s);  // past the first full resend
    const auto heard = [&] {
        std::size_t n = 0;
        for (const auto& d : devices) n += d->received().size();
        return n;
    };
    const std::size_t beforeIdle = heard();
    const Sample idle = measure(svc->pid(), span);
    const std::size_t sentIdle = heard() - beforeIdle;

    std::atomic<bool> moving{true};
    std::thread feeder([&] {
        for (int step = 1; moving; ++step) {
            console->sendText(consoleUpdate(step));
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(1s);
    const Sample busy = measure(svc->pid(), span);
    moving = false;
    feeder.join();

    const std::size_t messages = heard();
    const bool stopped = stopService(svc);
    if (!measureFloor(floorAfter)) {
        std::fprintf(stderr, "the bare JACK client did not start again\n");
        return 1;
    }
    const double floor = (floorBefore.exact + floorAfter.exact) / 2;
    std::printf("service CPU, %d surfaces x %d strips on JACK, one DHD console of %d faders, load %s\n", kSurfaces,
                kStrips, kFaders, loadAverage().c_str());
    auto report = [](const char* what, const Sample& s) {
        std::printf("  %-46s %5.2f %% of one core (by /proc stat ticks: %.2f %%)\n    busiest threads: %s\n", what,
                    s.exact, s.ticks, s.threads.c_str());
    };
    report("nothing assigned (baseline):", unmapped);
    report("mapped, idle (goal < 1 %):", idle);
    report("a bare JACK MIDI client in its place, before:", floorBefore);
    report("the same after (the floor: their mean):", floorAfter);
    std::printf("  mapped, idle, over the floor: %.2f %% of one core\n", idle.exact - floor);
    report("mapped, every level moving 10/s (goal < 5 %):", busy);
    printFigure("mapping load, 8 JACK surfaces x 8 strips: service CPU, nothing assigned", unmapped.exact, "%");
    printFigure("mapping load, 8 JACK surfaces x 8 strips: service CPU, mapped and idle", idle.exact, "%", "< 1");
    printFigure("mapping load: a bare JACK MIDI client's CPU in the service's place on the same server and period (floor)",
                floor, "%");
    printFigure("mapping load, 8 JACK surfaces x 8 strips: service CPU, mapped and idle, over the floor",
                idle.exact - floor, "%");
    printFigure("mapping load, 8 JACK surfaces x 8 strips: service CPU, every level moving 10/s", busy.exact, "%",
                "< 5");
    // Idle is not silent: lit meters go out again every 200 ms.
    std::printf("  MIDI messages the surfaces received while mapped: %zu, %zu of them while idle\n", messages, sentIdle);
    return stopped ? 0 : 1;
}
