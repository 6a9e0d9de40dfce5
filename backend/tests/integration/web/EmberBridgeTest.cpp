#include "WebApiFixture.h"

#include "console/EmberPlusClient.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"
#include "support/BusLines.h"
#include "support/DelayLink.h"
#include "support/EmberTestProvider.h"
#include "support/SteadyMove.h"
#include "support/LogCapture.h"
#include "support/NodeEmberProvider.h"
#include "support/SseClient.h"
#include "support/WsRecordingClient.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

namespace {

using namespace std::chrono_literals;
using Poco::Net::WebSocket;
using Frames = std::vector<WsRecordingClient::Frame>;

// The bridge against node-emberplus serving three channels with real faders: -1.5,
// -3 and -4.5 dB. Another consumer of the provider stands in for the desk's surface.
class EmberBridge : public WebApi {
protected:
    void SetUp() override {
        WebApi::SetUp();
        if (HasFatalFailure()) return;
        QV_REQUIRE_PART(NodeEmberProvider::unavailable());
        provider = std::make_unique<NodeEmberProvider>(3, false);
        host = "127.0.0.1:" + std::to_string(provider->port());
        ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", host, "", "ember", 0}));
        desk = std::make_unique<EmberPlusClient>("desk", host);
        desk->start();
        ASSERT_TRUE(waitUntil([&] { return desk->snapshot().size() == 3; }, 30s));
    }
    void TearDown() override {
        WebApi::TearDown();
        if (desk) desk->stop();
    }

    std::unique_ptr<WsRecordingClient> browser(const std::string& core = "emb") {
        return std::make_unique<WsRecordingClient>("127.0.0.1", kPort, "/ember-ws/" + core);
    }
    // Waits for the client's channels to be known to the bridge's client.
    void waitForChannels() {
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto entry = ember.get("emb");
                return entry.client && entry.client->snapshot().size() == 3;
            },
            30s));
    }
    static bool textHolds(const Frames& frames, const std::string& part) {
        for (const auto& f : frames)
            if (f.opcode == WebSocket::FRAME_OP_TEXT && f.payload.find(part) != std::string::npos) return true;
        return false;
    }
    static std::function<bool(const Frames&)> holding(const std::string& part) {
        return [part](const Frames& frames) { return textHolds(frames, part); };
    }

    std::unique_ptr<NodeEmberProvider> provider;
    std::string host;
    std::unique_ptr<EmberPlusClient> desk;
};

TEST_F(EmberBridge, FirstMessageThenUpdatesAndCommands) {
    ember.getOrCreate("emb", host);
    waitForChannels();
    serve();
    auto ws = browser();
    ASSERT_TRUE(ws->waitFor([](const Frames& f) { return !f.empty(); }));
    EXPECT_EQ(ws->texts().front(),
              R"({"connected":true,"error":"","faders":[{"fader":-1.5,"id":0,"label":"Input 1","on":true,"pfl":false},)"
              R"({"fader":-3,"id":1,"label":"Input 2","on":false,"pfl":false},)"
              R"({"fader":-4.5,"id":2,"label":"Input 3","on":true,"pfl":false}],"scanning":false})");

    desk->setFader(0, -20.25);
    EXPECT_TRUE(ws->waitFor(holding(R"({"fader":-20.25,"id":0)")));

    ws->sendText(R"({"type":"setFader","id":1,"value":-6})");
    ws->sendText(R"({"type":"setOn","id":1,"value":true})");
    ws->sendText(R"({"type":"setPfl","id":2,"value":true})");
    EXPECT_TRUE(ws->waitFor(
        holding(R"({"fader":-6,"id":1,"label":"Input 2","on":true,"pfl":false},{"fader":-4.5,"id":2,"label":"Input 3","on":true,"pfl":true})")));
    EXPECT_TRUE(waitUntil([&] { return desk->snapshot()[1].fader == -6.0; }));
}

// A command while the provider is gone is answered with the state and the error, never
// kept for the provider's return.
TEST_F(EmberBridge, ACommandWithoutALiveSessionIsAnsweredWithTheError) {
    const auto entry = ember.getOrCreate("emb", host);
    waitForChannels();
    serve();
    auto ws = browser();
    ASSERT_TRUE(ws->waitFor([](const Frames& f) { return !f.empty(); }));
    provider->kill();
    ASSERT_TRUE(waitUntil([&] { return !entry.client->live(); }));
    ws->sendText(R"({"type":"setOn","id":1,"value":true})");
    EXPECT_TRUE(ws->waitFor(holding(R"("connected":false,"error":"core offline")")));
}

