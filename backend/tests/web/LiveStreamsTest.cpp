#include "web/LiveStreams.h"

#include "support/ManualClock.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "web/UiAuth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

const Poco::Net::IPAddress kThisMachine("127.0.0.1");

Poco::Net::IPAddress host(int n) { return Poco::Net::IPAddress("192.168.7." + std::to_string(n)); }

}  // namespace

TEST(LiveStreams, AtMostTheLimitAreOpen) {
    auto streams = std::make_shared<LiveStreams>(2);
    auto a = streams->open(kThisMachine);
    auto b = streams->open(kThisMachine);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(streams->open(kThisMachine));
    EXPECT_EQ(streams->openCount(), 2u);
    a.reset();
    EXPECT_TRUE(streams->open(kThisMachine)) << "a place given back is free again";
}

// Hosts of the network hold the streams the remote share allows, one host its part of
// it, and this machine still opens every place they leave.
TEST(LiveStreams, HostsShareWhatThisMachineLeaves) {
    constexpr std::size_t kLimit = 32;
    const ShareLimits shares = LiveStreams::shareLimits(kLimit);
    auto streams = std::make_shared<LiveStreams>(kLimit);

    std::vector<std::unique_ptr<LiveStreams::Ticket>> remote;
    while (auto ticket = streams->open(host(1))) remote.push_back(std::move(ticket));
    EXPECT_EQ(static_cast<int>(remote.size()), shares.perAddress) << "one host beyond its part";
    for (int n = 2; n < 64; ++n)
        while (auto ticket = streams->open(host(n))) remote.push_back(std::move(ticket));
    EXPECT_EQ(static_cast<int>(remote.size()), shares.remote) << "hosts together beyond their share";

    std::vector<std::unique_ptr<LiveStreams::Ticket>> local;
    while (auto ticket = streams->open(kThisMachine)) local.push_back(std::move(ticket));
    EXPECT_EQ(local.size(), kLimit - remote.size()) << "this machine opens every place left";
    EXPECT_FALSE(streams->open(Poco::Net::IPAddress("::1"))) << "nor beyond the limit";

    remote.pop_back();
    EXPECT_TRUE(streams->open(host(200))) << "a host's stream that ended makes way for another host";
}

// A stream that ends when woken is only woken; one that does not (stuck in a write) has
// its connection cut; one that ignores both makes closeAll report it after the grace.
TEST(LiveStreams, CloseAllWakesThenCuts) {
    auto streams = std::make_shared<LiveStreams>(8);
    std::atomic<int> woken{0}, cut{0};

    std::unique_ptr<LiveStreams::Ticket> polite = streams->open(kThisMachine);
    polite->onClose([&] { ++woken; }, [&] { ++cut; });
    std::unique_ptr<LiveStreams::Ticket> stuck = streams->open(kThisMachine);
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
    EXPECT_FALSE(streams->open(kThisMachine)) << "nothing opens while the port closes";
}

TEST(LiveStreams, CloseAllGivesUpAfterTwoGraces) {
    auto streams = std::make_shared<LiveStreams>(8);
    auto deaf = streams->open(kThisMachine);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(streams->closeAll(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(streams->openCount(), 1u);
}

TEST(LiveStreams, AStreamThatFollowsLateIsWokenAtOnce) {
    auto streams = std::make_shared<LiveStreams>(8);
    auto ticket = streams->open(kThisMachine);
    std::thread closer([&] { streams->closeAll(2s); });
    ASSERT_TRUE(waitUntil([&] { return streams->closing(); }));
    bool woken = false;
    ticket->onClose([&] { woken = true; });
    EXPECT_TRUE(woken);
    ticket.reset();
    closer.join();
}

// A stream opened on a login session ends with it: by its age on the login's clock, or at
// once when it is dropped; woken first, its connection cut a grace later. Streams of other
// sessions and of this machine (which needs no login) go on.
TEST(LiveStreams, AStreamEndsWithTheSessionItWasOpenedOn) {
    ManualClock clock;
    TempDir dir;
    uiauth::setClock(clock);
    uiauth::load(dir.file("none"));
    struct Restore {
        const TempDir& dir;
        ~Restore() {
            uiauth::setClock(Clock::system());
            uiauth::load(dir.file("none"));
        }
    } restore{dir};
    const std::string older = uiauth::createSession();
    clock.advance(std::chrono::hours(1));
    const std::string newer = uiauth::createSession();
    ASSERT_FALSE(older.empty() || newer.empty());

    auto streams = std::make_shared<LiveStreams>(8);
    struct Held {
        std::unique_ptr<LiveStreams::Ticket> ticket;
        std::atomic<int> woken{0}, cut{0};
    } onOlder, onNewer, local;
    onOlder.ticket = streams->open(host(1), older);
    onNewer.ticket = streams->open(host(2), newer);
    local.ticket = streams->open(kThisMachine);
    for (Held* h : {&onOlder, &onNewer, &local}) {
        ASSERT_TRUE(h->ticket);
        h->ticket->onClose([h] { ++h->woken; }, [h] { ++h->cut; });
    }
    EXPECT_FALSE(streams->open(host(3), std::string(64, 'a'))) << "no stream on a session not held";

    const Clock::Micros olderEnd = *uiauth::sessionEnd(older);
    EXPECT_EQ(olderEnd, ManualClock::kStart + std::chrono::seconds(uiauth::kSessionSeconds));
    ASSERT_TRUE(waitUntil([&] { return clock.earliestDeadline() == olderEnd; })) << "waits for the first end";
    ASSERT_TRUE(clock.advanceToEarliestDeadline());
    ASSERT_TRUE(waitUntil([&] { return onOlder.woken == 1; }));
    EXPECT_TRUE(onOlder.ticket->sessionEnded());
    EXPECT_FALSE(onOlder.ticket->sessionLive());
    EXPECT_EQ(onOlder.cut, 0) << "its last words come first";
    EXPECT_EQ(onNewer.woken, 0);
    EXPECT_TRUE(onNewer.ticket->sessionLive());

    ASSERT_TRUE(waitUntil([&] { return clock.earliestDeadline() == olderEnd + LiveStreams::kSessionEndGrace; }));
    ASSERT_TRUE(clock.advanceToEarliestDeadline());
    ASSERT_TRUE(waitUntil([&] { return onOlder.cut == 1; }));

    uiauth::dropSession(newer);
    EXPECT_EQ(onNewer.woken, 1) << "a logout wakes its streams before it is answered";
    EXPECT_TRUE(onNewer.ticket->sessionEnded());
    EXPECT_EQ(onOlder.woken, 1);
    EXPECT_EQ(local.woken + local.cut, 0) << "this machine's stream holds no session";
    EXPECT_FALSE(local.ticket->sessionEnded());

    // The oldest session dropped to make room for a new one ends its streams too.
    Held onOldest;
    onOldest.ticket = streams->open(host(4), uiauth::createSession());
    ASSERT_TRUE(onOldest.ticket);
    onOldest.ticket->onClose([&] { ++onOldest.woken; });
    clock.advance(std::chrono::seconds(1));
    for (std::size_t i = 1; i < uiauth::kMaxSessions; ++i) uiauth::createSession();
    EXPECT_EQ(onOldest.woken, 0) << "it still has its place";
    uiauth::createSession();
    EXPECT_EQ(onOldest.woken, 1);
}
