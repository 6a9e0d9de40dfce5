// The service's CPU share while it maps 8 JACK surfaces x 8 strips onto a fake DHD
// console in a private namespace: idle, and with every fader level and meter of the
// console changing every 100 ms. Read from /proc/<pid>/stat; goals: under 1% of one
// core idle, under 5% with every level moving.
//
//   MapperLoadBench [SECONDS measured per case, default 20]
#include "BenchFigure.h"
#include "MapperLoad.h"

#include "stores/MatrixStore.h"
#include "support/JackServer.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <map>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace mapperload;

namespace {

// CPU time of one thread ("pid/task/tid"), in seconds: as /proc/.../stat counts it (whole
// clock ticks charged to whoever runs when the tick fires, which overcharges a thread that
// wakes on a timer) and as the scheduler measures it (/proc/.../schedstat, nanoseconds).
struct CpuTime {
    double ticks = 0;
    double exact = 0;
};

CpuTime cpuTime(const std::string& task) {
    CpuTime t;
    std::ifstream stat("/proc/" + task + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) return t;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    t.ticks = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream sched("/proc/" + task + "/schedstat");
    long long ns = 0;
    sched >> ns;
    t.exact = static_cast<double>(ns) / 1e9;
    return t;
}

std::string threadName(const std::string& task) {
    std::ifstream in("/proc/" + task + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The service's share and its busiest threads' (the mapping's timer is "qv-mapper").
struct Sample {
    double exact = 0;  // percent of one core, scheduler time
    double ticks = 0;  // percent of one core, /proc/<pid>/stat
    std::string threads;
};

Sample measure(pid_t pid, std::chrono::seconds span) {
    const std::string self = std::to_string(pid);
    std::map<std::string, CpuTime> before;
    for (Poco::DirectoryIterator it("/proc/" + self + "/task"), end; it != end; ++it)
        before[self + "/task/" + it.name()] = cpuTime(self + "/task/" + it.name());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Sample sample;
    std::vector<std::pair<double, std::string>> used;
    for (auto& [task, was] : before) {
        const CpuTime now = cpuTime(task);
        const double exact = 100.0 * (now.exact - was.exact) / wall;
        sample.exact += exact;
        sample.ticks += 100.0 * (now.ticks - was.ticks) / wall;
        used.emplace_back(exact, threadName(task));
    }
    std::sort(used.rbegin(), used.rend());
    for (std::size_t i = 0; i < used.size() && i < 4; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%s%s %.2f %%", i ? ", " : "", used[i].second.c_str(), used[i].first);
        sample.threads += line;
    }
    sample.threads += " (" + std::to_string(used.size()) + " threads)";
    return sample;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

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

bool stopService(std::unique_ptr<ChildProcess>& svc) {
    svc->signal(SIGTERM);
    const bool clean = svc->waitExit(30s) == 0;
    svc.reset();
    return clean;
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds span(argc > 1 ? std::max(1, std::atoi(argv[1])) : 20);
    Poco::Logger::root().setLevel(Poco::Message::PRIO_ERROR);
    JackServer jack;
    if (!jack.running()) {
        std::fprintf(stderr, "JACK server unavailable: %s\n", jack.failure().c_str());
        return 1;
    }
    std::vector<std::unique_ptr<JackVirtualDevice>> devices;
    for (int s = 0; s < kSurfaces; ++s) devices.push_back(std::make_unique<JackVirtualDevice>(surfaceName(s)));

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
    const Sample idle = measure(svc->pid(), span);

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

    std::size_t messages = 0;
    for (const auto& d : devices) messages += d->received().size();
    std::printf("service CPU, %d surfaces x %d strips on JACK, one DHD console of %d faders, load %s\n", kSurfaces,
                kStrips, kFaders, loadAverage().c_str());
    auto report = [](const char* what, const Sample& s) {
        std::printf("  %-46s %5.2f %% of one core (by /proc stat ticks: %.2f %%)\n    busiest threads: %s\n", what,
                    s.exact, s.ticks, s.threads.c_str());
    };
    report("nothing assigned (baseline):", unmapped);
    report("mapped, idle (goal < 1 %):", idle);
    report("mapped, every level moving 10/s (goal < 5 %):", busy);
    printFigure("mapping load, 8 JACK surfaces x 8 strips: service CPU, nothing assigned", unmapped.exact, "%");
    printFigure("mapping load, 8 JACK surfaces x 8 strips: service CPU, mapped and idle", idle.exact, "%", "< 1");
    printFigure("mapping load, 8 JACK surfaces x 8 strips: service CPU, every level moving 10/s", busy.exact, "%",
                "< 5");
    std::printf("  MIDI messages the surfaces received while mapped: %zu\n", messages);
    return stopService(svc) ? 0 : 1;
}