// Nothing unusable from a browser reaches the provider, and nothing ends the bridge.
TEST_F(EmberBridge, UnusableCommandsAreDropped) {
    ember.getOrCreate("emb", host);
    waitForChannels();
    serve();
    auto ws = browser();
    ASSERT_TRUE(ws->waitFor([](const Frames& f) { return !f.empty(); }));
    for (const std::string bad : {
             R"({"type":"setFader","value":-6})", R"({"type":"setFader","id":null,"value":-6})",
             R"({"type":"setFader","id":-1,"value":-6})", R"({"type":"setFader","id":0})",
             R"({"type":"setFader","id":0,"value":null})", R"({"type":"setFader","id":0,"value":51})",
             R"({"type":"setFader","id":0,"value":-1e300})", R"({"type":"setFader","id":0,"value":"x"})",
             R"({"type":"setFader","id":0,"value":true})", R"({"type":"setOn","id":1})",
             R"({"type":"setOn","id":1,"value":1})", R"({"type":"setOn","id":1,"value":"true"})",
             R"({"type":"setPfl","id":0,"value":null})", R"({"type":"mute","id":0,"value":true})",
             R"({"id":0,"value":true})", "not json", "[1,2]", "", "{}"}) {
        ws->sendText(bad);
    }
    ws->sendText(R"({"type":"setPfl","id":1,"value":true})");
    ASSERT_TRUE(ws->waitFor(holding(R"("id":1,"label":"Input 2","on":false,"pfl":true)")));
    const auto ch = desk->snapshot();
    EXPECT_EQ(ch[0].fader, -1.5);
    EXPECT_TRUE(ch[0].on);
    EXPECT_FALSE(ch[0].pfl);
    EXPECT_FALSE(ch[1].on);
    EXPECT_EQ(ch[1].fader, -3.0);
    EXPECT_FALSE(ws->waitClosed(0ms)) << "an empty text frame is no close";
}

// A channel id only as a JSON integer of 0 or more: 2.9 would move channel 2, true
// channel 1, "1" channel 1.
TEST_F(EmberBridge, ChannelIdsOnlyAsIntegersOfZeroOrMore) {
    ember.getOrCreate("emb", host);
    waitForChannels();
    serve();
    auto ws = browser();
    ASSERT_TRUE(ws->waitFor([](const Frames& f) { return !f.empty(); }));
    for (const char* command : {R"("type":"setFader","value":-6)", R"("type":"setOn","value":true)",
                                R"("type":"setPfl","value":true)"})
        for (const char* id : {"-1", "2.9", "1.5", "true", R"("1")", R"("2")", "null", "4294967297", "[1]"})
            ws->sendText(std::string(R"({"id":)") + id + "," + command + "}");
    ws->sendText(R"({"type":"setPfl","id":0,"value":true})");
    ASSERT_TRUE(ws->waitFor(holding(R"("id":0,"label":"Input 1","on":true,"pfl":true)")));
    const auto ch = desk->snapshot();
    EXPECT_EQ(ch[1].fader, -3.0);
    EXPECT_FALSE(ch[1].on);
    EXPECT_FALSE(ch[1].pfl);
    EXPECT_EQ(ch[2].fader, -4.5);
    EXPECT_FALSE(ch[2].pfl);
}

// The bridge sits beside the core's own event lines: the core's stream keeps receiving
// while and after browsers are connected, and every browser gets every update.
TEST_F(EmberBridge, TwoBrowsersAndTheCoreStreamAllFollow) {
    serve();
    SseClient stream("127.0.0.1", kPort, "/api/ember/emb/stream");
    auto first = browser();
    auto second = browser();
    ASSERT_FALSE(stream.dataUntil("Input 3", 30s).empty());

    desk->setFader(2, -30);
    for (auto* ws : {first.get(), second.get()}) EXPECT_TRUE(ws->waitFor(holding(R"({"fader":-30,"id":2)"), 30s));
    EXPECT_FALSE(stream.dataUntil(R"("fader":-30,"id":2)").empty());

    first.reset();
    desk->setFader(2, -31);
    EXPECT_TRUE(second->waitFor(holding(R"({"fader":-31,"id":2)")));
    EXPECT_FALSE(stream.dataUntil(R"("fader":-31,"id":2)").empty());

    second.reset();
    desk->setFader(2, -32);
    EXPECT_FALSE(stream.dataUntil(R"("fader":-32,"id":2)").empty()) << "after the last browser left";
    EXPECT_NE(ember.lastSnapshot("emb").second.find(R"("fader":-32,"id":2)"), std::string::npos);

    // A browser that comes later follows too.
    auto third = browser();
    ASSERT_TRUE(third->waitFor(holding(R"({"fader":-32,"id":2)")));
    desk->setFader(2, -33);
    EXPECT_TRUE(third->waitFor(holding(R"({"fader":-33,"id":2)")));
}

