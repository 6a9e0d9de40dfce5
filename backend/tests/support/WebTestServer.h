#pragma once

#include "support/HttpCall.h"
#include "web/AppState.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Poco {
class ThreadPool;
}

class HttpListener;

// The web port's real handler factory on the service's HTTP listener, on a free loopback port of
// the calling thread's network, serving the given state. Callers on loopback pass
// the login gate while no password is set.
class WebTestServer {
public:
    explicit WebTestServer(AppState state);
    ~WebTestServer();
    WebTestServer(const WebTestServer&) = delete;
    WebTestServer& operator=(const WebTestServer&) = delete;

    uint16_t port() const { return boundPort; }
    // One request over a fresh connection; the body goes with its Content-Length when not empty.
    HttpReply call(const std::string& method, const std::string& path, const std::string& body = "");
    HttpReply get(const std::string& path) { return call("GET", path); }
    HttpReply post(const std::string& path, const std::string& body) { return call("POST", path, body); }

private:
    std::unique_ptr<Poco::ThreadPool> pool;
    std::unique_ptr<HttpListener> server;
    uint16_t boundPort = 0;
};
