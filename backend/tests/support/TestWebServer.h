#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
}  // namespace Poco

// A small web server on loopback (an ephemeral port) for tests: HTTPS with the
// test certificate, or plain HTTP. Paths are answered by the routes set; any other
// path gets 404.
class TestWebServer {
public:
    using Route = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;

    explicit TestWebServer(bool secure = true);
    ~TestWebServer();
    TestWebServer(const TestWebServer&) = delete;
    TestWebServer& operator=(const TestWebServer&) = delete;

    void route(const std::string& path, Route handler);
    // A route answering 200 with this body (and its length).
    void serve(const std::string& path, const std::string& body);
    // "https://127.0.0.1:<port><path>" (or http).
    std::string url(const std::string& path) const;
    // How many requests reached this path.
    int hits(const std::string& path) const;

private:
    class Factory;
    bool secure;
    uint16_t port = 0;
    mutable std::mutex mutex;
    std::map<std::string, Route> routes;
    std::map<std::string, int> hitCount;
    // Its own threads, made in the network of the thread that makes the server.
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<Poco::Net::HTTPServer> server;
};
