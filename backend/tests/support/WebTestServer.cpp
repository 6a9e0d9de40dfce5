/*
 * Hosts the application's request handler factory on an HttpListener bound to an ephemeral
 * loopback port, with a thread pool sized by the web server's constants. Single requests reach it
 * through httpCall.
 */
#include "support/WebTestServer.h"

#include "core/HttpListener.h"
#include "web/AppRequestHandlerFactory.h"
#include "web/WebServerParams.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

WebTestServer::WebTestServer(AppState state)
    : pool(
          std::make_unique<Poco::ThreadPool>(webserver::kMinThreads, webserver::kMaxThreads, webserver::kIdleSeconds)) {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    boundPort = socket.address().port();
    server = std::make_unique<HttpListener>(new AppRequestHandlerFactory(std::move(state)), *pool, socket,
                                            webserver::params());
    server->start();
}

// The listener stops and drops its connections first, then the pool waits for its threads, so no
// handler is still running when the members are destroyed.
WebTestServer::~WebTestServer() {
    server->stopAll(true);
    pool->joinAll();
}

HttpReply WebTestServer::call(const std::string& method, const std::string& path, const std::string& body) {
    return httpCall("127.0.0.1", boundPort, {method, path, body, {}, ""});
}
