/*
 * Supplies the machine clock behind Clock::system and two helpers that end a loop's wait early.
 * SystemClock reads steady time for now() and deadlines and system time for wallMs(). It turns a
 * Micros deadline into a condition-variable time point or a poll timeout in milliseconds. Wakeup
 * keeps its pending and stopping flags under its mutex, so a notify that comes before a wait ends
 * that wait at once. PollWakeup does the same with a non-blocking pipe whose read end joins the
 * caller's poll set, plus an atomic stop flag.
 */
#include "core/Clock.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <thread>

namespace {

class SystemClock : public Clock {
public:
    Micros now() const override {
        return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
    }

    std::int64_t wallMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Micros deadline,
                   const std::function<bool()>& done) override {
        // The steady clock counts nanoseconds: a deadline beyond its range would wrap into
        // the past and end the wait at once, so such a wait has no deadline at all.
        using Steady = std::chrono::steady_clock;
        if (deadline >= std::chrono::duration_cast<Micros>(Steady::duration::max()) - Micros(1)) {
            cv.wait(lock, done);
            return true;
        }
        // now() counts from the steady clock's epoch, so converting the Micros deadline back to
        // nanoseconds gives the same instant on that clock.
        const Steady::time_point until(std::chrono::duration_cast<Steady::duration>(deadline));
        return cv.wait_until(lock, until, done);
    }

    void sleepFor(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }

    int pollUntil(pollfd* fds, std::size_t count, Micros deadline) override {
        for (;;) {
            int timeoutMs = -1;
            if (deadline != kNoDeadline) {
                const Micros left = deadline - now();
                // Rounded up: a wait that ends a little early would only wake again to look.
                const auto ms = left <= Micros::zero() ? 0 : (left.count() + 999) / 1000;
                timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
            }
            const int ready = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
            // A signal restarts the poll, and the remaining time is computed afresh.
            if (ready < 0 && errno == EINTR) continue;
            // A timeout clamped to INT_MAX ran out before the real deadline, so the loop polls
            // again instead of reporting the deadline.
            if (ready == 0 && timeoutMs == INT_MAX) continue;
            return ready;
        }
    }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

bool Wakeup::waitUntil(Clock& clock, Clock::Micros deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // The result is ignored because the flags themselves tell why the wait ended.
    clock.waitUntil(lock, cv, deadline, [this] { return stopping || pending; });
    // A notify is used up by whichever wait sees it, even one that ended by its deadline.
    pending = false;
    return !stopping;
}

void Wakeup::notify() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag is set under the mutex before notifying, so a waiter cannot check the predicate
        // and then miss the wake-up.
        pending = true;
    }
    cv.notify_all();
}

void Wakeup::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    cv.notify_all();
}

void Wakeup::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
    pending = false;
}

bool Wakeup::stopped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

PollWakeup::PollWakeup() {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("wake pipe: cannot be made");
    // Non-blocking ends keep notify from blocking on a full pipe and let drain stop once the pipe
    // is empty.
    for (int fd : ends) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    readEnd = ends[0];
    writeEnd = ends[1];
}

PollWakeup::~PollWakeup() {
    ::close(readEnd);
    ::close(writeEnd);
}

bool PollWakeup::waitUntil(Clock& clock, std::vector<pollfd>& fds, Clock::Micros deadline) {
    for (auto& p : fds) p.revents = 0;
    if (stopping) return false;
    // The read end goes at the back of the caller's vector and is popped before returning, so the
    // caller's indices stay valid.
    fds.push_back({readEnd, POLLIN, 0});
    clock.pollUntil(fds.data(), fds.size(), deadline);
    const bool woken = fds.back().revents != 0;
    fds.pop_back();
    // One drain takes every byte, so many notifies end only one wait.
    if (woken) drain();
    return !stopping;
}

void PollWakeup::notify() {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const auto written = ::write(writeEnd, &byte, 1);
}

void PollWakeup::stop() {
    // The flag is set before the byte is written, so the wait it wakes already sees the stop.
    stopping = true;
    notify();
}

void PollWakeup::reset() {
    drain();
    stopping = false;
}

bool PollWakeup::stopped() const { return stopping; }

void PollWakeup::drain() {
    char bytes[64];
    // The loop ends when read returns 0 or fails with EAGAIN on the empty non-blocking pipe.
    while (::read(readEnd, bytes, sizeof bytes) > 0) {
    }
}
