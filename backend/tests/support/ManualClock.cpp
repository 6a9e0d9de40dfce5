/*
 * Simulated steady and wall clocks: time is a fixed start plus an atomic offset, plus real elapsed
 * time when the flow follows real time. Threads that block in waitUntil or pollUntil register a
 * waiter with their deadline for the length of the wait. This lets advance wake condition-variable
 * waits, and lets tests read the earliest deadline and jump to it. Both waits recheck on a short
 * real-time bound, which catches missed notifications and also covers poll waits, which have no
 * condition variable.
 */
#include "support/ManualClock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <thread>

ManualClock::ManualClock(Flow flow_) : flow(flow_) {}

ManualClock::~ManualClock() = default;

Clock::Micros ManualClock::now() const {
    // Only now() counts reads; peek() serves the clock's own arithmetic without touching the
    // count.
    ++reads;
    return peek();
}

Clock::Micros ManualClock::peek() const {
    Micros at = kStart + Micros(offsetUs.load());
    if (flow == Flow::FollowsRealTime)
        at += std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - realStart);
    return at;
}

std::int64_t ManualClock::wallMs() const {
    return wallBaseMs.load() + std::chrono::duration_cast<std::chrono::milliseconds>(peek() - kStart).count();
}

void ManualClock::setWallMs(std::int64_t ms) {
    // The base absorbs the simulated time already elapsed: setting 100000 ms when 5000 ms have
    // passed stores 95000, so after another 1000 ms wallMs returns 101000.
    wallBaseMs = ms - std::chrono::duration_cast<std::chrono::milliseconds>(peek() - kStart).count();
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Micros deadline,
                            const std::function<bool()>& done) {
    const Registered registered(*this, &cv, deadline);
    bool result = false;
    for (;;) {
        if (done()) {
            result = true;
            break;
        }
        const Micros left = deadline - peek();
        if (left <= Micros::zero()) break;
        // advance() notifies without the wait's mutex (the advancing thread may hold
        // it), so a notification can fall between the look and the wait: a short
        // real-time bound catches it.
        cv.wait_for(lock, std::min<Micros>(left, kRecheck));
    }
    return result;
}

int ManualClock::pollUntil(pollfd* fds, std::size_t count, Micros deadline) {
    const Registered registered(*this, nullptr, deadline);
    int ready = 0;
    for (;;) {
        const Micros left = deadline == kNoDeadline ? kRecheck : deadline - peek();
        const Micros slice = std::min<Micros>(std::max<Micros>(left, Micros::zero()), kRecheck);
        // Milliseconds round up so that a sub-millisecond remainder still blocks, for example 1500
        // µs becomes 2 ms. Once the deadline has passed the slice is zero, which gives one last
        // non-blocking poll whose result is returned.
        ready = ::poll(fds, static_cast<nfds_t>(count), static_cast<int>((slice.count() + 999) / 1000));
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0 || left <= Micros::zero()) break;
    }
    return ready;
}

ManualClock::Registered::Registered(ManualClock& clock_, std::condition_variable* cv, Micros deadline)
    : clock(clock_) {
    std::lock_guard<std::mutex> guard(clock.waitersMutex);
    // The iterator kept from insertion lets the destructor remove exactly this entry while other
    // waiters come and go.
    entry = clock.waiters.insert(clock.waiters.end(), Waiter{cv, deadline});
}

ManualClock::Registered::~Registered() {
    std::lock_guard<std::mutex> guard(clock.waitersMutex);
    clock.waiters.erase(entry);
}

void ManualClock::sleepFor(std::chrono::milliseconds pause) {
    advance(pause);
    ++sleeps;
    if (onSleep) onSleep(pause);
    // A real millisecond keeps a loop that only sleeps from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ManualClock::advance(Micros by) {
    offsetUs += by.count();
    std::lock_guard<std::mutex> guard(waitersMutex);
    for (const Waiter& w : waiters)
        if (w.cv) w.cv->notify_all();
}

void ManualClock::advanceTo(Micros at) {
    // The clock only moves forward: a time at or before now leaves it as it is.
    const Micros by = at - peek();
    if (by > Micros::zero()) advance(by);
}

int ManualClock::waiting() const {
    std::lock_guard<std::mutex> guard(waitersMutex);
    return static_cast<int>(waiters.size());
}

bool ManualClock::advanceToEarliestDeadline() {
    const Micros due = earliestDeadline();
    if (due == kNoDeadline) return false;
    advanceTo(due);
    return true;
}

Clock::Micros ManualClock::earliestDeadline() const {
    std::lock_guard<std::mutex> guard(waitersMutex);
    Micros earliest = kNoDeadline;
    for (const Waiter& w : waiters) earliest = std::min(earliest, w.deadline);
    return earliest;
}
