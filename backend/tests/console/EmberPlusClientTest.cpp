#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "console/EmberPlusClient.h"
#include "ember/BerDecoder.h"
#include "ember/GlowCodec.h"
#include "ember/S101Codec.h"
#include "support/EmberListenerLog.h"
#include "support/EmberTestProvider.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"

namespace {

using namespace std::chrono_literals;

struct HostCase {
    const char* text;
    bool valid;
    const char* host;
    int port;
    bool invalidPort;
};

class EmberHostText : public ::testing::TestWithParam<HostCase> {};

TEST_P(EmberHostText, SplitsAtTheLastColon) {
    const auto& c = GetParam();
    const auto ep = EmberPlusClient::parseHostText(c.text);
    ASSERT_EQ(ep.has_value(), c.valid) << c.text;
    if (!ep) return;
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->invalidPort, c.invalidPort);
}

INSTANTIATE_TEST_SUITE_P(Table, EmberHostText,
                         ::testing::Values(HostCase{"console:9010", true, "console", 9010, false},
                                           HostCase{"console", true, "console", 9000, false},
                                           HostCase{"console:", true, "console:", 9000, false},
                                           HostCase{"console:90a", true, "console:90a", 9000, false},
                                           HostCase{"10.0.0.5:65535", true, "10.0.0.5", 65535, false},
                                           HostCase{"console:65536", true, "console", 9000, true},
                                           HostCase{"console:0", true, "console", 9000, true},
                                           HostCase{"console:4294967297", true, "console", 9000, true},
                                           HostCase{"", false, "", 0, false}, HostCase{":9000", false, "", 0, false}));

// The value a framed set request carries.
GlowValue sentValue(const std::vector<std::uint8_t>& frame) {
    S101Decoder frames;
    EmberMessageReader messages;
    S101Decoder::Output f;
    frames.feed(frame.data(), frame.size(), f);
    EmberMessageReader::Output m;
    for (const auto& p : f.packets) messages.onPacket(p, m);
    GlowValue v;
    for (const auto& root : m.roots)
        GlowCodec::walk(
            root, [&](const GlowParameter& p) { v = p.value; }, nullptr);
    return v;
}

TEST(EmberSetRequests, ValuesGoOutInTheirOwnType) {
    GlowValue v;
    v.type = GlowValue::Integer;
    v.integer = -320;
    EXPECT_EQ(sentValue(EmberPlusClient::buildSet({1, 1, 2}, v)).integer, -320);
    v.type = GlowValue::Real;
    v.real = -12.34;
    const auto real = sentValue(EmberPlusClient::buildSet({1, 1, 2}, v));
    EXPECT_EQ(real.type, GlowValue::Real);
    EXPECT_EQ(real.real, -12.34);
    const auto on = sentValue(EmberPlusClient::buildSet({1, 1, 3}, EmberChannelModel::switchValue(GlowValue::Boolean, true)));
    EXPECT_EQ(on.type, GlowValue::Boolean);
    EXPECT_TRUE(on.boolean);
    const auto onInt = sentValue(EmberPlusClient::buildSet({1, 1, 3}, EmberChannelModel::switchValue(GlowValue::Integer, true)));
    EXPECT_EQ(onInt.type, GlowValue::Integer);
    EXPECT_EQ(onInt.integer, 1);
}

using Recorder = EmberListenerLog;

bool steady(const Recorder::Call& c) { return c.connected && !c.scanning && c.status.empty() && !c.channels.empty(); }

// A client of the test provider, on a clock that follows real time or moves only when told.
template <ManualClock::Flow flow>
class EmberClientWith : public ::testing::Test {
protected:
    void startClient(ChannelIdStore* ids = nullptr) {
        client = std::make_unique<EmberPlusClient>("core1", "127.0.0.1:" + std::to_string(provider.port()), clock, ids);
        client->setListener(recorder.listener());
        client->start();
    }

    ManualClock clock{flow};
    EmberTestProvider provider;
    Recorder recorder{clock};
    std::unique_ptr<EmberPlusClient> client;
};

class EmberClientFixture : public EmberClientWith<ManualClock::Flow::FollowsRealTime> {
protected:
    // Waits for the steady state of the n-th connection.
    std::size_t waitSteady(std::size_t from = 0) {
        auto drained = recorder.waitFor(steady, from);
        EXPECT_TRUE(drained.has_value());
        auto again = recorder.waitFor(steady, drained.value_or(0) + 1);  // the call after the drain
        EXPECT_TRUE(again.has_value());
        return again.value_or(0);
    }

    // Once the client waits to try again (nothing else of it waits on the clock), moves the
    // clock to the end of that wait rather than letting it take 5 real seconds.
    bool passRetryWait() {
        return waitUntil([&] { return clock.advanceToEarliestDeadline(); });
    }
};

