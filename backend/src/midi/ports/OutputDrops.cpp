/*
 * Counts each dropped message atomically and logs a warning, at most once a second, saying how
 * many were dropped since the previous line.
 */
#include "midi/ports/OutputDrops.h"

#include <chrono>

void OutputDrops::count(Poco::Logger& log, const std::string& output, const std::string& why, Clock::Micros now) {
    const std::uint64_t n = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    // The first drop always logs; e.g. with logged at 2 and n at 5, the line reports 3 dropped.
    if (loggedAt && now - *loggedAt < std::chrono::seconds(1)) return;
    log.warning(output + ": " + std::to_string(n - logged) + " messages dropped (" + why + ")");
    logged = n;
    loggedAt = now;
}
