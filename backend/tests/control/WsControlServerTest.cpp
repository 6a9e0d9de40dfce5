#include "control/WsControlServer.h"
#include "support/LogCapture.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

namespace {

// A free loopback port: bound once to learn it, then released for the server under test.
int freePort() {
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}

}  // namespace

TEST(WsControlServer, PortZeroOnlyLogsDisabled) {
    LogCapture log("WsControlServer");
    WsControlServer server(0, "", nullptr, nullptr, nullptr, nullptr, nullptr);
    server.start();
    EXPECT_FALSE(server.isRunning());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "control API disabled (port 0)"));
    server.stop();
}

TEST(WsControlServer, StartsListensAndStops) {
    const int port = freePort();
    WsControlServer server(port, "secret", nullptr, nullptr, nullptr, nullptr, nullptr);
    server.start();
    ASSERT_TRUE(server.isRunning());
    server.start();  // already running: nothing changes
    EXPECT_EQ(server.port(), port);

    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/");
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);
    EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    session.reset();

    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_THROW(Poco::Net::HTTPClientSession("127.0.0.1", static_cast<Poco::UInt16>(port)).sendRequest(request),
                 Poco::Exception);
}

TEST(WsControlServer, PortInUseLeavesItStopped) {
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("0.0.0.0", 0));
    const int port = taken.address().port();
    LogCapture log("WsControlServer");
    WsControlServer server(port, "", nullptr, nullptr, nullptr, nullptr, nullptr);
    server.start();
    EXPECT_FALSE(server.isRunning());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "control API failed to start on port " + std::to_string(port)))
        << log.dump();
}