TEST_F(EmberBridge, AChangeBeforeTheFirstMessageIsNotLost) {
    ember.getOrCreate("emb", host);
    waitForChannels();
    streams->beforeSnapshot = [&](const std::string&) {
        desk->setFader(1, -17.5);
        // The provider has reported it to the core's client before the bridge goes on.
        EXPECT_TRUE(waitUntil([&] { return ember.get("emb").client->snapshot()[1].fader == -17.5; }));
    };
    serve();
    auto ws = browser();
    EXPECT_TRUE(ws->waitFor(holding(R"({"fader":-17.5,"id":1)"))) << ws->texts().size();
}

// A bridge and a stream follow one client of their core: replaced (another host) or
// removed, they end and give their places back; the page then comes back to whatever
// the core is now.
TEST_F(EmberBridge, EndsWithItsCoresClient) {
    serve();
    auto first = browser();
    SseClient stream("127.0.0.1", kPort, "/api/ember/emb/stream");
    ASSERT_TRUE(first->waitFor([](const Frames& f) { return !f.empty(); }));
    EXPECT_EQ(stream.next(), "retry: 3000");

    ASSERT_EQ(call("PUT", "/api/cores/emb", R"({"host":"localhost:)" + std::to_string(provider->port()) + "\"}").status,
              200);
    auto second = browser();  // makes the client for the new host text
    EXPECT_TRUE(first->waitClosed(kWaitDeadline)) << "the replaced client's bridge";
    bool goingAway = false;
    for (const auto& f : first->frames())
        if (f.opcode == WebSocket::FRAME_OP_CLOSE)
            goingAway = f.payload.size() >= 2 && static_cast<unsigned char>(f.payload[0]) == 0x03 &&
                        static_cast<unsigned char>(f.payload[1]) == 0xE9;
    EXPECT_TRUE(goingAway) << "closed with 1001, going away";
    EXPECT_TRUE(stream.waitEnded(kWaitDeadline)) << "the replaced client's stream";
    ASSERT_TRUE(second->waitFor([](const Frames& f) { return !f.empty(); }));

    ASSERT_EQ(call("DELETE", "/api/cores/emb").status, 200);
    EXPECT_TRUE(second->waitClosed(kWaitDeadline)) << "the deleted core's bridge";
    EXPECT_TRUE(waitUntil([&] { return streams->openCount() == 0; }));
    EXPECT_EQ(answerOf(call("GET", "/ember-ws/emb")), (Answer{404, "unknown coreId"}));
}

TEST_F(EmberBridge, PingsAreAnsweredAndSilenceIsPinged) {
    serve();
    auto ws = browser();
    ASSERT_TRUE(ws->waitFor([](const Frames& f) { return !f.empty(); }));
    ws->sendText("");
    ws->sendPing("are you there");
    EXPECT_TRUE(ws->waitFor([](const Frames& frames) {
        for (const auto& f : frames)
            if (f.opcode == WebSocket::FRAME_OP_PONG && f.payload == "are you there") return true;
        return false;
    }));
    // Five seconds without a frame from the browser: the bridge pings.
    EXPECT_TRUE(ws->waitFor(
        [](const Frames& frames) {
            for (const auto& f : frames)
                if (f.opcode == WebSocket::FRAME_OP_PING) return true;
            return false;
        },
        kWaitDeadline));
    EXPECT_FALSE(ws->waitClosed(0ms));
}

TEST_F(EmberBridge, CloseFrameEndsTheBridge) {
    serve();
    LogCapture log("ApiEmberWs");
    auto ws = browser();
    ASSERT_TRUE(ws->waitFor([](const Frames& f) { return !f.empty(); }));
    ws->sendClose("");
    EXPECT_TRUE(ws->waitClosed(kWaitDeadline));
    EXPECT_TRUE(waitUntil([&] { return streams->openCount() == 0; }));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "EmberWS [emb]: Close frame code=1005")) << log.dump();
}

