/*
 * Tests Wakeup and PollWakeup waits on a ManualClock, whose time moves only when the test advances
 * it, and on the system clock. Each wait runs on its own thread through std::async. The test waits
 * until clock.waiting() is nonzero before moving time, so that an advance cannot land before the
 * wait has read its start. A wait returns true when a notify, its deadline or a ready socket ends
 * it, and false from stop() until reset(). A notify made before a wait is kept and ends only the
 * next wait.
 */
#include "core/Clock.h"

#include "support/ManualClock.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A wait on a thread of its own; its result once it has ended.
std::future<bool> waitOn(Wakeup& wake, Clock& clock, Clock::Micros timeout) {
    // wake and clock are captured by reference and must outlive the wait. The async future blocks
    // in its destructor until the thread returns.
    return std::async(std::launch::async, [&wake, &clock, timeout] { return wake.waitFor(clock, timeout); });
}

bool endsWithin(std::future<bool>& wait, std::chrono::milliseconds limit) {
    return wait.wait_for(limit) == std::future_status::ready;
}

// A socket pair whose first end a PollWakeup wait watches.
struct Pair {
    int ends[2] = {-1, -1};
    // A datagram pair, so a single send makes the watched end readable with exactly one message.
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, ends), 0); }
    ~Pair() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
};

// fds is shared by reference, so the caller can read each entry's revents once the wait has ended.
std::future<bool> pollOn(PollWakeup& wake, Clock& clock, std::vector<pollfd>& fds, Clock::Micros deadline) {
    return std::async(std::launch::async, [&wake, &clock, &fds, deadline] { return wake.waitUntil(clock, fds, deadline); });
}

}  // namespace

TEST(Wakeup, EndsAtTheDeadlineOfTheClockItWaitsOn) {
    ManualClock clock;
    Wakeup wake;
    auto wait = waitOn(wake, clock, 3s);
    // Without this, the advance below could happen before the wait computes its deadline, and the
    // wait would then run a full 3 s from a later time.
    ASSERT_TRUE(waitUntil([&] { return clock.waiting() > 0; }));
    // 2999 ms is one short of the 3 s timeout, so the wait must still be running.
    clock.advance(2999ms);
    EXPECT_FALSE(endsWithin(wait, 50ms)) << "a frozen clock short of the deadline holds the wait";
    clock.advance(1ms);
    ASSERT_TRUE(endsWithin(wait, kWaitDeadline));
    EXPECT_TRUE(wait.get()) << "a deadline is no stop";
}

TEST(Wakeup, StopEndsTheWaitAndEveryLaterOneUntilReset) {
    ManualClock clock;
    Wakeup wake;
    auto wait = waitOn(wake, clock, 1h);
    ASSERT_TRUE(waitUntil([&] { return clock.waiting() > 0; }));
    // stop ends the running wait with false and makes the next wait return false at once. After
    // reset, a zero timeout ends by its deadline and returns true.
    wake.stop();
    ASSERT_TRUE(endsWithin(wait, kWaitDeadline));
    EXPECT_FALSE(wait.get());
    EXPECT_FALSE(wake.waitFor(clock, 1h));
    wake.reset();
    EXPECT_FALSE(wake.stopped());
    EXPECT_TRUE(wake.waitFor(clock, 0s));
}

// A wait without a deadline on the machine's clock lasts until the work comes: one that
// ended by itself would make its loop spin.
TEST(Wakeup, AWaitWithoutADeadlineOnTheMachinesClockLastsUntilNotified) {
    Wakeup wake;
    // With kNoDeadline on the system clock, only the notify below may end the wait.
    auto wait = std::async(std::launch::async, [&wake] { return wake.waitUntil(Clock::system(), Clock::kNoDeadline); });
    EXPECT_FALSE(endsWithin(wait, 200ms)) << "the wait ended with nothing come";
    wake.notify();
    ASSERT_TRUE(endsWithin(wait, 5s));
    EXPECT_TRUE(wait.get());
}