TEST_F(EmberClientFixture, DiscoversFollowsAndSetsChannels) {
    provider.addChannels(4, true);
    provider.setChunk(64);  // every reply comes in several packets
    startClient();
    waitSteady();

    const auto calls = recorder.copy();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].status, "Connecting...");
    EXPECT_TRUE(calls[0].scanning);
    EXPECT_EQ(calls[1].status, "Scanning...");

    auto channels = client->snapshot();
    ASSERT_EQ(channels.size(), 4u);
    EXPECT_EQ(channels[2].index, 2);
    EXPECT_EQ(channels[2].label, "Input 3");
    EXPECT_EQ(channels[2].fader, -3.0);
    EXPECT_EQ(channels[2].faderType, "integer");
    EXPECT_TRUE(channels[2].on);
    EXPECT_FALSE(channels[1].on);
    EXPECT_EQ(channels[2].faderPath, (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(channels[2].pflPath, (std::vector<int>{1, 3, 4}));
    EXPECT_EQ(provider.subscriptions().size(), 16u);

    // Out-of-range and non-finite commands send nothing, and say so.
    using Outcome = EmberPlusClient::Outcome;
    const auto outcome = [&](const EmberPlusClient::Ticket& t) { return client->outcome(t); };
    EXPECT_EQ(outcome(client->setFader(-1, 0.0)), Outcome::NoChannel);
    EXPECT_EQ(outcome(client->setFader(4, 0.0)), Outcome::NoChannel);
    EXPECT_EQ(outcome(client->setFader(0, std::numeric_limits<double>::quiet_NaN())), Outcome::NoChannel);
    EXPECT_EQ(outcome(client->setFader(0, std::numeric_limits<double>::infinity())), Outcome::NoChannel);
    EXPECT_EQ(outcome(client->setFader(0, 1e300)), Outcome::NoChannel);

    provider.setHold(true);
    const auto held = client->setFader(0, -12.346);
    EXPECT_EQ(client->snapshot()[0].fader, -1.0);  // unchanged until the provider reports it
    provider.setHold(false);
    EXPECT_EQ(outcome(held), Outcome::Sent);
    EXPECT_EQ(outcome(client->setOn(1, true)), Outcome::Sent);
    EXPECT_EQ(outcome(client->setPfl(3, true)), Outcome::Sent);
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 4, 4}).has_value(); }));
    EXPECT_EQ(provider.lastSet({1, 1, 2})->integer, -1235);  // the nearest hundredth
    EXPECT_TRUE(provider.lastSet({1, 2, 3})->boolean);
    EXPECT_TRUE(provider.lastSet({1, 4, 4})->boolean);

    ASSERT_TRUE(recorder.waitFor([](const Recorder::Call& c) {
        return c.channels.size() == 4 && c.channels[0].fader == -12.35 && c.channels[1].on && c.channels[3].pfl;
    }));

    // Every message of one packet is applied, not only the last.
    provider.setValuesInOnePacket({{{1, 1, 3}, EmberTestProvider::boolean(false)},
                                   {{1, 3, 2}, EmberTestProvider::integer(-725)}});
    ASSERT_TRUE(recorder.waitFor([](const Recorder::Call& c) {
        return c.channels.size() == 4 && !c.channels[0].on && c.channels[2].fader == -7.25;
    }));

    // An unsolicited report from the provider reaches the cache and the listener.
    provider.setValue({1, 2, 1}, EmberTestProvider::text("Presenter"));
    ASSERT_TRUE(recorder.waitFor(
        [](const Recorder::Call& c) { return c.channels.size() == 4 && c.channels[1].label == "Presenter"; }));
}

// Ember+ lets a provider answer a GetDirectory in as many messages as it likes.
TEST_F(EmberClientFixture, ChildrenAnsweredOneMessageEachInAnyOrderAreAllFound) {
    provider.addChannels(16, false);
    provider.setOneChildPerMessage(30);
    startClient();
    const auto live = recorder.waitFor([](const Recorder::Call& c) { return c.connected; });
    ASSERT_TRUE(live.has_value());
    // Connected only with every channel known.
    const auto channels = recorder.copy()[*live].channels;
    ASSERT_EQ(channels.size(), 16u);
    for (int n = 1; n <= 16; ++n) {
        const auto& ch = channels[static_cast<std::size_t>(n - 1)];
        SCOPED_TRACE(n);
        EXPECT_EQ(ch.label, "Input " + std::to_string(n));
        EXPECT_EQ(ch.labelPath, (std::vector<int>{1, n, 1}));
        EXPECT_EQ(ch.faderPath, (std::vector<int>{1, n, 2}));
        EXPECT_EQ(ch.onPath, (std::vector<int>{1, n, 3}));
        EXPECT_EQ(ch.pflPath, (std::vector<int>{1, n, 4}));
        EXPECT_EQ(ch.fader, -1.5 * n);
        EXPECT_EQ(ch.on, n % 2 == 1);
    }
    EXPECT_EQ(provider.directoryRequests(), 1 + 1 + 16);
}

// A router node holding only its matrix, and a node holding only a function, answered whole
// or one child per message: each answer is the node's, and every channel is listed.
TEST_F(EmberClientFixture, NodesHoldingOnlyAMatrixOrAFunctionAreAnsweredWholeOrChildByChild) {
    provider.addChannels(16, true);
    provider.addNode({2}, "router");
    provider.addOther({2, 1}, GlowCodec::kQualifiedMatrix, "matrix");
    provider.addNode({3}, "tools");
    provider.addOther({3, 1}, GlowCodec::kQualifiedFunction, "reset");
    for (const bool childByChild : {false, true}) {
        SCOPED_TRACE(childByChild ? "one child per message" : "whole");
        if (childByChild) provider.setOneChildPerMessage(30);
        const std::size_t from = recorder.copy().size();
        startClient();
        const auto live = recorder.waitFor([](const Recorder::Call& c) { return c.connected; }, from);
        ASSERT_TRUE(live.has_value());
        EXPECT_EQ(recorder.copy()[*live].channels.size(), 16u);
        EXPECT_EQ(provider.connections(), childByChild ? 2 : 1) << "discovery never started over";
        client->stop();
    }
}

