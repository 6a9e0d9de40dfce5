#include "console/EmberPlusClient.h"
#include "support/ManualEmberClock.h"
#include "support/NodeEmberProvider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace {

using namespace std::chrono_literals;

// The client against the independent node-emberplus peer on loopback.
class EmberPeer : public ::testing::Test {
protected:
    struct Seen {
        std::vector<EmberChannelState> channels;
        bool connected;
        std::string status;
        std::chrono::microseconds at;
    };

    void SetUp() override {
        if (auto why = NodeEmberProvider::unavailable()) GTEST_SKIP() << *why;
    }

    std::unique_ptr<EmberPlusClient> connect(NodeEmberProvider& peer, std::vector<Seen>& log) {
        auto client = std::make_unique<EmberPlusClient>("core", "127.0.0.1:" + std::to_string(peer.port()), clock);
        client->setListener([this, &log](const std::vector<EmberChannelState>& ch, bool connected, bool, const std::string& status) {
            std::lock_guard<std::mutex> g(lock);
            log.push_back({ch, connected, status, clock.now()});
            cv.notify_all();
        });
        client->start();
        return client;
    }

    std::optional<std::size_t> waitFor(std::vector<Seen>& log, const std::function<bool(const Seen&)>& match,
                                       std::size_t from = 0, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> g(lock);
        std::optional<std::size_t> found;
        cv.wait_for(g, timeout, [&] {
            for (std::size_t i = from; i < log.size(); ++i)
                if (match(log[i])) {
                    found = i;
                    return true;
                }
            return false;
        });
        return found;
    }

    static bool hasChannels(const Seen& s, std::size_t n) { return s.connected && s.channels.size() == n; }

    ManualEmberClock clock;
    std::mutex lock;
    std::condition_variable cv;
};

TEST_F(EmberPeer, DiscoversFollowsAndSetsIntegerFaders) {
    NodeEmberProvider peer(4, true);
    std::vector<Seen> mine, other;
    auto client = connect(peer, mine);
    auto watcher = connect(peer, other);
    ASSERT_TRUE(waitFor(mine, [](const Seen& s) { return hasChannels(s, 4); }));
    ASSERT_TRUE(waitFor(other, [](const Seen& s) { return hasChannels(s, 4); }));

    auto ch = client->snapshot();
    ASSERT_EQ(ch.size(), 4u);
    EXPECT_EQ(ch[1].label, "Input 2");
    EXPECT_EQ(ch[1].faderType, "integer");
    EXPECT_EQ(ch[1].fader, -2.0);
    EXPECT_TRUE(ch[0].on);
    EXPECT_FALSE(ch[1].on);
    EXPECT_EQ(ch[3].faderPath, (std::vector<int>{1, 4, 2}));

    client->setFader(1, -12.345);
    client->setOn(1, true);
    client->setPfl(2, true);
    // The provider takes the values and reports them back, to us and to the other consumer.
    for (auto* log : {&mine, &other}) {
        EXPECT_TRUE(waitFor(*log, [](const Seen& s) {
            return hasChannels(s, 4) && s.channels[1].fader == -12.34 && s.channels[1].on && s.channels[2].pfl;
        })) << (log == &mine ? "setting client" : "watching client");
    }
}

TEST_F(EmberPeer, EightyChannelsOfRealFadersArriveInMultiPacketReplies) {
    NodeEmberProvider peer(80, false);
    std::vector<Seen> log;
    auto client = connect(peer, log);
    ASSERT_TRUE(waitFor(log, [](const Seen& s) { return hasChannels(s, 80); }, 0, 60s));
    const auto ch = client->snapshot();
    ASSERT_EQ(ch.size(), 80u);
    EXPECT_EQ(ch[79].label, "Input 80");
    EXPECT_EQ(ch[79].faderType, "real");
    EXPECT_DOUBLE_EQ(ch[79].fader, -120.0);
    client->setFader(79, -7.25);
    EXPECT_TRUE(waitFor(log, [](const Seen& s) { return hasChannels(s, 80) && s.channels[79].fader == -7.25; }));
}

TEST_F(EmberPeer, KilledProviderIsDisconnectedAndRetriedAfterFiveSeconds) {
    NodeEmberProvider peer(4, true);
    std::vector<Seen> log;
    auto client = connect(peer, log);
    const auto built = waitFor(log, [](const Seen& s) { return hasChannels(s, 4); });
    ASSERT_TRUE(built);
    const auto up = waitFor(log, [](const Seen& s) { return hasChannels(s, 4); }, *built + 1);  // steady state
    ASSERT_TRUE(up);

    peer.kill();
    const auto down = waitFor(log, [](const Seen& s) { return s.status == "Disconnected"; }, *up);
    ASSERT_TRUE(down);
    EXPECT_TRUE(client->snapshot().empty());
    const auto retry = waitFor(log, [](const Seen& s) { return s.status == "Connecting..."; }, *down);
    ASSERT_TRUE(retry);
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_FALSE(log[*down].connected);
        EXPECT_TRUE(log[*down].channels.empty());
        EXPECT_GE(log[*retry].at - log[*down].at, 5s);
    }

    peer.start();
    EXPECT_TRUE(waitFor(log, [](const Seen& s) { return hasChannels(s, 4); }, *retry));
}

}  // namespace
