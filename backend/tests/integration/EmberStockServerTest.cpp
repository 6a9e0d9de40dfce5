/*
 * Runs EmberPlusClient against the stock server of emberplus-connection on loopback, in the same
 * pattern as the node-emberplus tests. Each test connects clients through the fixture and waits in
 * an EmberListenerLog for a connected call with the expected channels. It then sets values and
 * waits for the server to report them back. The ManualClock follows real time and is never
 * advanced here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "console/EmberPlusClient.h"
#include "support/EmberListenerLog.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/StockEmberServer.h"

namespace {

using namespace std::chrono_literals;

// The client against emberplus-connection's stock server, which lists its tree with plain
// nodes and parameters (each with its number, inside its parent's children).
class EmberStockServer : public ::testing::Test {
protected:
    using Seen = EmberListenerLog::Call;

    std::unique_ptr<EmberPlusClient> connect(const StockEmberServer& peer, EmberListenerLog& log) {
        // The listener is attached before start so that the log sees the client's first calls;
        // every client shares the fixture's clock.
        auto client = std::make_unique<EmberPlusClient>("core", "127.0.0.1:" + std::to_string(peer.port()), clock);
        client->setListener(log.listener());
        client->start();
        return client;
    }

    static bool hasChannels(const Seen& s, std::size_t n) { return s.connected && s.channels.size() == n; }

    ManualClock clock{ManualClock::Flow::FollowsRealTime};
};

TEST_F(EmberStockServer, DiscoversSubscribesAndSetsFourChannels) {
    StockEmberServer peer(4, true);
    EmberListenerLog mine{clock}, other{clock};
    auto client = connect(peer, mine);
    auto watcher = connect(peer, other);
    ASSERT_TRUE(mine.waitFor([](const Seen& s) { return hasChannels(s, 4); }));
    ASSERT_TRUE(other.waitFor([](const Seen& s) { return hasChannels(s, 4); }));

    const auto ch = client->snapshot();
    ASSERT_EQ(ch.size(), 4u);
    EXPECT_EQ(ch[1].label, "Input 2");
    EXPECT_EQ(ch[1].faderType, "integer");
    EXPECT_EQ(ch[1].fader, -2.0);
    EXPECT_TRUE(ch[0].on);
    EXPECT_FALSE(ch[1].on);
    // Each channel node numbers its parameters 1 to 4 as label, fader, on and PFL, as the four
    // path checks for the fourth channel show.
    EXPECT_EQ(ch[3].labelPath, (std::vector<int>{1, 4, 1}));
    EXPECT_EQ(ch[3].faderPath, (std::vector<int>{1, 4, 2}));
    EXPECT_EQ(ch[3].onPath, (std::vector<int>{1, 4, 3}));
    EXPECT_EQ(ch[3].pflPath, (std::vector<int>{1, 4, 4}));

    deliver(*client, [&] { return client->setFader(1, -12.346); });
    deliver(*client, [&] { return client->setOn(1, true); });
    deliver(*client, [&] { return client->setPfl(2, true); });
    // The provider takes the values and reports them to every subscriber: us and the watcher.
    for (auto* log : {&mine, &other}) {
        EXPECT_TRUE(log->waitFor([](const Seen& s) {
            return hasChannels(s, 4) && s.channels[1].fader == -12.35 && s.channels[1].on && s.channels[2].pfl;
        })) << (log == &mine ? "setting client" : "watching client");
    }
}

// emberplus-connection answers a node's directory request with the node, nested in its parents,
// holding its children: here a matrix alone, or a function alone.
TEST_F(EmberStockServer, NodesHoldingOnlyAMatrixOrAFunctionLeaveEveryChannelListed) {
    // The third argument adds the nodes holding only a matrix or a function, whose warnings are
    // checked below.
    StockEmberServer peer(16, true, true);
    LogCapture logs("Application");
    EmberListenerLog log{clock};
    auto client = connect(peer, log);
    ASSERT_TRUE(log.waitFor([](const Seen& s) { return hasChannels(s, 16); })) << logs.dump();
    EXPECT_EQ(client->snapshot()[15].fader, -16.0);
    // Both nodes must be logged as not read, and discovery must not stall on them until a timeout.
    for (const char* leftOut : {"/2/1 is a matrix, not read", "/3/1 is a function, not read"})
        EXPECT_TRUE(logs.contains(Poco::Message::PRIO_WARNING, leftOut)) << leftOut << "\n" << logs.dump();
    EXPECT_FALSE(logs.contains(Poco::Message::PRIO_WARNING, "timed out")) << logs.dump();
    deliver(*client, [&] { return client->setFader(15, -7.25); });
    EXPECT_TRUE(log.waitFor([](const Seen& s) { return hasChannels(s, 16) && s.channels[15].fader == -7.25; }));
}

TEST_F(EmberStockServer, DiscoversAndDrivesEightyChannelsOfRealFaders) {
    StockEmberServer peer(80, false);
    EmberListenerLog log{clock};
    auto client = connect(peer, log);
    ASSERT_TRUE(log.waitFor([](const Seen& s) { return hasChannels(s, 80); }, 0, 60s));
    const auto ch = client->snapshot();
    ASSERT_EQ(ch.size(), 80u);
    // Every channel is checked: its index, the label Input n+1, the real type and a fader of -1.5
    // dB per channel number, so -120 for the 80th.
    for (int n = 0; n < 80; ++n) {
        EXPECT_EQ(ch[n].index, n);
        EXPECT_EQ(ch[n].label, "Input " + std::to_string(n + 1));
        EXPECT_EQ(ch[n].faderType, "real");
        EXPECT_DOUBLE_EQ(ch[n].fader, -1.5 * (n + 1));
    }
    deliver(*client, [&] { return client->setFader(79, -7.25); });
    deliver(*client, [&] { return client->setOn(0, false); });
    // The fader and the switch are set on different channels, and both changes must show in the
    // same listed state.
    EXPECT_TRUE(log.waitFor(
        [](const Seen& s) { return hasChannels(s, 80) && s.channels[79].fader == -7.25 && !s.channels[0].on; }));
}

}  // namespace
