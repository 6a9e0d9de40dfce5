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
// Addresses count by their AddressKey; loopback is never counted nor paused (it may
// read every secret there is anyway).
// The table is bounded without forgetting what protects: an address under a pause,
// or counting towards one, is forgotten only once it has been quiet for a while, and
// one whose last attempt was right is never pushed out by those that guess. Beyond
// the table, all other addresses together are counted as one crowd that is paused
// after kCrowdShare addresses' worth of wrong attempts, so no number of addresses
// checks more than the table's addresses and a few more could.
class GuessPause {
public:
    // Guessing addresses counted one by one.
    static constexpr std::size_t kMaxTracked = 1024;
    // Addresses whose last attempt was right, kept apart from the guessers.
    static constexpr std::size_t kMaxTrusted = 1024;
    // The crowd beyond the table gets as many wrong attempts as this many addresses.
    static constexpr int kCrowdShare = 4;

    // What a wrong attempt started: nothing, its address's pause, or the crowd's.
    enum class Started { None, Address, Crowd };

    GuessPause(int wrongBeforePause, Clock::Micros pause);

    // Counts one attempt; false (check nothing) while the address is paused.
    bool begin(const std::string& address, Clock::Micros now);
    void right(const std::string& address);
    // The attempt begun was not checked after all (no means to check it came in time):
    // it does not count.
    void unchecked(const std::string& address);
    // The attempt was wrong; once per pause, for the wrong one that started it, what it started.
    Started wrong(const std::string& address);
    void clear();

    int wrongBeforePause() const { return attempts; }
    Clock::Micros pause() const { return length; }
    // Addresses the table holds, for tests and logs.
    std::size_t tracked() const;

private:
    struct Entry {
        int count = 0;
        Clock::Micros last{0};
        bool reported = false;
        bool trusted = false;
    };
    // Counts one attempt of `e`, paused after `limit` wrong ones.
    bool count(Entry& e, int limit, Clock::Micros now) const;
    // Forgets guessers quiet long enough that forgetting them gives no attempt back early.
    void forgetQuietLocked(Clock::Micros now);
    void trustLocked(const std::string& key, Entry& e);

    const int attempts;
    const Clock::Micros length;
    mutable std::mutex mutex;
    std::map<std::string, Entry> entries;
    std::size_t guessers = 0;
    std::size_t trusted = 0;
    // No guesser can be forgotten before this.
    Clock::Micros nextQuiet{0};
    Entry crowd;
};
