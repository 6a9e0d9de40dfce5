#include "control/WsControlServer.h"

#include "core/Clock.h"
#include "core/JsonAnswer.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace {

constexpr int kStopWaitSeconds = 6;

class ClientHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ClientHandler(std::atomic<int>& active) : active(active) { ++active; }
    ~ClientHandler() override { --active; }

    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        sendJsonError(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "not found");
    }

private:
    std::atomic<int>& active;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit HandlerFactory(std::atomic<int>& active) : active(active) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new ClientHandler(active);
    }

private:
    std::atomic<int>& active;
};

}  // namespace

struct WsControlServer::Impl {
    Impl(int port_, std::string token_, MatrixStore* matrix_, SettingsStore* settings_, DhdManager* dhd_,
         MapperPresetStore* presets_, BackendMapper* mapper_, PresetLoader loadPreset_)
        : port(port_), token(std::move(token_)), matrix(matrix_), settings(settings_), dhd(dhd_), presets(presets_),
          mapper(mapper_), loadPreset(std::move(loadPreset_)) {}

    int port;
    std::string token;
    MatrixStore* matrix;
    SettingsStore* settings;
    DhdManager* dhd;
    MapperPresetStore* presets;
    BackendMapper* mapper;
    PresetLoader loadPreset;
    Clock& clock = Clock::system();
    Clock::Micros startTime = clock.now();
    Poco::Logger& logger = Poco::Logger::get("WsControlServer");

    mutable std::mutex lifecycle;
    bool running = false;
    std::atomic<int> activeHandlers{0};
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;

    void stopLocked() {
        if (!running) return;
        running = false;
        try {
            server->stopAll(true);
        } catch (const Poco::Exception& e) {
            logger.warning("control API stop: " + e.displayText());
        }
        const Clock::Micros deadline = clock.now() + std::chrono::seconds(kStopWaitSeconds);
        while (activeHandlers > 0 && clock.now() < deadline) clock.sleepFor(std::chrono::milliseconds(20));
        if (activeHandlers > 0)
            logger.warning("control API stop: " + std::to_string(activeHandlers.load()) +
                           " client handler(s) still running after " + std::to_string(kStopWaitSeconds) +
                           "s -- proceeding anyway");
        server.reset();
        pool.reset();
    }
};

WsControlServer::WsControlServer(int port, const std::string& token, MatrixStore* matrix, SettingsStore* settings,
                                 DhdManager* dhd, MapperPresetStore* presets, BackendMapper* mapper,
                                 PresetLoader loadPreset)
    : impl(std::make_unique<Impl>(port, token, matrix, settings, dhd, presets, mapper, std::move(loadPreset))) {}

WsControlServer::~WsControlServer() {
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    impl->stopLocked();
}

void WsControlServer::start() {
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    startLocked();
}

void WsControlServer::startLocked() {
    if (impl->port < 1) {
        impl->logger.information("control API disabled (port 0)");
        return;
    }
    if (impl->running) return;
    try {
        Poco::Net::ServerSocket socket;
        socket.bind(Poco::Net::SocketAddress("0.0.0.0", static_cast<Poco::UInt16>(impl->port)), true, false);
        socket.listen(64);
        auto params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(10);
        params->setMaxQueued(10);
        impl->pool = std::make_unique<Poco::ThreadPool>(1, 10);
        impl->server = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(impl->activeHandlers), *impl->pool,
                                                               socket, params);
        impl->server->start();
        impl->running = true;
        impl->logger.information("control API (DHD-compatible) listening on ws://0.0.0.0:" +
                                 std::to_string(impl->port));
    } catch (const Poco::Exception& e) {
        impl->server.reset();
        impl->pool.reset();
        impl->logger.warning("control API failed to start on port " + std::to_string(impl->port) + ": " +
                             e.displayText());
    }
}

void WsControlServer::stop() {
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    impl->stopLocked();
}

bool WsControlServer::isRunning() const {
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    return impl->running;
}

int WsControlServer::port() const {
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    return impl->port;
}

void WsControlServer::reconfigure(bool enabled, int port, const std::string& token) {
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    impl->token = token;
    const int effective = enabled ? port : 0;
    if (effective == impl->port && impl->running == (effective > 0)) return;
    impl->stopLocked();
    impl->port = effective;
    startLocked();
}
