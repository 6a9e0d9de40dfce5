/*
 * Runs EmberPlusClient against the node-emberplus provider on loopback and records every listener
 * call in an EmberListenerLog. A test builds the provider and connects clients through the
 * fixture. It then waits in the log for a connected call with the expected channels, sets values,
 * and waits for the provider to report them back. All clients share one ManualClock that follows
 * real time but can jump to its next deadline, which lets the reconnect test skip the five-second
 * retry wait.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "console/EmberPlusClient.h"
#include "support/EmberListenerLog.h"
#include "support/LogCapture.h"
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
        // Passes NodeEmberProvider::unavailable() to QV_REQUIRE_PART before any test body starts a
        // peer, since every test here needs that provider.
        QV_REQUIRE_PART(NodeEmberProvider::unavailable());
    }

    std::unique_ptr<EmberPlusClient> connect(NodeEmberProvider& peer, EmberListenerLog& log) {
        // The listener is attached before start so that the log records the client's first calls
        // as well. Each client has its own log but shares the fixture's clock.
        auto client = std::make_unique<EmberPlusClient>("core", "127.0.0.1:" + std::to_string(peer.port()), clock);
        client->setListener(log.listener());
        client->start();
        return client;
    }

    // A call counts only if the client is connected and lists exactly n channels.
    static bool hasChannels(const Seen& s, std::size_t n) { return s.connected && s.channels.size() == n; }


    ManualClock clock{ManualClock::Flow::FollowsRealTime};
};

TEST_F(EmberPeer, DiscoversFollowsAndSetsIntegerFaders) {
    // Four channels; the second argument gives integer faders here, as the faderType check shows.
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

    // The checks below expect -12.35, the set value rounded to two decimals by the integer fader.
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

// Channel 1's integer fader declares no factor: it counts hundredths of a dB. Channel 2's
// declares 32, channel 3 is real.
TEST_F(EmberPeer, AnIntegerFaderWithoutAFactorCountsHundredthsOfADb) {
    // All three faders start at -10.0 dB: -1000 hundredths, -320 / 32, and a real -10.0.
    NodeEmberProvider peer(3, true, NodeEmberProvider::Placement{},
                           {{1, R"("type":"integer","value":-1000)"},
                            {2, R"("type":"integer","factor":32,"value":-320)"},
                            {3, R"("type":"real","value":-10.0)"}});
    EmberListenerLog log{clock};
    auto client = connect(peer, log);
    ASSERT_TRUE(log.waitFor([](const Seen& s) {
        return hasChannels(s, 3) && s.channels[0].fader == -10.0 && s.channels[1].fader == -10.0 &&
               s.channels[2].fader == -10.0;
    }));
    for (int index = 0; index < 3; ++index) deliver(*client, [&] { return client->setFader(index, -41.0); });
    // The provider keeps what was sent (-4100, -1312 and -41.0) and reports it back.
    EXPECT_TRUE(log.waitFor([](const Seen& s) {
        return hasChannels(s, 3) && s.channels[0].fader == -41.0 && s.channels[1].fader == -41.0 &&
               s.channels[2].fader == -41.0;
    }));
}

TEST_F(EmberPeer, EightyChannelsOfRealFadersArriveInMultiPacketReplies) {
    NodeEmberProvider peer(80, false);
    EmberListenerLog log{clock};
    auto client = connect(peer, log);
    // Discovering 80 channels takes longer, hence the 60 s timeout; the 0 searches the log from
    // its first call.
    ASSERT_TRUE(log.waitFor([](const Seen& s) { return hasChannels(s, 80); }, 0, 60s));
    const auto ch = client->snapshot();
    ASSERT_EQ(ch.size(), 80u);
    EXPECT_EQ(ch[79].label, "Input 80");
    EXPECT_EQ(ch[79].faderType, "real");
    EXPECT_DOUBLE_EQ(ch[79].fader, -120.0);
    // A real fader keeps -7.25 exactly, without the rounding of an integer fader.
    client->setFader(79, -7.25);
    EXPECT_TRUE(log.waitFor([](const Seen& s) { return hasChannels(s, 80) && s.channels[79].fader == -7.25; }));
}

// Beside the mixer, nodes of the tool's stock tree that hold no channel: each answers its
// directory request with its qualified child alone, which is that node's whole answer.
TEST_F(EmberPeer, NodesHoldingOnlyAMatrixOrAFunctionLeaveEveryChannelListed) {
    NodeEmberProvider peer(16, true);
    // The extra top-level nodes hold only a matrix, a function or a template. The client must log
    // each one as not read and still list all 16 channels.
    peer.serveBeside({
        R"({"identifier":"router","number":2,"children":[)"
        R"({"identifier":"matrix","number":0,"type":"oneToN","mode":"linear","targetCount":4,"sourceCount":4}]})",
        R"({"identifier":"tools","number":3,"children":[{"identifier":"sum","number":1,"func":"sum"}]})",
        R"({"identifier":"templates","number":4,"children":[)"
        R"({"number":1,"template":{"identifier":"strip","number":1,"type":"integer","value":0}}]})",
    });
    // The peer is started only after serveBeside has given it the extra nodes.
    peer.start();
    LogCapture logs("Application");
    EmberListenerLog log{clock};
    auto client = connect(peer, log);
    const auto listed = log.waitFor([](const Seen& s) { return hasChannels(s, 16); });
    ASSERT_TRUE(listed) << logs.dump();
    const auto ch = client->snapshot();
    ASSERT_EQ(ch.size(), 16u);
    EXPECT_EQ(ch[15].label, "Input 16");
    EXPECT_EQ(ch[15].fader, -16.0);
    for (const char* leftOut :
         {"/2/0 is a matrix, not read", "/3/1 is a function, not read", "/4/1 is a template, not read"})
        EXPECT_TRUE(logs.contains(Poco::Message::PRIO_WARNING, leftOut)) << leftOut << "\n" << logs.dump();
    // Nodes without channels must still answer discovery instead of leaving the client waiting for
    // a timeout.
    EXPECT_FALSE(logs.contains(Poco::Message::PRIO_WARNING, "timed out")) << logs.dump();

    // Subscribed and live on the first connection: a move comes back from the provider.
    deliver(*client, [&] { return client->setFader(15, -7.25); });
    EXPECT_TRUE(log.waitFor([](const Seen& s) { return hasChannels(s, 16) && s.channels[15].fader == -7.25; }));
    for (const auto& call : log.copy()) EXPECT_NE(call.status, "Discovery failed");
}

TEST_F(EmberPeer, KilledProviderIsDisconnectedAndRetriedAfterFiveSeconds) {
    NodeEmberProvider peer(4, true);
    EmberListenerLog log{clock};
    auto client = connect(peer, log);
    const auto built = log.waitFor([](const Seen& s) { return hasChannels(s, 4); });
    ASSERT_TRUE(built);
    // Waiting again from the call after the first full list makes sure the client is in a steady
    // state before the provider is killed.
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
    // The gap is measured on the manual clock, so the jump counts as the full five seconds.
    EXPECT_GE(calls[*retry].at - calls[*down].at, 5s);

    peer.start();
    // Each pass jumps the clock and waits 20 ms for a full list after the retry, since
    // reconnecting may take more than one retry wait.
    EXPECT_TRUE(waitUntil([&] {
        clock.advanceToEarliestDeadline();
        return log.waitFor([](const Seen& s) { return hasChannels(s, 4); }, *retry, 20ms).has_value();
    }));
}

}  // namespace
