#include "WebApiFixture.h"

#include "console/EmberPlusClient.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"
#include "support/BusLines.h"
#include "support/FakeDhdConsole.h"
#include "support/NodeEmberProvider.h"
#include "support/SseClient.h"

#include <Poco/Net/StreamSocket.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

class EventStreams : public WebApi {
protected:
    std::unique_ptr<SseClient> open(const std::string& path) {
        return std::make_unique<SseClient>("127.0.0.1", kPort, path);
    }
    static bool holds(const std::vector<std::string>& lines, const std::string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(EventStreams, GlobalStreamFormat) {
    serve();
    auto stream = open("/api/events/stream");
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->response().getContentType(), "text/event-stream; charset=utf-8");
    EXPECT_EQ(stream->response().get("Cache-Control", ""), "no-cache");
    EXPECT_EQ(stream->response().get("X-Accel-Buffering", ""), "no");
    EXPECT_FALSE(stream->response().getChunkedTransferEncoding());
    EXPECT_FALSE(stream->response().hasContentLength());
    EXPECT_EQ(stream->next(), "retry: 3000");

    ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", "", "", "dhd", 0}));
    ASSERT_EQ(call("POST", "/api/matrix/connect",
                   R"({"coreId":"desk","faderId":3,"surfaceKind":"usb","surfaceName":"S","mc":2})")
                  .status,
              200);
    EXPECT_EQ(stream->next(), "data: {\"type\":\"matrix\"}");
    // A quiet bus: a keep-alive comment within the keep-alive period (and a bit).
    EXPECT_EQ(stream->next(5s), ":ping");
    // An empty line on the bus is no event.
    bus.broadcast("");
    bus.broadcast("{\"x\":1}");
    EXPECT_EQ(stream->next(), ":ping");
    EXPECT_EQ(stream->next(), "data: {\"x\":1}");
    EXPECT_EQ(stream->bodySoFar().substr(0, 38), "retry: 3000\n\ndata: {\"type\":\"matrix\"}\n\n");
}

TEST_F(EventStreams, GlobalStreamWithoutABusEndsAfterTheRetryLine) {
    AppState s = state();
    s.bus = nullptr;
    serve(s);
    auto stream = open("/api/events/stream");
    EXPECT_EQ(stream->next(), "retry: 3000");
    EXPECT_TRUE(stream->waitEnded(kWaitDeadline));
}

TEST_F(EventStreams, DhdStreamMakesTheClientAndFollowsTheConsole) {
    FakeDhdConsole console;
    ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console.hostPort(), "tok", "dhd", 0}));
    console.setToken("tok");
    serve();
    auto stream = open("/api/dhd/desk/stream");
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->next(), "retry: 3000");
    ASSERT_TRUE(dhd.get("desk").client);
    EXPECT_FALSE(stream->dataUntil("\"label\":\"Mic 1\"").empty());
    console.pushUpdate(2, R"({"fader":-7.5})");
    const auto seen = stream->dataUntil("\"fader\":-7.5");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().substr(0, 11), "{\"faders\":[");

    // A late subscriber starts with the kept state and faders lines.
    auto late = open("/api/dhd/desk/stream");
    EXPECT_EQ(late->next(), "retry: 3000");
    const auto [state, faders] = dhd.lastSnapshot("desk");
    EXPECT_EQ(late->next(), "data: " + state);
    EXPECT_EQ(late->next(), "data: " + faders);
}

// A console change published after the stream follows the core and before it reads the
// kept lines reaches the browser: at worst twice, never not at all.
TEST_F(EventStreams, AChangeBetweenSubscriptionAndSnapshotIsNotLost) {
    FakeDhdConsole console;
    ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console.hostPort(), "", "dhd", 0}));
    const auto entry = dhd.getOrCreate("desk", console.hostPort(), "");
    ASSERT_TRUE(waitUntil([&] { return dhd.lastSnapshot("desk").second.find("Mic 1") != std::string::npos; }));
    streams->beforeSnapshot = [&](const std::string& coreId) {
        EXPECT_EQ(coreId, "desk");
        console.pushUpdate(1, R"({"fader":-33})");
        // Published on the core's bus before the stream goes on.
        EXPECT_TRUE(waitUntil([&] { return dhd.lastSnapshot("desk").second.find("-33") != std::string::npos; }));
    };
    serve();
    auto stream = open("/api/dhd/desk/stream");
    EXPECT_FALSE(stream->dataUntil("\"fader\":-33").empty()) << stream->bodySoFar();
}