// A provider whose tree holds nothing answers the root with an empty message: connected, no channels.
TEST_F(EmberClientFixture, AnEmptyTreeIsConnectedWithoutChannels) {
    startClient();
    const auto live = recorder.waitFor([](const Recorder::Call& c) { return c.connected; });
    ASSERT_TRUE(live.has_value());
    EXPECT_TRUE(recorder.copy()[*live].channels.empty());
    EXPECT_EQ(provider.directoryRequests(), 1);
    EXPECT_EQ(provider.connections(), 1);
}

// Levels in the provider's units, switches in their own types, and a command a channel
// cannot take refused with its reason.
TEST_F(EmberClientFixture, LevelsAndSwitchesAreReadAndSetAsTheProviderDeclaresThem) {
    using T = EmberTestProvider;
    provider.addNode({1}, "mixer");
    provider.addNode({1, 1}, "factor32");
    provider.addParam({1, 1, 1}, "label", T::text("Host"));
    provider.addParam({1, 1, 2}, "fader", T::integer(-320), T::Traits{32, T::integer(-4096), T::integer(320), {}});
    provider.addParam({1, 1, 3}, "on", T::integer(1));
    provider.addNode({1, 2}, "unknown");
    provider.addParam({1, 2, 2}, "fader", T::real(0.5), T::Traits{{}, T::real(0.0), T::real(1.0), {}});
    provider.addParam({1, 2, 3}, "Mute", T::boolean(false));
    provider.addParam({1, 2, 4}, "pfl", T::integer(0));
    startClient();
    waitSteady();
    auto channels = client->snapshot();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].fader, -10.0);
    EXPECT_TRUE(channels[0].on);
    EXPECT_EQ(channels[1].faderType, "unknown");
    EXPECT_TRUE(std::isnan(channels[1].fader));
    EXPECT_FALSE(channels[1].pfl);

    using Outcome = EmberPlusClient::Outcome;
    const auto refusal = [&](const EmberPlusClient::Ticket& t) {
        EXPECT_EQ(client->outcome(t), Outcome::NoChannel);
        return ConsoleSession::reason(t);
    };
    EXPECT_EQ(client->outcome(client->setFader(0, -10.0)), Outcome::Sent);
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 1, 2}).has_value(); }));
    EXPECT_EQ(provider.lastSet({1, 1, 2})->type, GlowValue::Integer);
    EXPECT_EQ(provider.lastSet({1, 1, 2})->integer, -320);
    EXPECT_EQ(refusal(client->setFader(0, 12.0)), "level outside the console's range of -128 to 10 dB");
    EXPECT_EQ(refusal(client->setFader(1, -3.0)), EmberChannelModel::kUnitUnknown);
    EXPECT_EQ(refusal(client->setPfl(0, true)), EmberChannelModel::kNoPflSwitch);
    EXPECT_EQ(refusal(client->setOn(1, true)), EmberChannelModel::kNoOnSwitch);

    EXPECT_EQ(client->outcome(client->setOn(0, false)), Outcome::Sent);
    EXPECT_EQ(client->outcome(client->setPfl(1, true)), Outcome::Sent);
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 2, 4}).has_value(); }));
    EXPECT_EQ(provider.lastSet({1, 1, 3})->type, GlowValue::Integer);
    EXPECT_EQ(provider.lastSet({1, 1, 3})->integer, 0);
    EXPECT_EQ(provider.lastSet({1, 2, 4})->type, GlowValue::Integer);
    EXPECT_EQ(provider.lastSet({1, 2, 4})->integer, 1);
    ASSERT_TRUE(recorder.waitFor([](const Recorder::Call& c) {
        return c.channels.size() == 2 && !c.channels[0].on && c.channels[1].pfl;
    }));
}

// A channel is what the provider calls it: back with one channel fewer, every other keeps
// its id, so a strip, favourite or preset on a later channel still moves that channel,
// and one on the channel gone is refused, never moved onto its neighbour.
TEST_F(EmberClientFixture, ChannelsKeepTheirIdsWhenTheProviderComesBackWithOneFewer) {
    provider.addChannels(8, false);
    startClient();
    const auto at = waitSteady();
    ASSERT_EQ(client->snapshot().at(5).label, "Input 6");
    EXPECT_EQ(client->snapshot().at(5).index, 5);

    provider.remove({1, 3});
    provider.dropConnection();
    const auto down = recorder.waitStatus("Disconnected", at);
    ASSERT_TRUE(down.has_value());
    ASSERT_TRUE(passRetryWait());
    const auto again = recorder.waitStatus("Connecting...", *down);
    ASSERT_TRUE(again.has_value());
    waitSteady(*again);
    const auto channels = client->snapshot();
    ASSERT_EQ(channels.size(), 7u);
    for (const auto& ch : channels) {
        EXPECT_NE(ch.index, 2);
        EXPECT_EQ(ch.label, "Input " + std::to_string(ch.index + 1));
    }
    using Outcome = EmberPlusClient::Outcome;
    EXPECT_EQ(client->outcome(client->setFader(5, -20.0)), Outcome::Sent);
    const auto gone = client->setFader(2, -20.0);
    EXPECT_EQ(client->outcome(gone), Outcome::NoChannel);
    EXPECT_EQ(ConsoleSession::reason(gone), EmberChannelModel::kOffline) << "a channel the console had";
    EXPECT_EQ(ConsoleSession::reason(client->setFader(8, -20.0)), "") << "one it never had";
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 6, 2}).has_value(); }));
    EXPECT_EQ(provider.lastSet({1, 6, 2})->real, -20.0);
    EXPECT_FALSE(provider.lastSet({1, 7, 2}).has_value());
    EXPECT_FALSE(provider.lastSet({1, 4, 2}).has_value());
}

