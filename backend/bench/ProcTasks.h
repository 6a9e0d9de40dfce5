#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

// This process's threads as /proc shows them: which exist, and how much CPU each has used.
namespace proctasks {

inline std::set<int> threadIds() {
    std::set<int> ids;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
        ::closedir(dir);
    }
    return ids;
}

// Scheduler time of the threads (nanoseconds, /proc/self/task/TID/schedstat); a thread
// that has ended counts nothing.
inline double cpuSeconds(const std::set<int>& ids) {
    long long ns = 0;
    for (int id : ids) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/schedstat");
        long long used = 0;
        if (in >> used) ns += used;
    }
    return static_cast<double>(ns) / 1e9;
}

}  // namespace proctasks
