#pragma once

#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "core/HttpListener.h"
#include "core/MidiEventBus.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "support/RequirePart.h"
#include "support/HttpCall.h"
#include "support/PrivateNetwork.h"
#include "support/ReadOnlyFolder.h"
#include "support/TempDir.h"
#include "web/AppRequestHandlerFactory.h"
#include "web/AppState.h"
#include "web/LiveStreams.h"
#include "web/WebServerParams.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

// The web port in this process with real stores and console managers, in a private
// network: callers come over loopback, as the studio machine's browser does.
class WebApi : public testing::Test {
protected:
    static constexpr uint16_t kPort = 9151;

    void SetUp() override {
        QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
        // Mounts of the test's own (a read-only data folder) reach the threads made after this.
        qvtest::enterPrivateMounts();
        // Made here, so its threads, and the console clients they start, live in this network.
        pool = std::make_unique<Poco::ThreadPool>(webserver::kMinThreads, webserver::kMaxThreads,
                                                  webserver::kIdleSeconds);
        openStores();
    }

    void TearDown() override { stop(); }

    void openStores() {
        settings = std::make_unique<SettingsStore>(dir.file("settings.json"));
        matrix = std::make_unique<MatrixStore>(dir.file("matrix.json"));
        matrix->onChange = [this] { bus.broadcast("{\"type\":\"matrix\"}"); };
        presets = std::make_unique<MapperPresetStore>(dir.file("Presets"));
    }

    // The service's view of the stores and consoles; change it before serve().
    AppState state() {
        AppState s;
        s.bus = &bus;
        s.settings = settings.get();
        s.matrix = matrix.get();
        s.presets = presets.get();
        s.dhd = &dhd;
        s.ember = &ember;
        s.streams = streams;
        return s;
    }

    void serve(AppState s) {
        Poco::Net::ServerSocket socket;
        socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), kPort), true, false);
        socket.listen(webserver::kListenBacklog);
        server = std::make_unique<HttpListener>(new AppRequestHandlerFactory(std::move(s)), *pool, socket,
                                                webserver::params());
        server->start();
    }
    void serve() { serve(state()); }

    // As the service stops: streams first, then the server.
    void stop() {
        if (!server) return;
        EXPECT_TRUE(streams->closeAll(std::chrono::milliseconds(400)));
        server->stopAll(true);
        server.reset();
        pool->joinAll();
    }

public:
    HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
        return httpCall("127.0.0.1", kPort, {method, path, body, {}, ""});
    }

protected:

    // The next save of this store's file fails: its temp name leads to a full device.
    void failWrites(const std::string& file) {
        std::filesystem::create_symlink("/dev/full", dir.file(file + ".tmp"));
    }

    TempDir dir;
    MidiEventBus bus;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<MatrixStore> matrix;
    std::unique_ptr<MapperPresetStore> presets;
    DhdManager dhd;
    EmberManager ember;
    std::shared_ptr<LiveStreams> streams = std::make_shared<LiveStreams>(webserver::kMaxLiveStreams);
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<HttpListener> server;
};

// The status and body of an answer, for tables of cases.
struct Answer {
    int status;
    std::string body;
    bool operator==(const Answer&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Answer& a) { return out << a.status << " " << a.body; }
inline Answer answerOf(const HttpReply& r) { return {r.status, r.body}; }