// A restart of the service is a new client: with the ids kept, a console that meanwhile
// lost a channel and closed up its numbers still has each channel under its id.
TEST_F(EmberClientFixture, ChannelsKeepTheirIdsAcrossARestartWhileTheConsoleLostOne) {
    TempDir dir;
    ChannelIdStore ids(dir.file("channel-ids.json"));
    provider.addChannels(8, false);
    startClient(&ids);
    waitSteady();
    client->stop();
    provider.remove({1});
    provider.addNode({1}, "mixer");
    int number = 0;
    for (int n : {1, 2, 4, 5, 6, 7, 8}) {
        const std::vector<int> node{1, ++number};
        provider.addNode(node, "ch" + std::to_string(n));
        provider.addParam({1, number, 1}, "label", EmberTestProvider::text("Input " + std::to_string(n)));
        provider.addParam({1, number, 2}, "fader", EmberTestProvider::real(-1.5 * n));
    }

    ChannelIdStore restarted(dir.file("channel-ids.json"));
    startClient(&restarted);
    ASSERT_TRUE(waitUntil([&] { return client->live() && client->snapshot().size() == 7; }));
    for (const auto& ch : client->snapshot()) EXPECT_EQ(ch.label, "Input " + std::to_string(ch.index + 1));
    using Outcome = EmberPlusClient::Outcome;
    EXPECT_EQ(client->outcome(client->setFader(5, -20.0)), Outcome::Sent);
    EXPECT_EQ(ConsoleSession::reason(client->setFader(2, -20.0)), EmberChannelModel::kOffline);
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 5, 2}).has_value(); }));
    EXPECT_EQ(provider.lastSet({1, 5, 2})->real, -20.0) << "channel 6, now /1/5";
    for (int other : {1, 2, 3, 4, 6, 7}) EXPECT_FALSE(provider.lastSet({1, other, 2}).has_value()) << other;
}

// The tree is followed while connected: a channel announced later appears, one marked
// offline is shown so and takes no command.
TEST_F(EmberClientFixture, AChannelAddedAndOneMarkedOfflineWhileConnected) {
    provider.addChannels(2, false);
    startClient();
    waitSteady();
    provider.addNode({1, 3}, "ch3");
    provider.addParam({1, 3, 1}, "label", EmberTestProvider::text("Late"));
    provider.addParam({1, 3, 2}, "fader", EmberTestProvider::real(-6.0));
    provider.announce({1});
    ASSERT_TRUE(recorder.waitFor([](const Recorder::Call& c) {
        return c.connected && c.channels.size() == 3 && c.channels[2].label == "Late";
    }));
    EXPECT_EQ(client->snapshot().at(2).index, 2);
    EXPECT_EQ(client->outcome(client->setFader(2, -3.0)), EmberPlusClient::Outcome::Sent);

    provider.setOnline({1, 1, 2}, false);
    const auto offline =
        recorder.waitFor([](const Recorder::Call& c) { return c.channels.size() == 3 && !c.channels[0].online; });
    ASSERT_TRUE(offline.has_value());
    const auto refused = client->setFader(0, -3.0);
    EXPECT_EQ(client->outcome(refused), EmberPlusClient::Outcome::NoChannel);
    EXPECT_EQ(ConsoleSession::reason(refused), EmberChannelModel::kOffline);
    EXPECT_EQ(ConsoleSession::reason(client->setOn(0, true)), EmberChannelModel::kOffline);
    provider.setOnline({1, 1, 2}, true);
    ASSERT_TRUE(recorder.waitFor([](const Recorder::Call& c) { return c.channels.size() == 3 && c.channels[0].online; },
                                 *offline + 1));
    EXPECT_EQ(client->outcome(client->setFader(0, -3.0)), EmberPlusClient::Outcome::Sent);

    // A label the console clears shows the console's own name for the channel.
    provider.setValue({1, 2, 1}, EmberTestProvider::text(""));
    ASSERT_TRUE(recorder.waitFor([](const Recorder::Call& c) { return c.channels.size() == 3 && c.channels[1].label == "ch2"; }));
}

