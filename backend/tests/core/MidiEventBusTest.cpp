/*
 * Tests MidiEventBus, which copies each broadcast line to the queue of every current subscriber.
 * pop waits up to a number of milliseconds and returns the next line, or empty text on timeout. It
 * returns no value once the subscriber or the bus is closed and the queue is drained. Each queue
 * keeps only the newest lines within kMaxLines and kMaxBytes. Closing the bus ends every
 * subscriber and runs each close watcher once.
 */
#include "core/MidiEventBus.h"

#include "support/AllocationMeter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(MidiEventBus, BroadcastWithoutSubscribersDoesNothing) {
    MidiEventBus bus;
    bus.broadcast("{}");
    auto sub = bus.subscribe();
    EXPECT_EQ(sub->pop(0), std::string()) << "a subscriber gets nothing from before it subscribed";
}

TEST(MidiEventBus, QueueKeepsTheNewest500) {
    MidiEventBus bus;
    auto sub = bus.subscribe();
    for (int i = 1; i <= 501; ++i) bus.broadcast(std::to_string(i));
    for (int i = 2; i <= 501; ++i) ASSERT_EQ(sub->pop(0), std::to_string(i));
    EXPECT_EQ(sub->pop(0), std::string());
}

// A stalled reader of consoles that send their whole fader list (15 KB) on every change
// holds the newest lines within its bytes; one line larger than them is kept alone.
TEST(MidiEventBus, QueueKeepsTheNewestLinesWithinItsBytes) {
    using Sub = MidiEventBus::Sub;
    struct Case {
        const char* label;
        std::size_t lineBytes;
        int lines;
    };
    const Case cases[] = {
        {"whole fader lists", 15 * 1024, 200},
        {"lines larger than the bound", Sub::kMaxBytes + 1, 3},
        {"short MIDI lines (the line bound)", 60, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MidiEventBus bus;
        auto sub = bus.subscribe();
        for (int i = 0; i < c.lines; ++i) {
            // Each line starts with its index so order and gaps can be checked after padding to
            // lineBytes.
            std::string line = std::to_string(i) + ":";
            line.resize(c.lineBytes, 'x');
            bus.broadcast(line);
            // The queue stays within kMaxBytes, or within one line plus 64 bytes of room when a
            // single line is larger than the bound.
            ASSERT_LE(sub->queuedBytes(), std::max(Sub::kMaxBytes, c.lineBytes + 64)) << i;
        }
        std::vector<int> got;
        while (true) {
            const std::string line = *sub->pop(0);
            if (line.empty()) break;
            got.push_back(std::stoi(line));
        }
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), c.lines - 1) << "the newest line is kept";
        for (std::size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1) << "in order, none missing";
        EXPECT_LE(got.size(), Sub::kMaxLines);
        // Eviction must not go further than needed: either the line bound is reached, or the kept
        // lines fill at least half the byte bound. A single oversize line passes, as kMaxBytes +
        // 65 is over half.
        EXPECT_TRUE(got.size() == Sub::kMaxLines || got.size() * (c.lineBytes + 64) >= Sub::kMaxBytes / 2)
            << "a bound is used, not just one line: " << got.size();
    }
}

// Eight stalled readers of one console cost one copy of each line, not eight.
TEST(MidiEventBus, StalledReadersShareTheLinesTheyHold) {
    MidiEventBus bus;
    std::vector<std::shared_ptr<MidiEventBus::Sub>> subs;
    for (int i = 0; i < 8; ++i) subs.push_back(bus.subscribe());
    const std::string line(15 * 1024, 'f');
    qvtest::AllocationMeter meter;
    for (int i = 0; i < 100; ++i) bus.broadcast(line);
    // Eight queues each holding their own copies of 15 KB lines would need far more than twice one
    // queue's byte bound.
    EXPECT_LE(meter.peak(), static_cast<std::ptrdiff_t>(2 * MidiEventBus::Sub::kMaxBytes));
}

TEST(MidiEventBus, PopTimesOutWithEmptyTextAndWakesOnPush) {
    MidiEventBus bus;
    auto sub = bus.subscribe();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sub->pop(30), std::string());
    // The timeout is a lower bound on the wait; a negative timeout also gives empty text.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    EXPECT_EQ(sub->pop(-5), std::string());

    std::thread publisher([&] {
        // The delay makes it likely that pop is already blocked when the line arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bus.broadcast("{\"a\":1}");
    });
    // A generous bound: the line must arrive long before it.
    EXPECT_EQ(sub->pop(60000), "{\"a\":1}");
    publisher.join();
}

