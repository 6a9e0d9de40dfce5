/*
 * Runs a Poco HTTP or HTTPS server on an ephemeral loopback port; its request factory looks up a
 * handler by path in a mutex-guarded map. Each request loses its query string, increments a
 * per-path hit counter, and gets a fresh RouteHandler holding a copy of the matched route, or an
 * empty one that answers 404. Routes may be added or replaced while the server runs, and hit
 * counts can be read from the test thread.
 */
#include "support/TestWebServer.h"

#include "support/TestCertificate.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

namespace {

class RouteHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit RouteHandler(TestWebServer::Route route) : route(std::move(route)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        // An empty route means no path matched.
        if (route) {
            route(request, response);
            return;
        }
        response.setStatus(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.send() << "not found";
    }

private:
    TestWebServer::Route route;
};

}  // namespace

class TestWebServer::Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(TestWebServer& owner) : owner(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
        // Everything from '?' is dropped, so /a?x=1 counts and routes as /a; without a '?', find
        // returns npos and substr keeps the whole URI.
        const std::string path = request.getURI().substr(0, request.getURI().find('?'));
        std::lock_guard<std::mutex> lock(owner.mutex);
        // Counted before the lookup, so unmatched paths are counted too.
        ++owner.hitCount[path];
        const auto it = owner.routes.find(path);
        // The route is copied under the lock, so the handler can run after unlocking even if
        // route() replaces the entry meanwhile.
        return new RouteHandler(it == owner.routes.end() ? Route() : it->second);
    }

private:
    TestWebServer& owner;
};

TestWebServer::TestWebServer(bool secure) : secure(secure) {
    const Poco::Net::SocketAddress loopback("127.0.0.1", 0);
    Poco::Net::ServerSocket socket;
    if (secure) {
        Poco::Net::initializeSSL();
        const TestCertificate& cert = testCertificate();
        // VERIFY_NONE: the server asks clients for no certificate.
        Poco::Net::Context::Ptr context = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, cert.keyFile,
                                                                 cert.certFile, "", Poco::Net::Context::VERIFY_NONE);
        Poco::Net::SecureServerSocket secureSocket(context);
        secureSocket.bind(loopback, true);
        secureSocket.listen();
        // The ServerSocket handle shares the secure socket's implementation, which keeps it alive
        // after secureSocket leaves scope.
        socket = secureSocket;
    } else {
        socket.bind(loopback, true);
        socket.listen();
    }
    // Read after listen, so this is the port the kernel chose for port 0.
    port = socket.address().port();
    // HTTPServer takes ownership of both the params and the factory.
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(8);
    pool = std::make_unique<Poco::ThreadPool>(2, 16);
    server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *pool, socket, params);
    server->start();
}

// Members are destroyed in reverse order, so the server goes before the pool it runs on;
// stopAll(true) also aborts open connections first.
TestWebServer::~TestWebServer() { server->stopAll(true); }

void TestWebServer::route(const std::string& path, Route handler) {
    std::lock_guard<std::mutex> lock(mutex);
    routes[path] = std::move(handler);
}

void TestWebServer::serve(const std::string& path, const std::string& body) {
    route(path, [body](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setContentType("application/octet-stream");
        // The lambda keeps its own copy of body, so the caller's string may go away; sendBuffer
        // sets the content length.
        response.sendBuffer(body.data(), body.size());
    });
}

std::string TestWebServer::url(const std::string& path) const {
    return std::string(secure ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

int TestWebServer::hits(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = hitCount.find(path);
    // A path that was never requested reports 0 without adding an entry.
    return it == hitCount.end() ? 0 : it->second;
}
