#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

struct pollfd;

// The one source of time. Monotonic time drives timeouts, pacing, hold-backs and
// ticks; wall time stamps what users see. Tests hand in a manual clock instead
// (tests/support/ManualClock.h), so time-based behaviour never needs real waiting.
class Clock {
public:
    // Monotonic time since an arbitrary start; also the unit of deadlines.
    using Micros = std::chrono::microseconds;

    virtual ~Clock() = default;
    virtual Micros now() const = 0;
    // Milliseconds since the Unix epoch.
    virtual std::int64_t wallMs() const = 0;

    // Waits on `cv`, with `lock` held on entry and on return, until `done()` is
    // true or this clock reaches `deadline`; returns done(). Whoever makes done()
    // true notifies `cv`. The lock may be released and taken again meanwhile (a
    // manual clock ends the wait by notifying `cv` under that mutex, so never
    // advance one while holding it).
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Micros deadline,
                           const std::function<bool()>& done) = 0;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Micros timeout,
                 const std::function<bool()>& done) {
        return waitUntil(lock, cv, now() + timeout, done);
    }

    // A short pause that nothing interrupts: pacing between sends, slices of a retry wait.
    virtual void sleepFor(std::chrono::milliseconds pause) = 0;

    // The deadline of a wait that only its file descriptors end.
    static constexpr Micros kNoDeadline = Micros::max();
    // poll() on `fds` until one is ready or this clock reaches `deadline`: the number
    // ready, 0 when the deadline came, -1 on an error of poll (errno tells).
    virtual int pollUntil(pollfd* fds, std::size_t count, Micros deadline) = 0;

    // The machine's clocks: steady time for now(), system time for wallMs().
    static Clock& system();
};

// Ends a loop's wait on a clock early: notify() when work has come (a notify with
// no wait running ends the next one at once), stop() for this and every later
// wait until reset().
class Wakeup {
public:
    // Waits until `clock` reaches `deadline`, a notify or a stop; false once stopped.
    bool waitUntil(Clock& clock, Clock::Micros deadline);
    bool waitFor(Clock& clock, Clock::Micros timeout) { return waitUntil(clock, clock.now() + timeout); }

    void notify();
    void stop();
    // Clears a stop, for an owner that starts again.
    void reset();
    bool stopped() const;

private:
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    bool pending = false;
};

// Wakeup for a loop that waits in poll() on its sockets: the wait also ends on a
// notify (one that came first ends the next wait at once) and on a stop, until reset().
class PollWakeup {
public:
    PollWakeup();
    ~PollWakeup();
    PollWakeup(const PollWakeup&) = delete;
    PollWakeup& operator=(const PollWakeup&) = delete;

    // Waits until one of `fds` is ready (see their revents), `clock` reaches
    // `deadline`, a notify or a stop; false once stopped.
    bool waitUntil(Clock& clock, std::vector<pollfd>& fds, Clock::Micros deadline);

    void notify();
    void stop();
    void reset();
    bool stopped() const;

private:
    void drain();

    int readEnd = -1;
    int writeEnd = -1;
    std::atomic<bool> stopping{false};
};
