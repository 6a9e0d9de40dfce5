#pragma once

#include "core/Clock.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

// Messages an output had no room for (MidiOutputPort::dropOnly), counted for the
// port's status and logged at most once a second however long a flood lasts. The
// owner serialises count(); total() may be read from any thread.
class OutputDrops {
public:
    // `output` names the output in the log line.
    void count(Poco::Logger& log, const std::string& output, const std::string& why, Clock::Micros now);
    std::uint64_t total() const { return dropped.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> dropped{0};
    std::uint64_t logged = 0;  // the count at the last log line
    std::optional<Clock::Micros> loggedAt;
};
