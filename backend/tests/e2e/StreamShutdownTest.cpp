/*
 * Measures shutdown with many long-lived HTTP connections open. A fake DHD console and a node
 * Ember+ provider run inside the namespace's network, and settings.json points one core at each.
 * The test opens event streams, Ember+ WebSocket bridges and an idle keep-alive connection on port
 * 9151, then sends SIGTERM. It checks the exit code, the elapsed time, that every stream and
 * bridge saw its end, and that stderr reports no stream left open.
 */
#include "support/RequirePart.h"
#include "support/FakeDhdConsole.h"
#include "support/NodeEmberProvider.h"
#include "support/ServiceHarness.h"
#include "support/SseClient.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "support/WsRecordingClient.h"

#include <Poco/File.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

using namespace std::chrono_literals;

// The service with ten event streams (global, DHD and Ember+), two Ember+ bridges and an
// idle keep-alive connection open: SIGTERM ends every one of them and the service within
// a second or so, exit 0.
TEST(StreamShutdown, TenStreamsAndTwoBridgesEndWithTheService) {
    // Skips the test when the node Ember+ provider cannot run here.
    QV_REQUIRE_PART(NodeEmberProvider::unavailable());
    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    PrivateNamespace ns(library.path());
    std::unique_ptr<FakeDhdConsole> console;
    std::unique_ptr<NodeEmberProvider> provider;
    // Created inside the namespace's network so the service, which runs there, can reach them.
    ns.runInNetwork([&] {
        console = std::make_unique<FakeDhdConsole>();
        provider = std::make_unique<NodeEmberProvider>(4, false);
    });
    // The core ids desk and emb are the ones the stream and bridge paths below name.
    writeFile(data + "/settings.json", R"({"cores":[{"id":"desk","host":")" + console->hostPort() +
                                           R"(","connMode":"dhd"},{"id":"emb","host":"127.0.0.1:)" +
                                           std::to_string(provider->port()) + R"(","connMode":"ember"}]})");

    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, 30s)) << svc.stderrText();

    const char* paths[] = {"/api/events/stream", "/api/dhd/desk/stream", "/api/ember/emb/stream"};
    std::vector<std::unique_ptr<SseClient>> streams;
    std::vector<std::unique_ptr<WsRecordingClient>> bridges;
    // And a browser's idle keep-alive connection after an ordinary request.
    std::unique_ptr<Poco::Net::HTTPClientSession> idle;
    ns.runInNetwork([&] {
        idle = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", 9151);
        idle->setKeepAlive(true);
        // An HTTP/1.1 request whose body is read fully leaves the connection idle but open, not
        // mid-response.
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/api/matrix", Poco::Net::HTTPMessage::HTTP_1_1);
        idle->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::string body;
        Poco::StreamCopier::copyToString(idle->receiveResponse(response), body);
        EXPECT_TRUE(response.getKeepAlive());
        // i % 3 cycles the paths: streams 0, 3, 6 and 9 are global, 1, 4 and 7 DHD, and 2, 5 and 8
        // Ember+.
        for (int i = 0; i < 10; ++i) streams.push_back(std::make_unique<SseClient>("127.0.0.1", 9151, paths[i % 3]));
        for (int i = 0; i < 2; ++i) bridges.push_back(std::make_unique<WsRecordingClient>("127.0.0.1", 9151, "/ember-ws/emb"));
    });
    for (auto& s : streams) {
        ASSERT_EQ(s->status(), 200);
        // Every stream must start with this retry line before it counts as open.
        ASSERT_EQ(s->next(), "retry: 3000");
    }
    // Every console stream is live: the DHD ones have the console's faders.
    for (std::size_t i = 1; i < streams.size(); i += 3) ASSERT_FALSE(streams[i]->dataUntil("Mic 1", 20s).empty());
    // A bridge counts as live only once it has received at least one frame.
    for (auto& b : bridges)
        ASSERT_TRUE(b->waitFor([](const auto& frames) { return !frames.empty(); }, 20s)) << svc.stderrText();

    // Timing starts just before the signal, so it covers the whole shutdown.
    const auto t0 = std::chrono::steady_clock::now();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
    const auto took = std::chrono::steady_clock::now() - t0;
    // Well short of the idle connection's keep-alive timeout (15 s), with room for a busy machine.
    EXPECT_LT(took, 8s);
    std::printf("shutdown with 10 streams, 2 bridges and an idle connection: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Each client must see its stream end, not merely the process exit.
    for (auto& s : streams) EXPECT_TRUE(s->waitEnded(kWaitDeadline));
    for (auto& b : bridges) {
        ASSERT_TRUE(b->waitClosed(kWaitDeadline));
        // The last frame must be a close frame, so the bridge was closed by the service rather
        // than dropped.
        EXPECT_EQ(b->frames().back().opcode, Poco::Net::WebSocket::FRAME_OP_CLOSE);
    }
    EXPECT_EQ(svc.stderrText().find("HTTP streams still open"), std::string::npos) << svc.stderrText();
}