// A stream follows one client of its core: when the core's client is replaced (another
// host) or the core is deleted, the stream ends and gives its place back, and the page
// learns of it by reconnecting.
TEST_F(EventStreams, AConsoleStreamEndsWithItsCoresClient) {
    FakeDhdConsole console;
    FakeDhdConsole other;
    ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console.hostPort(), "", "dhd", 0}));
    serve();
    auto global = open("/api/events/stream");
    auto first = open("/api/dhd/desk/stream");
    ASSERT_FALSE(first->dataUntil("\"label\":\"Mic 1\"").empty());

    ASSERT_EQ(call("PUT", "/api/cores/desk", R"({"host":")" + other.hostPort() + "\"}").status, 200);
    auto second = open("/api/dhd/desk/stream");  // makes the client for the new host
    EXPECT_TRUE(first->waitEnded(kWaitDeadline)) << "the replaced client's stream";
    ASSERT_FALSE(second->dataUntil("\"label\":\"Mic 1\"").empty());
    EXPECT_TRUE(waitUntil([&] { return streams->openCount() == 2; }));

    ASSERT_EQ(call("DELETE", "/api/cores/desk").status, 200);
    EXPECT_TRUE(second->waitEnded(kWaitDeadline)) << "the deleted core's stream";
    EXPECT_TRUE(waitUntil([&] { return streams->openCount() == 1; })) << "only the global stream holds a place";
    EXPECT_EQ(answerOf(call("GET", "/api/dhd/desk/stream")), (Answer{410, "core no longer exists\n"}));
    EXPECT_FALSE(global->waitEnded(std::chrono::milliseconds(0)));
}

// A core deleted while its event stream opens leaves no client running and no stream
// open, whichever comes first; repeated, as the two meet at a different point each time.
TEST_F(EventStreams, DeleteRacingAStreamOpeningLeavesNothingOfTheCore) {
    FakeDhdConsole console;
    serve();
    for (int round = 0; round < 120; ++round) {
        ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console.hostPort(), "", "dhd", 0}));
        std::unique_ptr<SseClient> stream;
        std::thread opener([&] { stream = std::make_unique<SseClient>("127.0.0.1", kPort, "/api/dhd/desk/stream"); });
        if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 7)));
        const HttpReply deleted = call("DELETE", "/api/cores/desk");
        opener.join();
        EXPECT_EQ(deleted.status, 200) << round;
        EXPECT_FALSE(dhd.get("desk").client) << "round " << round << ": a client of the deleted core survives";
        if (stream->status() == 200)
            EXPECT_TRUE(stream->waitEnded(kWaitDeadline)) << "round " << round << ": its stream stays open";
        else
            EXPECT_EQ(stream->status(), 410) << round;
    }
    EXPECT_TRUE(waitUntil([&] { return streams->openCount() == 0; }));
}

TEST_F(EventStreams, EmberStreamFollowsTheProviderAndLosesNoChange) {
    QV_REQUIRE_PART(NodeEmberProvider::unavailable());
    NodeEmberProvider provider(3, false);
    const std::string host = "127.0.0.1:" + std::to_string(provider.port());
    ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", host, "", "ember", 0}));
    // Another consumer of the provider stands in for the desk's own surface.
    EmberPlusClient desk("other", host);
    desk.start();
    ASSERT_TRUE(waitUntil([&] { return desk.snapshot().size() == 3; }, 30s));
    streams->beforeSnapshot = [&](const std::string&) {
        ASSERT_TRUE(waitUntil([&] { return ember.lastSnapshot("emb").second.find("Input 3") != std::string::npos; },
                               30s));
        desk.setFader(2, -21.5);
        EXPECT_TRUE(waitUntil([&] { return ember.lastSnapshot("emb").second.find("-21.5") != std::string::npos; }));
    };
    serve();
    auto stream = open("/api/ember/emb/stream");
    EXPECT_EQ(stream->next(), "retry: 3000");
    EXPECT_FALSE(stream->dataUntil("-21.5", 30s).empty()) << stream->bodySoFar();
    streams->beforeSnapshot = nullptr;
    desk.setOn(0, false);
    EXPECT_FALSE(stream->dataUntil(R"("on":false,"pfl1":false,"pfl2":false},{"fader":-3)").empty())
        << stream->bodySoFar();
    desk.stop();
}

