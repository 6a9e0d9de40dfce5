/*
 * Drives PassLoop with a ManualClock, so a pass runs only when the test moves the clock by the
 * loop's period. Each round waits until the loop thread is blocked on the clock, checks that no
 * pass ran early, then advances the clock and waits for the pass count to rise. The start callback
 * runs once, before the first wait. Whatever a start or pass throws must end up as a warning, and
 * the loop must go on.
 */
#include "core/PassLoop.h"

#include "support/WaitUntil.h"
#include "support/BusLines.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// The service's watchdog loop: a pass that throws is logged, and the passes go on.
TEST(PassLoop, APassThatThrowsIsLoggedAndTheNextPassRuns) {
    ManualClock clock;
    LogCapture log("PassLoopTest");
    std::atomic<int> begun{0};
    std::atomic<int> passes{0};
    // The period is 3000ms; "watchdog" is the prefix of every warning checked below.
    PassLoop loop("watchdog", clock, 3000ms);
    loop.start(Poco::Logger::get("PassLoopTest"), [&] { ++begun; }, [&] {
        switch (++passes) {
        case 1: throw std::runtime_error("no MIDI system");
        case 2: throw Poco::IOException("port vanished");
        case 3: throw 42;
        default: break;
        }
    });
    // Passes 1 to 3 throw a std::exception, a Poco exception and an int, and pass 4 returns
    // normally. The Poco case is logged with its display text, hence "I/O error: ".
    for (int pass = 1; pass <= 4; ++pass) {
        ASSERT_TRUE(waitUntil([&] { return clock.waiting() == 1; })) << "waiting before pass " << pass;
        EXPECT_EQ(passes, pass - 1) << "no pass before its time";
        clock.advance(3000ms);
        ASSERT_TRUE(waitUntil([&] { return passes == pass; })) << "pass " << pass;
    }
    EXPECT_EQ(begun, 1);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "watchdog pass failed: no MIDI system"));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "watchdog pass failed: I/O error: port vanished"));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "watchdog pass failed (unknown)"));

    // Stop is called only once the loop waits again, so the check that passes stays at 4 shows
    // that stop cuts the wait short.
    ASSERT_TRUE(waitUntil([&] { return clock.waiting() == 1; }));
    loop.stop();  // ends the wait at once: the clock never reaches the next pass
    EXPECT_EQ(passes, 4);
    // A second stop must return without effect.
    loop.stop();
}

TEST(PassLoop, AFailingStartIsLoggedAndThePassesRun) {
    ManualClock clock;
    LogCapture log("PassLoopTest");
    std::atomic<int> passes{0};
    PassLoop loop("watchdog", clock, 3000ms);
    // The start callback throws, yet the loop still reaches its first timed wait and runs the
    // pass.
    loop.start(Poco::Logger::get("PassLoopTest"), [] { throw std::runtime_error("no ports"); }, [&] { ++passes; });
    ASSERT_TRUE(waitUntil([&] { return clock.waiting() == 1; }));
    clock.advance(3000ms);
    EXPECT_TRUE(waitUntil([&] { return passes == 1; }));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "watchdog start: no ports"));
}

}  // namespace
