#include <gtest/gtest.h>

#include <chrono>

#include "console/EmberPlusClient.h"
#include "support/EmberListenerLog.h"
#include "support/ManualClock.h"
#include "support/NodeEmberProvider.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// The client against the independent node-emberplus peer on loopback.
class EmberPeer : public ::testing::Test {
protected:
    using Seen = EmberListenerLog::Call;

    void SetUp() override {
        QV_REQUIRE_PART(NodeEmberProvider::unavailable());
    }

    std::unique_ptr<EmberPlusClient> connect(NodeEmberProvider& peer, EmberListenerLog& log) {
        auto client = std::make_unique<EmberPlusClient>("core", "127.0.0.1:" + std::to_string(peer.port()), clock);
        client->setListener(log.listener());
        client->start();
        return client;
    }

    static bool hasChannels(const Seen& s, std::size_t n) { return s.connected && s.channels.size() == n; }


    ManualClock clock{ManualClock::Flow::FollowsRealTime};
};

TEST_F(EmberPeer, DiscoversFollowsAndSetsIntegerFaders) {
    NodeEmberProvider peer(4, true);
    EmberListenerLog mine{clock}, other{clock};
    auto client = connect(peer, mine);
    auto watcher = connect(peer, other);
    ASSERT_TRUE(mine.waitFor([](const Seen& s) { return hasChannels(s, 4); }));
    ASSERT_TRUE(other.waitFor([](const Seen& s) { return hasChannels(s, 4); }));

    auto ch = client->snapshot();
    ASSERT_EQ(ch.size(), 4u);
    EXPECT_EQ(ch[1].label, "Input 2");
    EXPECT_EQ(ch[1].faderType, "integer");
    EXPECT_EQ(ch[1].fader, -2.0);
    EXPECT_TRUE(ch[0].on);
    EXPECT_FALSE(ch[1].on);
    EXPECT_EQ(ch[3].faderPath, (std::vector<int>{1, 4, 2}));

    client->setFader(1, -12.346);
    client->setOn(1, true);
    client->setPfl(2, true);
    // The provider takes the values and reports them back, to us and to the other consumer.
    for (auto* log : {&mine, &other}) {
        EXPECT_TRUE(log->waitFor([](const Seen& s) {
            return hasChannels(s, 4) && s.channels[1].fader == -12.35 && s.channels[1].on && s.channels[2].pfl;
        })) << (log == &mine ? "setting client" : "watching client");
    }
}

TEST_F(EmberPeer, EightyChannelsOfRealFadersArriveInMultiPacketReplies) {
    NodeEmberProvider peer(80, false);
    EmberListenerLog log{clock};
    auto client = connect(peer, log);
    ASSERT_TRUE(log.waitFor([](const Seen& s) { return hasChannels(s, 80); }, 0, 60s));
    const auto ch = client->snapshot();
    ASSERT_EQ(ch.size(), 80u);
    EXPECT_EQ(ch[79].label, "Input 80");
    EXPECT_EQ(ch[79].faderType, "real");
    EXPECT_DOUBLE_EQ(ch[79].fader, -120.0);
    client->setFader(79, -7.25);
    EXPECT_TRUE(log.waitFor([](const Seen& s) { return hasChannels(s, 80) && s.channels[79].fader == -7.25; }));
}

TEST_F(EmberPeer, KilledProviderIsDisconnectedAndRetriedAfterFiveSeconds) {
    NodeEmberProvider peer(4, true);
    EmberListenerLog log{clock};
    auto client = connect(peer, log);
    const auto built = log.waitFor([](const Seen& s) { return hasChannels(s, 4); });
    ASSERT_TRUE(built);
    const auto up = log.waitFor([](const Seen& s) { return hasChannels(s, 4); }, *built + 1);  // steady state
    ASSERT_TRUE(up);

    peer.kill();
    const auto down = log.waitFor([](const Seen& s) { return s.status == "Disconnected"; }, *up);
    ASSERT_TRUE(down);
    EXPECT_TRUE(client->snapshot().empty());
    // A retry wait (the client's only wait on the clock) ends at once rather than in 5 real seconds.
    ASSERT_TRUE(waitUntil([&] { return clock.advanceToEarliestDeadline(); }));
    const auto retry = log.waitFor([](const Seen& s) { return s.status == "Connecting..."; }, *down);
    ASSERT_TRUE(retry);
    const auto calls = log.copy();
    EXPECT_FALSE(calls[*down].connected);
    EXPECT_TRUE(calls[*down].channels.empty());
    EXPECT_GE(calls[*retry].at - calls[*down].at, 5s);

    peer.start();
    EXPECT_TRUE(waitUntil([&] {
        clock.advanceToEarliestDeadline();
        return log.waitFor([](const Seen& s) { return hasChannels(s, 4); }, *retry, 20ms).has_value();
    }));
}

}  // namespace