TEST_F(EmberClientFixture, DroppedConnectionIsReportedAndRetriedAfterFiveSeconds) {
    provider.addChannels(2, false);
    startClient();
    const auto at = waitSteady();
    client->setFader(1, -4.25);
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 2, 2}).has_value(); }));
    EXPECT_EQ(provider.lastSet({1, 2, 2})->real, -4.25);

    provider.dropConnection();
    const auto down = recorder.waitStatus("Disconnected", at);
    ASSERT_TRUE(down.has_value());
    // Between sessions no command is taken, so none arrives with the next one.
    EXPECT_EQ(client->outcome(client->setFader(1, -30)), EmberPlusClient::Outcome::Offline);
    ASSERT_TRUE(passRetryWait());
    const auto again = recorder.waitStatus("Connecting...", *down);
    ASSERT_TRUE(again.has_value());
    const auto calls = recorder.copy();
    EXPECT_FALSE(calls[*down].connected);
    EXPECT_TRUE(calls[*down].channels.empty());
    EXPECT_GE(calls[*again].at - calls[*down].at, 5s);

    waitSteady(*again);
    EXPECT_EQ(provider.connections(), 2);
    EXPECT_EQ(client->snapshot().size(), 2u);
    EXPECT_EQ(provider.lastSet({1, 2, 2})->real, -4.25);
}

TEST_F(EmberClientFixture, UnansweredRootGetDirectoryFailsDiscovery) {
    provider.addChannels(1, true);
    provider.setSilent(true);
    startClient();
    ASSERT_TRUE(recorder.waitStatus("Scanning..."));
    std::optional<std::size_t> failed;
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(1s);
        failed = recorder.waitStatus("Discovery failed", 0, 20ms);
        return failed.has_value();
    }));
    const auto calls = recorder.copy();
    EXPECT_EQ(calls[0].status, "Connecting...");
    EXPECT_EQ(calls[1].status, "Scanning...");
    EXPECT_EQ(*failed, 2u);
    EXPECT_FALSE(calls[*failed].connected);
    ASSERT_TRUE(passRetryWait());
    EXPECT_TRUE(recorder.waitStatus("Connecting...", *failed));
    EXPECT_TRUE(client->snapshot().empty());
}

TEST_F(EmberClientFixture, OneUnansweredNodeFailsTheWholeDiscovery) {
    provider.addChannels(3, true);
    provider.setSilentPath({1, 2});
    startClient();
    std::optional<std::size_t> failed;
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(500ms);
        failed = recorder.waitStatus("Discovery failed", 0, 20ms);
        return failed.has_value();
    }));
    for (const auto& c : recorder.copy()) EXPECT_FALSE(c.connected);
}

TEST_F(EmberClientFixture, ParametersBelowTheSeventhLevelAreNotFound) {
    // Nodes 1, 1.1, 1.1.1 ... eight deep, each holding a fader.
    std::vector<int> path;
    for (int depth = 1; depth <= 8; ++depth) {
        path.push_back(1);
        provider.addNode(path, "n" + std::to_string(depth));
        auto fader = path;
        fader.push_back(9);
        provider.addParam(fader, "fader", EmberTestProvider::integer(depth));
    }
    startClient();
    waitSteady();
    const auto channels = client->snapshot();
    ASSERT_EQ(channels.size(), 6u);
    EXPECT_EQ(channels.back().faderPath.size(), 7u);
}

TEST_F(EmberClientFixture, SendsKeepAliveEveryTwoSeconds) {
    provider.addChannels(1, true);
    startClient();
    waitSteady();
    const int before = provider.keepAliveRequests();
    clock.advance(2s);
    EXPECT_TRUE(provider.waitUntil([&] { return provider.keepAliveRequests() > before; }));
}

TEST_F(EmberClientFixture, ConnectionLostWhileSubscribingIsASubscribeFailure) {
    provider.addChannels(2, true);
    provider.setDropOnSubscribe(true);
    startClient();
    const auto failed = recorder.waitStatus("Subscribe failed");
    ASSERT_TRUE(failed.has_value());
    const auto calls = recorder.copy();
    EXPECT_FALSE(calls[*failed].connected);
    EXPECT_TRUE(calls[*failed].channels.empty());
    // The channels were published once, before the subscription.
    EXPECT_TRUE(calls[*failed - 1].connected);
    EXPECT_EQ(calls[*failed - 1].channels.size(), 2u);
    ASSERT_TRUE(passRetryWait());
    EXPECT_TRUE(recorder.waitStatus("Connecting...", *failed));
}

TEST_F(EmberClientFixture, StopWhileScanningEndsWithoutTellingAFailure) {
    provider.addChannels(1, true);
    provider.setSilent(true);
    startClient();
    ASSERT_TRUE(recorder.waitStatus("Scanning..."));
    const auto t0 = std::chrono::steady_clock::now();
    client->stop();
    // The test clock never moves on its own: a stop that waited for the answer would not return at all.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kWaitDeadline);
    const auto calls = recorder.copy();
    EXPECT_EQ(calls.back().status, "Scanning...");
}

// A mixer of channels 1.n with label, fader, on and pfl first and `extra` more parameters each.
void addWideChannels(EmberTestProvider& provider, int channels, int extra) {
    provider.addNode({1}, "mixer");
    for (int n = 1; n <= channels; ++n) {
        provider.addNode({1, n}, "ch" + std::to_string(n));
        provider.addParam({1, n, 1}, "label", EmberTestProvider::text("Input " + std::to_string(n)));
        provider.addParam({1, n, 2}, "fader", EmberTestProvider::integer(-100 * n));
        provider.addParam({1, n, 3}, "on", EmberTestProvider::boolean(true));
        provider.addParam({1, n, 4}, "pfl", EmberTestProvider::boolean(false));
        for (int k = 5; k < 5 + extra; ++k) provider.addParam({1, n, k}, "meter", EmberTestProvider::integer(0));
    }
}

