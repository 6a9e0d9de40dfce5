#pragma once

// The CPU share of a running process and of its busiest threads, read from /proc, for
// the benchmarks that run the service.

#include <Poco/DirectoryIterator.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace servicecpu {

// CPU time of one thread ("pid/task/tid"), in seconds: as /proc/.../stat counts it (whole
// clock ticks charged to whoever runs when the tick fires, which overcharges a thread that
// wakes on a timer) and as the scheduler measures it (/proc/.../schedstat, nanoseconds).
struct CpuTime {
    double ticks = 0;
    double exact = 0;
};

inline CpuTime cpuTime(const std::string& task) {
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

inline std::string threadName(const std::string& task) {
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

inline Sample measure(pid_t pid, std::chrono::seconds span) {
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

inline std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    in >> one;
    return one;
}

}  // namespace servicecpu
