#pragma once

#include "core/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

// Time under the test's control. Frozen (the default), monotonic and wall time
// move only by advance() and by sleeps; following real time, they also move with
// the machine's clock (for code whose receive loops measure elapsed time). A sleep
// moves the clock by its length at once, is counted and calls onSleep. A wait ends
// once the clock passes its deadline, within a few real milliseconds of the
// advance() that passed it.
class ManualClock : public Clock {
public:
    enum class Flow { Frozen, FollowsRealTime };

    static constexpr std::int64_t kStartWallMs = 1'700'000'000'000;
    static constexpr Micros kStart{1'000'000};

    explicit ManualClock(Flow flow = Flow::Frozen);
    ~ManualClock() override;

    Micros now() const override;
    std::int64_t wallMs() const override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Micros deadline,
                   const std::function<bool()>& done) override;
    void sleepFor(std::chrono::milliseconds pause) override;
    // Polls in short real-time slices, so an advance() past the deadline ends it.
    int pollUntil(pollfd* fds, std::size_t count, Micros deadline) override;

    // Moves monotonic and wall time on and ends the waits whose deadline it passes.
    void advance(Micros by);
    // advance() up to `at`; a time already passed leaves the clock as it is.
    void advanceTo(Micros at);
    // now() as the test sees it: not counted in readCount().
    Micros peek() const;
    // How often now() has been read, so a test can tell that a time stamp it depends
    // on has been taken.
    int readCount() const { return reads.load(); }
    void setWallMs(std::int64_t ms);

    int sleepCount() const { return sleeps.load(); }
    // How many threads wait on this clock right now (on a condition or in poll).
    int waiting() const;
    // The nearest deadline of the waits running now; kNoDeadline when none has one.
    Micros earliestDeadline() const;
    // advanceTo() that nearest deadline, which ends the wait it belongs to; false, and the
    // clock as it was, when no wait has a deadline.
    bool advanceToEarliestDeadline();

    // Called by every sleep with its length, on the sleeping thread. Set it before
    // the clock is handed out.
    std::function<void(std::chrono::milliseconds)> onSleep;

private:
    static constexpr Micros kRecheck{2000};

    const Flow flow;
    const std::chrono::steady_clock::time_point realStart = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offsetUs{0};
    std::atomic<std::int64_t> wallBaseMs{kStartWallMs};
    std::atomic<int> sleeps{0};
    mutable std::atomic<int> reads{0};
    mutable std::mutex waitersMutex;
    struct Waiter {
        std::condition_variable* cv;
        Micros deadline;
    };
    std::list<Waiter> waiters;
    // Counts a wait among the waiters for as long as it runs.
    class Registered {
    public:
        Registered(ManualClock& clock, std::condition_variable* cv, Micros deadline);
        ~Registered();
        Registered(const Registered&) = delete;
        Registered& operator=(const Registered&) = delete;

    private:
        ManualClock& clock;
        std::list<Waiter>::iterator entry;
    };
};