TEST(Wakeup, ANotifyBeforeTheWaitEndsTheNextWaitOnly) {
    Wakeup wake;
    wake.notify();
    EXPECT_TRUE(wake.waitFor(Clock::system(), 1h)) << "returns at once: work came before the wait";
    const auto t0 = std::chrono::steady_clock::now();
    // The first wait used up the earlier notify, so this one has to last the whole 30 ms.
    EXPECT_TRUE(wake.waitFor(Clock::system(), 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms) << "the notify was used up";
}

TEST(ManualClock, SleepsMoveTimeAndCountAndAWaitOnAConditionSeesIt) {
    ManualClock clock;
    const Clock::Micros start = clock.now();
    const std::int64_t wall = clock.wallMs();
    std::vector<std::chrono::milliseconds> slept;
    clock.onSleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
    clock.sleepFor(100ms);
    clock.sleepFor(5ms);
    // Each sleep moves both the monotonic and the wall time: 100 ms plus 5 ms is 105 ms on both.
    EXPECT_EQ(clock.now() - start, 105ms);
    EXPECT_EQ(clock.wallMs() - wall, 105);
    EXPECT_EQ(clock.sleepCount(), 2);
    EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{100ms, 5ms}));

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        // Time never moves here, so the 10 s timeout cannot end the wait; true means the predicate
        // turned true.
        return clock.waitFor(lock, cv, 10s, [&] { return done; });
    });
    ASSERT_TRUE(waitUntil([&] { return clock.waiting() > 0; }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so the waiter cannot check the flag and then sleep through the
        // notify.
        done = true;
    }
    cv.notify_all();
    ASSERT_EQ(waiter.wait_for(kWaitDeadline), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(PollWakeup, EndsAtTheClocksDeadlineOrWhenASocketIsReady) {
    ManualClock clock;
    PollWakeup wake;
    Pair pair;
    std::vector<pollfd> fds{{pair.ends[0], POLLIN, 0}};
    auto wait = pollOn(wake, clock, fds, clock.now() + 3s);
    while (clock.waiting() == 0) std::this_thread::sleep_for(1ms);
    clock.advance(2999ms);
    EXPECT_FALSE(endsWithin(wait, 50ms)) << "a frozen clock short of the deadline holds the wait";
    clock.advance(1ms);
    ASSERT_TRUE(endsWithin(wait, 5s));
    EXPECT_TRUE(wait.get());
    // A wait ended by its deadline leaves revents at 0.
    EXPECT_EQ(fds[0].revents, 0);

    wait = pollOn(wake, clock, fds, Clock::kNoDeadline);
    while (clock.waiting() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(endsWithin(wait, 50ms));
    // The datagram sent on the other end makes ends[0] readable, and that alone ends the wait
    // without a deadline.
    ASSERT_EQ(::send(pair.ends[1], "x", 1, 0), 1);
    ASSERT_TRUE(endsWithin(wait, 5s));
    EXPECT_TRUE(wait.get());
    ASSERT_EQ(fds.size(), 1u) << "the wake-up's own descriptor is not left behind";
    EXPECT_TRUE(fds[0].revents & POLLIN);
}

TEST(PollWakeup, NotifyEndsOneWaitAndStopEveryWaitUntilReset) {
    PollWakeup wake;
    std::vector<pollfd> none;
    auto wait = pollOn(wake, Clock::system(), none, Clock::kNoDeadline);
    EXPECT_FALSE(endsWithin(wait, 50ms));
    wake.notify();
    ASSERT_TRUE(endsWithin(wait, 5s));
    EXPECT_TRUE(wait.get());

    // Two notifies before a wait fold into one pending wake-up, which the next wait uses up
    // entirely.
    wake.notify();
    wake.notify();
    EXPECT_TRUE(wake.waitUntil(Clock::system(), none, Clock::kNoDeadline)) << "work that came first: at once";
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wake.waitUntil(Clock::system(), none, Clock::system().now() + 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms) << "both notifies were used up by one wait";

    wait = pollOn(wake, Clock::system(), none, Clock::kNoDeadline);
    wake.stop();
    ASSERT_TRUE(endsWithin(wait, 5s));
    EXPECT_FALSE(wait.get());
    EXPECT_FALSE(wake.waitUntil(Clock::system(), none, Clock::kNoDeadline));
    wake.reset();
    EXPECT_FALSE(wake.stopped());
    // A deadline equal to now has already passed, so after reset the wait returns true at once.
    EXPECT_TRUE(wake.waitUntil(Clock::system(), none, Clock::system().now()));
}
