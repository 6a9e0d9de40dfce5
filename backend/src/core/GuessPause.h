#pragma once

#include "core/Clock.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

// Pauses the guessing of a secret (a password, a token) per remote address: every
// attempt is counted before it is checked, so parallel attempts cannot slip past
// the count. After `wrongBeforePause` attempts that were not right, the address's
// attempts are refused unchecked until `pause` after the last one counted; one more
// wrong attempt after that pauses it again, a right one starts its count afresh.
class GuessPause {
public:
    // Addresses remembered; beyond this the stale ones go first.
    static constexpr std::size_t kMaxTracked = 1024;

    GuessPause(int wrongBeforePause, Clock::Micros pause);

    // Counts one attempt; false (check nothing) while the address is paused.
    bool begin(const std::string& address, Clock::Micros now);
    void right(const std::string& address);
    // The attempt begun was not checked after all (no means to check it came in time):
    // it does not count.
    void unchecked(const std::string& address);
    // The attempt was wrong; true once per pause, for the wrong one that started it.
    bool wrong(const std::string& address);
    void clear();

    int wrongBeforePause() const { return attempts; }
    Clock::Micros pause() const { return length; }

private:
    struct Entry {
        int count = 0;
        Clock::Micros last{0};
        bool reported = false;
    };
    void makeRoomLocked(Clock::Micros now);

    const int attempts;
    const Clock::Micros length;
    std::mutex mutex;
    std::map<std::string, Entry> entries;
};
