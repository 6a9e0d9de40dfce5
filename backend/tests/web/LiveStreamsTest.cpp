#include "web/LiveStreams.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

TEST(LiveStreams, AtMostTheLimitAreOpen) {
    auto streams = std::make_shared<LiveStreams>(2);
    auto a = streams->open();
    auto b = streams->open();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(streams->open());
    EXPECT_EQ(streams->openCount(), 2u);
    a.reset();
    EXPECT_TRUE(streams->open()) << "a place given back is free again";
}

// A stream that ends when woken is only woken; one that does not (stuck in a write) has
// its connection cut; one that ignores both makes closeAll report it after the grace.
TEST(LiveStreams, CloseAllWakesThenCuts) {
    auto streams = std::make_shared<LiveStreams>(8);
    std::atomic<int> woken{0}, cut{0};

    std::unique_ptr<LiveStreams::Ticket> polite = streams->open();
    polite->onClose([&] { ++woken; }, [&] { ++cut; });
    std::unique_ptr<LiveStreams::Ticket> stuck = streams->open();
    stuck->onClose([&] { ++woken; }, [&] { ++cut; });

    std::thread politeStream([&] {
        EXPECT_TRUE(waitUntil([&] { return woken > 0; }));
        polite.reset();
    });
    std::thread stuckStream([&] {
        EXPECT_TRUE(waitUntil([&] { return cut > 0; }));
        stuck.reset();
    });
    // A grace long enough for the polite stream's thread to run on a busy machine.
    EXPECT_TRUE(streams->closeAll(2s));
    politeStream.join();
    stuckStream.join();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(cut, 1) << "only the stream still open after the grace is cut";
    EXPECT_TRUE(streams->closing());
    EXPECT_FALSE(streams->open()) << "nothing opens while the port closes";
}

TEST(LiveStreams, CloseAllGivesUpAfterTwoGraces) {
    auto streams = std::make_shared<LiveStreams>(8);
    auto deaf = streams->open();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(streams->closeAll(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(streams->openCount(), 1u);
}

TEST(LiveStreams, AStreamThatFollowsLateIsWokenAtOnce) {
    auto streams = std::make_shared<LiveStreams>(8);
    auto ticket = streams->open();
    std::thread closer([&] { streams->closeAll(2s); });
    ASSERT_TRUE(waitUntil([&] { return streams->closing(); }));
    bool woken = false;
    ticket->onClose([&] { woken = true; });
    EXPECT_TRUE(woken);
    ticket.reset();
    closer.join();
}