TEST_F(EmberClientFixture, DiscoveryOfAHundredThousandParametersStopsAtTheBound) {
    addWideChannels(provider, 100, 996);  // 100 000 parameters
    LogCapture log("Application");
    startClient();
    waitSteady();
    // 65 channels of 1000 parameters, then the first 536 of the 66th: the bound of 65 536.
    const auto channels = client->snapshot();
    ASSERT_EQ(channels.size(), 66u);
    EXPECT_EQ(channels.back().label, "Input 66");
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "offers more than 65536 parameters")) << log.dump();
    EXPECT_EQ(provider.directoryRequests(), 1 + 1 + 66);  // root, mixer, channels up to the bound
    EXPECT_EQ(provider.subscriptions().size(), 66u * 4);
}

TEST_F(EmberClientFixture, DiscoveryStopsAtTheNodeBound) {
    provider.addNode({1}, "mixer");
    for (int n = 1; n <= 5000; ++n) provider.addNode({1, n}, "strip");
    provider.addParam({1, 9000}, "fader", EmberTestProvider::real(-3.0));
    LogCapture log("Application");
    startClient();
    waitSteady();
    // The mixer's own fader was found before the bound; none of its 5000 strips is listed.
    ASSERT_EQ(client->snapshot().size(), 1u);
    EXPECT_EQ(client->snapshot()[0].faderPath, (std::vector<int>{1, 9000}));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "offers more than 4096 nodes")) << log.dump();
    EXPECT_EQ(provider.directoryRequests(), 2);
}

TEST_F(EmberClientFixture, FrameAnnouncingMoreThanTheLimitClosesTheConnectionAndRetries) {
    provider.addChannels(2, true);
    LogCapture log("Application");
    startClient();
    const auto at = waitSteady();
    provider.sendRaw(hexBytes("F8 07 FF FF FF FF FF FF FF"));  // 2^56 - 1 bytes to come
    const auto down = recorder.waitStatus("Disconnected", at);
    ASSERT_TRUE(down.has_value());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING,
                             "EmberPlus: S101 frame of 72057594037927935 bytes announced, more than the limit of "
                             "1048576, closing the connection"))
        << log.dump();
    ASSERT_TRUE(passRetryWait());
    const auto again = recorder.waitStatus("Connecting...", *down);
    ASSERT_TRUE(again.has_value());
    EXPECT_GE(recorder.copy()[*again].at - recorder.copy()[*down].at, 5s);
    waitSteady(*again);
    EXPECT_EQ(provider.connections(), 2);
}

// The timings of a connection on a clock that moves only when the test moves it (or the
// client sleeps): a change of any of them makes one of these fail.
class EmberClientTimings : public EmberClientWith<ManualClock::Flow::Frozen> {
protected:
    bool within(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
        return provider.waitUntil(condition, timeout);
    }

    // Once the provider has seen a request, waits until the client has read the clock a few
    // more times: the time stamp it took right after sending is then certainly taken.
    void awaitStampAfter(const std::function<bool()>& providerSaw) {
        ASSERT_TRUE(within(providerSaw));
        const int reads = clock.readCount();
        ASSERT_TRUE(within([&] { return clock.readCount() >= reads + 3; }));
    }

    // Moves the clock in small steps until the connection's steady state; the steps stay
    // far below the keep-alive period.
    void driveToSteadyState() {
        std::optional<std::size_t> drained;
        for (int i = 0; i < 50 && !drained; ++i) {
            clock.advance(100ms);
            if (auto built = recorder.waitFor(steady, 0, 100ms)) drained = recorder.waitFor(steady, *built + 1, 100ms);
        }
        ASSERT_TRUE(drained.has_value());
    }
};