TEST_F(EventStreams, ConsoleStreamRefusals) {
    ASSERT_TRUE(settings->upsert({"d", "dhd", "Desk", "127.0.0.1:1", "secret", "dhd", 0}));
    ASSERT_TRUE(settings->upsert({"nohost", "dhd", "Desk", "", "", "dhd", 0}));
    ASSERT_TRUE(settings->upsert({"e", "ember", "Ember", "127.0.0.1:1", "secret", "ember", 0}));
    ASSERT_TRUE(settings->upsert({"ehost", "ember", "Ember", "", "", "ember", 0}));
    serve();
    struct Case {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {"/api/dhd/gone/stream", 410, "core no longer exists\n"},
        {"/api/dhd/nohost/stream", 400, "missing ip parameter\n"},
        {"/api/dhd/e/stream", 404, R"({"error":"core is not a DHD console"})"},
        {"/api/ember/gone/stream", 410, "core no longer exists\n"},
        {"/api/ember/ehost/stream", 400, "missing ip parameter\n"},
        {"/api/ember/d/stream", 404, R"({"error":"core is not an Ember+ provider"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(answerOf(call("GET", c.path)), (Answer{c.status, c.body})) << c.path;
    // No client of the wrong protocol is made, so nothing is sent to those hosts.
    EXPECT_FALSE(dhd.get("e").client);
    EXPECT_FALSE(ember.get("d").client);
    stop();

    AppState s = state();
    s.dhd = nullptr;
    s.ember = nullptr;
    serve(s);
    EXPECT_EQ(answerOf(call("GET", "/api/dhd/d/stream")), (Answer{503, ""}));
    EXPECT_EQ(answerOf(call("GET", "/api/ember/e/stream")), (Answer{503, ""}));
}

// Streams hold a pool thread each: beyond the limit they are refused, and the shutdown
// ends every one of them at once.
TEST_F(EventStreams, LimitedAndEndedTogether) {
    streams = std::make_shared<LiveStreams>(3);
    FakeDhdConsole console;
    ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console.hostPort(), "", "dhd", 0}));
    serve();
    std::vector<std::unique_ptr<SseClient>> open3;
    open3.push_back(open("/api/events/stream"));
    open3.push_back(open("/api/dhd/desk/stream"));
    open3.push_back(open("/api/events/stream"));
    for (auto& s : open3) EXPECT_EQ(s->next(), "retry: 3000");
    EXPECT_EQ(answerOf(call("GET", "/api/events/stream")), (Answer{503, R"({"error":"too many open streams"})"}));
    EXPECT_EQ(answerOf(call("GET", "/api/dhd/desk/stream")), (Answer{503, R"({"error":"too many open streams"})"}));
    open3.pop_back();
    EXPECT_TRUE(waitUntil([&] { return streams->openCount() == 2; })) << "a browser that left frees its place";
    open3.push_back(open("/api/events/stream"));
    EXPECT_EQ(open3.back()->next(), "retry: 3000");

    const auto t0 = std::chrono::steady_clock::now();
    // Ended within the first grace: none had to be cut off.
    EXPECT_TRUE(streams->closeAll(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    for (auto& s : open3) EXPECT_TRUE(s->waitEnded(kWaitDeadline));
    EXPECT_EQ(answerOf(call("GET", "/api/events/stream")),
              (Answer{503, R"({"error":"the service is shutting down"})"}));
}

// A browser that stops reading leaves its stream stuck in a write: the shutdown cuts its
// connection after the grace instead of waiting for it.
TEST_F(EventStreams, AStreamStuckInAWriteIsCutOff) {
    serve();
    Poco::Net::StreamSocket stalled(Poco::Net::SocketAddress::IPv4);
    stalled.setReceiveBufferSize(4096);
    stalled.connect(Poco::Net::SocketAddress("127.0.0.1", kPort));
    const std::string request = "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1:9151\r\n\r\n";
    stalled.sendBytes(request.data(), static_cast<int>(request.size()));
    ASSERT_TRUE(waitUntil([&] { return streams->openCount() == 1; }));
    // Far more than the socket buffers hold, and the stream is held in a write.
    const std::string line = "{\"pad\":\"" + std::string(60000, 'x') + "\"}";
    for (int i = 0; i < 400; ++i) bus.broadcast(line);
    std::this_thread::sleep_for(200ms);  // lets it fill the buffers; the outcome does not hang on it

    const auto t0 = std::chrono::steady_clock::now();
    // Cut off after the first grace, and ended within the second.
    EXPECT_TRUE(streams->closeAll(2s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

}  // namespace