TEST_F(EmberBridge, Refusals) {
    ASSERT_TRUE(settings->upsert({"nohost", "ember", "Ember", "", "", "ember", 0}));
    ASSERT_TRUE(settings->upsert({"d", "dhd", "Desk", host, "secret", "dhd", 0}));
    serve();
    EXPECT_EQ(answerOf(call("GET", "/ember-ws/none")), (Answer{404, "unknown coreId"}));
    EXPECT_EQ(answerOf(call("GET", "/ember-ws/nohost")), (Answer{404, "unknown coreId"}));
    EXPECT_EQ(answerOf(call("GET", "/ember-ws/d")), (Answer{404, R"({"error":"core is not an Ember+ provider"})"}));
    EXPECT_THROW(browser("d"), Poco::Net::WebSocketException);
    EXPECT_FALSE(ember.get("d").client) << "no Ember+ client for a DHD console's host";
    // Not a WebSocket request.
    EXPECT_EQ(answerOf(call("GET", "/ember-ws/emb")), (Answer{400, "WebSocket upgrade failed"}));
    stop();

    AppState s = state();
    s.ember = nullptr;
    serve(s);
    EXPECT_EQ(answerOf(call("GET", "/ember-ws/emb")), (Answer{503, "service unavailable"}));
}

// The shutdown ends streams and bridges together, each at once: a bridge with a close
// frame saying the service goes away.
TEST_F(EmberBridge, ShutdownEndsStreamsAndBridgesAtOnce) {
    serve();
    std::vector<std::unique_ptr<SseClient>> sse;
    for (int i = 0; i < 10; ++i) sse.push_back(std::make_unique<SseClient>("127.0.0.1", kPort,
                                                                          i % 2 ? "/api/ember/emb/stream" : "/api/events/stream"));
    auto first = browser();
    auto second = browser();
    for (auto& s : sse) ASSERT_EQ(s->next(), "retry: 3000");
    ASSERT_TRUE(second->waitFor([](const Frames& f) { return !f.empty(); }));
    ASSERT_EQ(streams->openCount(), 12u);

    const auto t0 = std::chrono::steady_clock::now();
    // Ended within the first grace: none had to be cut off.
    EXPECT_TRUE(streams->closeAll(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    for (auto& s : sse) EXPECT_TRUE(s->waitEnded(kWaitDeadline));
    for (auto* ws : {first.get(), second.get()}) {
        ASSERT_TRUE(ws->waitClosed(kWaitDeadline));
        const auto last = ws->frames().back();
        EXPECT_EQ(last.opcode, WebSocket::FRAME_OP_CLOSE);
        EXPECT_EQ(last.payload.substr(0, 2), std::string("\x03\xe9", 2)) << "1001, going away";
    }
}

// A browser script moving a fader through the bridge 50 times a second for 3 s, the
// provider a slow link away: the provider gets the newest value of every round trip while
// the hand moves, in the order of the move, and ends on the last.
class EmberBridgeOverSlowLink : public WebApi, public testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(EmberBridgeOverSlowLink, ASteadyMoveReachesTheProviderEveryRoundTrip) {
    EmberTestProvider provider;
    provider.addChannels(3, false);
    DelayLink link(provider.port(), GetParam() / 2);
    ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", link.hostPort(), "", "ember", 0}));
    const auto client = ember.getOrCreate("emb", link.hostPort()).client;
    ASSERT_TRUE(waitUntil([&] { return client->live(); }));
    // The Ember+ client drains its first values for a second after going live.
    std::this_thread::sleep_for(1200ms);
    serve();
    WsRecordingClient ws("127.0.0.1", kPort, "/ember-ws/emb");
    ASSERT_TRUE(ws.waitFor([](const Frames& f) { return !f.empty(); }));
    SteadyMove move(GetParam());
    const auto level = [](int n) { return -10.0 - 0.25 * n; };
    move.run([&](int n) {
        ws.sendText(R"({"type":"setFader","id":0,"value":)" + std::to_string(level(n)) + "}");
        return level(n);
    });
    const double last = level(move.count() - 1);
    ASSERT_TRUE(provider.waitUntil([&] {
        const auto v = provider.lastSet({1, 1, 2});
        return v && v->real == last;
    }));
    // Once two more keep-alives came through, everything written before them has arrived.
    const int probes = provider.keepAliveRequests();
    ASSERT_TRUE(provider.waitUntil([&] { return provider.keepAliveRequests() >= probes + 2; }));
    std::vector<SteadyMove::Value> got;
    for (const auto& [at, value] : provider.setsAt({1, 1, 2})) got.push_back({at, value.real});
    EXPECT_EQ(move.faults(got), "");
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, EmberBridgeOverSlowLink, testing::Values(50ms, 500ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

}  // namespace