TEST(MidiEventBus, CloseDeliversQueuedLinesThenNothing) {
    MidiEventBus bus;
    auto sub = bus.subscribe();
    bus.broadcast("one");
    bus.broadcast("two");
    sub->close();
    bus.broadcast("three");
    EXPECT_EQ(sub->pop(1000), "one");
    EXPECT_EQ(sub->pop(1000), "two");
    // No value, not empty text, marks the end: after close, only lines queued before it come out.
    EXPECT_EQ(sub->pop(60000), std::nullopt);
}

TEST(MidiEventBus, UnsubscribeStopsDeliveryButKeepsQueue) {
    MidiEventBus bus;
    auto sub = bus.subscribe();
    bus.broadcast("kept");
    bus.unsubscribe(sub);
    bus.unsubscribe(sub);
    bus.broadcast("lost");
    EXPECT_EQ(sub->pop(0), "kept");
    // Empty text, not no value: unsubscribing stops delivery but does not close the subscriber,
    // and a second unsubscribe is allowed.
    EXPECT_EQ(sub->pop(0), std::string());
}

TEST(MidiEventBus, SubscribersAreIndependent) {
    MidiEventBus bus;
    auto slow = bus.subscribe();
    auto fast = bus.subscribe();
    for (int i = 0; i < 1000; ++i) bus.broadcast(std::to_string(i));
    for (int i = 500; i < 1000; ++i) ASSERT_EQ(fast->pop(0), std::to_string(i));
    // Draining one queue leaves the other untouched; both held the newest 500 of 1000.
    EXPECT_EQ(slow->pop(0), "500");
}

TEST(MidiEventBus, DestroyingTheBusWakesAWaitingSubscriber) {
    auto bus = std::make_unique<MidiEventBus>();
    auto sub = bus->subscribe();
    std::atomic<bool> ended{false};
    std::optional<std::string> got = std::string("unset");
    std::thread reader([&] {
        got = sub->pop(60000);
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bus.reset();
    reader.join();
    EXPECT_TRUE(ended);
    // Destroying the bus ends the blocked pop with no value.
    EXPECT_EQ(got, std::nullopt);
}

TEST(MidiEventBus, ConcurrentPublishersKeepEachOnesOrder) {
    MidiEventBus bus;
    auto sub = bus.subscribe();
    auto publish = [&](char tag) {
        for (int i = 0; i < 200; ++i) bus.broadcast(std::string(1, tag) + std::to_string(i));
    };
    std::thread a(publish, 'a'), b(publish, 'b');
    a.join();
    b.join();
    int nextA = 0, nextB = 0;
    // Only the order within each publisher is fixed; lines of a and b may interleave in any way.
    while (auto line = sub->pop(0)) {
        if (line->empty()) break;
        int& next = (*line)[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(std::stoi(line->substr(1)), next++);
    }
    // 400 short lines are under the 500-line bound, so none may be lost.
    EXPECT_EQ(nextA + nextB, 400);
}

// A bus whose source is gone: its followers end now, later ones at once, and its
// watchers hear of it once.
TEST(MidiEventBus, ClosingTheBusEndsEveryFollower) {
    MidiEventBus bus;
    auto before = bus.subscribe();
    int heard = 0, forgotten = 0;
    bus.watchClose([&] { ++heard; });
    const auto id = bus.watchClose([&] { ++forgotten; });
    bus.forgetWatch(id);
    bus.broadcast("last");
    bus.close();
    // A second close runs no watcher again, and the forgotten watcher never runs.
    bus.close();
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(forgotten, 0);
    EXPECT_EQ(before->pop(0), "last");
    EXPECT_EQ(before->pop(1000), std::nullopt);
    auto after = bus.subscribe();
    bus.broadcast("nobody");
    EXPECT_EQ(after->pop(1000), std::nullopt) << "closed from the start";
    bus.watchClose([&] { ++heard; });
    EXPECT_EQ(heard, 2) << "a late watcher hears at once";
}