TEST_F(EmberClientTimings, StartDrainAnswerTimeoutAndRetryWait) {
    provider.addChannels(1, true);
    provider.setSilent(true);
    startClient();
    awaitStampAfter([&] { return provider.keepAliveRequests() == 1; });
    const auto connected = clock.peek();

    // The start-up drain lasts until more than 499 999 µs have passed.
    clock.advanceTo(connected + 499'999us);
    EXPECT_FALSE(within([&] { return provider.directoryRequests() > 0; }, 400ms));
    clock.advanceTo(connected + 500'000us);
    awaitStampAfter([&] { return provider.directoryRequests() == 1; });
    const auto sent = clock.peek();

    // An answer is awaited until more than 4000 whole milliseconds have passed.
    clock.advanceTo(sent + 4'000'999us);
    EXPECT_FALSE(recorder.waitStatus("Discovery failed", 0, 700ms).has_value());
    clock.advanceTo(sent + 4'001'000us);
    const auto failed = recorder.waitStatus("Discovery failed");
    ASSERT_TRUE(failed.has_value());

    // Then one wait of 5 s before the next attempt, which nothing ends earlier.
    ASSERT_TRUE(within([&] { return clock.waiting() == 1; }));
    const auto due = clock.earliestDeadline();
    EXPECT_EQ(due - recorder.copy()[*failed].at, 5'000'000us);
    clock.advanceTo(due - 1us);
    EXPECT_FALSE(recorder.waitStatus("Connecting...", *failed, 400ms).has_value());
    EXPECT_EQ(clock.earliestDeadline(), due);
    clock.advanceTo(due);
    const auto again = recorder.waitStatus("Connecting...", *failed);
    ASSERT_TRUE(again.has_value());
    const auto calls = recorder.copy();
    EXPECT_EQ(calls[*again].at - calls[*failed].at, 5'000'000us);
    EXPECT_EQ(clock.sleepCount(), 0);
}

TEST_F(EmberClientTimings, KeepAliveRequestEveryTwoSeconds) {
    provider.addChannels(1, true);
    startClient();
    awaitStampAfter([&] { return provider.keepAliveRequests() == 1; });
    driveToSteadyState();

    std::optional<std::chrono::microseconds> last;
    for (int period = 1; period <= 3; ++period) {
        // A quiet provider: the client sleeps until the keep-alive is due, not in slices.
        // A wait without a deadline may pass on the way (a send under way): not the one.
        ASSERT_TRUE(within([&] { return clock.waiting() == 1 && clock.earliestDeadline() != Clock::kNoDeadline; }))
            << period;
        const auto due = clock.earliestDeadline();
        if (last) {
            EXPECT_EQ(due - *last, 2'000'000us) << period;
        }
        const int before = provider.keepAliveRequests();
        clock.advanceTo(due - 1us);
        EXPECT_FALSE(within([&] { return provider.keepAliveRequests() > before; }, 600ms)) << period;
        clock.advanceTo(due);
        EXPECT_TRUE(within([&] { return provider.keepAliveRequests() == before + 1; })) << period;
        // The answer is taken in before the next wait.
        ASSERT_TRUE(within([&] {
            return clock.waiting() == 1 && clock.earliestDeadline() > due && clock.earliestDeadline() != Clock::kNoDeadline;
        })) << period;
        last = due;
    }
    // The clock stands still: only the stop can end the wait.
    const auto t0 = std::chrono::steady_clock::now();
    client->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A provider that vanishes without a word, or one that keeps sending values but answers
// no keep-alive: once live only the answer proves it alive, so the keep-alive it leaves
// unanswered ends the session one period later, and from then on no command is taken.
struct Unanswering {
    const char* name;
    bool sendsValues;
};

void PrintTo(const Unanswering& c, std::ostream* os) { *os << c.name; }

class EmberClientUnanswered : public EmberClientTimings, public testing::WithParamInterface<Unanswering> {};

TEST_P(EmberClientUnanswered, AnUnansweredKeepAliveEndsTheSession) {
    const bool sendsValues = GetParam().sendsValues;
    provider.addChannels(2, true);
    startClient();
    driveToSteadyState();
    EXPECT_TRUE(client->live());
    ASSERT_TRUE(within([&] { return clock.waiting() == 1; }));
    if (sendsValues) provider.setKeepAliveSilent(true);
    else provider.setMute(true);
    const auto due = clock.earliestDeadline();
    const int before = provider.keepAliveRequests();
    clock.advanceTo(due);
    ASSERT_TRUE(within([&] { return provider.keepAliveRequests() == before + 1; }));
    ASSERT_TRUE(within([&] { return clock.waiting() == 1; }));
    EXPECT_EQ(clock.earliestDeadline(), due + 2'000'000us);
    for (int step = 1; sendsValues && step <= 3; ++step) {
        clock.advanceTo(due + step * 500ms);
        const std::string label = "Live " + std::to_string(step);
        provider.setValue({1, 1, 1}, EmberTestProvider::text(label));
        ASSERT_TRUE(within([&] {
            const auto channels = client->snapshot();
            return std::any_of(channels.begin(), channels.end(), [&](const auto& c) { return c.label == label; });
        })) << "the client took the value in";
    }
    clock.advanceTo(due + 2'000'000us - 1us);
    EXPECT_FALSE(recorder.waitStatus("Disconnected", 0, 400ms).has_value());
    clock.advanceTo(due + 2'000'000us);
    ASSERT_TRUE(recorder.waitStatus("Disconnected").has_value());
    EXPECT_EQ(client->cause(), "no answer");
    EXPECT_FALSE(within([&] { return provider.keepAliveRequests() > before + 1; }, 500ms))
        << "the session ends without another keep-alive, whatever the provider sent";
    EXPECT_FALSE(client->live());
    EXPECT_EQ(client->outcome(client->setFader(0, -10)), EmberPlusClient::Outcome::Offline);
    EXPECT_EQ(client->outcome(client->setOn(1, true)), EmberPlusClient::Outcome::Offline);
}

INSTANTIATE_TEST_SUITE_P(Providers, EmberClientUnanswered,
                         testing::Values(Unanswering{"mute", false}, Unanswering{"sending_values", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes written into a link that just died can reach the provider when the link returns,
// long after the session ended. A command therefore waits until the provider
// answers a keep-alive sent after it was given; one that waited longer than a command may
// is never sent.
TEST_F(EmberClientTimings, ACommandGoesOutOnlyOnceTheProviderAnswersAKeepAliveSentAfterIt) {
    provider.addChannels(2, true);
    startClient();
    driveToSteadyState();
    ASSERT_TRUE(within([&] { return clock.waiting() == 1; }));

    provider.setHold(true);  // takes nothing in, as behind a dead link
    ASSERT_TRUE(within([&] { return provider.holding(); }));
    const int before = provider.keepAliveRequests();
    const int reads = clock.readCount();
    const auto late = client->setFader(0, -10);
    // The client has taken the command up and waits again.
    ASSERT_TRUE(within([&] { return clock.readCount() >= reads + 3 && clock.waiting() == 1; }));
    clock.advance(std::chrono::microseconds(ConsoleSession::kCommandWindowUs + 1));
    EXPECT_EQ(client->outcome(late), EmberPlusClient::Outcome::NoAnswer) << "its caller is told";
    provider.setHold(false);
    ASSERT_TRUE(within([&] { return provider.keepAliveRequests() > before; }));
    EXPECT_FALSE(within([&] { return provider.lastSet({1, 1, 2}).has_value(); }, 500ms))
        << "what waited past its time never goes out";

    const auto next = client->setFader(1, -20);
    ASSERT_TRUE(within([&] { return provider.lastSet({1, 2, 2}).has_value(); }));
    EXPECT_EQ(client->outcome(next), EmberPlusClient::Outcome::Sent);
    EXPECT_EQ(provider.lastSet({1, 2, 2})->integer, -2000);
    EXPECT_FALSE(provider.lastSet({1, 1, 2}).has_value());
}

TEST(EmberClientListener, TokensOnlyClearTheirOwnListener) {
    ManualClock clock{ManualClock::Flow::FollowsRealTime};
    // A port nobody listens on: every cycle fails to connect and tells the listener.
    int port;
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    }
    EmberPlusClient client("c", "127.0.0.1:" + std::to_string(port), clock);
    std::atomic<int> first{0}, second{0}, updates{0};
    EXPECT_EQ(client.setListener([&](auto&&...) { ++first; }), 1u);
    EXPECT_EQ(client.setListener([&](auto&&...) { ++second; }), 2u);
    client.clearListenerIfMatch(1);
    client.setUpdateListener([&](auto&&) { ++updates; });
    client.start();
    // Each retry wait (its only wait on the clock) is passed at once.
    EXPECT_TRUE(waitUntil([&] {
        clock.advanceToEarliestDeadline();
        return second >= 4;
    }));
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(updates.load(), 0);  // never told of connecting or failures
    client.clearListenerIfMatch(2);
    const int frozen = second.load();
    // Two more cycles, heard by a listener of their own, and none of them reached the cleared one.
    std::atomic<int> third{0};
    EXPECT_EQ(client.setListener([&](auto&&...) { ++third; }), 3u);
    EXPECT_TRUE(waitUntil([&] {
        clock.advanceToEarliestDeadline();
        return third >= 2;
    }));
    EXPECT_EQ(second.load(), frozen);
    EXPECT_EQ(client.setListener(nullptr), 4u);
    client.stop();
}

TEST(EmberClientStop, TheRetryWaitIsOneWaitThatOnlyItsDeadlineOrAStopEnds) {
    int port;
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    }
    ManualClock clock;  // stands still: nothing but the stop can end the wait
    EmberPlusClient client("c", "127.0.0.1:" + std::to_string(port), clock);
    std::atomic<int> failures{0};
    client.setListener([&](const auto&, bool, bool scanning, const std::string&) {
        if (!scanning) ++failures;
    });
    client.start();
    ASSERT_TRUE(waitUntil([&] { return failures > 0 && clock.waiting() == 1; }));
    EXPECT_EQ(clock.earliestDeadline() - clock.peek(), 5s) << "one wait for the whole pause, not a slice of it";
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(failures.load(), 1) << "still inside the 5 s wait before the next attempt";
    EXPECT_EQ(clock.sleepCount(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    client.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << "stop does not wait the retry wait out";
    EXPECT_EQ(clock.waiting(), 0);
}

// What the listener is told beside the status word: why the provider cannot be used.
TEST(EmberClientCause, ARefusedOrUnresolvableHostSaysWhy) {
    int port;
    {
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = probe.address().port();
    }
    const std::pair<std::string, std::string> cases[] = {{"127.0.0.1:" + std::to_string(port), "connection refused"},
                                                         {"no-such-desk.invalid:9000", "host not found"}};
    for (const auto& [host, cause] : cases) {
        ManualClock clock;
        EmberPlusClient client("c", host, clock);
        std::mutex lock;
        std::vector<std::string> heard;
        client.setListener([&](const auto&, bool, bool scanning, const std::string&) {
            std::lock_guard<std::mutex> guard(lock);
            if (!scanning) heard.push_back(client.cause());
        });
        client.start();
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard<std::mutex> guard(lock);
            return !heard.empty();
        })) << host;
        client.stop();
        EXPECT_EQ(heard.front(), cause) << host;
    }
}

TEST_F(EmberClientFixture, ALostOrSilentProviderSaysWhyAndAnAnsweringOneClearsIt) {
    provider.addChannels(1, false);
    startClient();
    const auto at = waitSteady();
    EXPECT_EQ(client->cause(), "");
    provider.dropConnection();
    ASSERT_TRUE(recorder.waitStatus("Disconnected", at));
    EXPECT_EQ(client->cause(), "connection lost");
    provider.setSilent(true);
    ASSERT_TRUE(passRetryWait());
    std::optional<std::size_t> failed;
    ASSERT_TRUE(waitUntil([&] {
        clock.advance(1s);
        failed = recorder.waitStatus("Discovery failed", at, 20ms);
        return failed.has_value();
    }));
    EXPECT_EQ(client->cause(), "timed out");
    provider.setSilent(false);
    ASSERT_TRUE(passRetryWait());
    waitSteady(*failed);
    EXPECT_EQ(client->cause(), "");
}

}  // namespace
