#pragma once

#include "core/Clock.h"
#include "core/DeadlineSocket.h"
#include "core/HttpHandlerFactory.h"
#include "core/HttpServerLoad.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

// Poco's HTTP connection loop with the doors held: one deadline for each request's
// head and body (the params' timeout) and one for sending each answer; every request
// read through its framing (RequestFraming), a malformed one answered with its status
// and the connection closed; a remote connection kept alive handed back to its
// listener's waiting room after each answer, so that its next request is read on no
// thread; a loopback one that idles before its first request or between requests
// closed once it has idled kIdleWhileOthersWait while threads are short (see
// HttpServerLoad); the standard reason phrase on every status line;
// "100 Continue", where the waiting room did not send it already, sent only when the
// handler reads the body; the bound on requests per connection counted across the
// threads a connection is served on; and a body left unread
// by the answer read and dropped (up to kMaxDrained) or, beyond that, the
// connection closed only after the peer stopped sending (at most kLinger), so that
// the answer is not lost to a reset.
class HttpConnection : public Poco::Net::TCPServerConnection {
public:
    static constexpr Clock::Micros kIdleWhileOthersWait = std::chrono::seconds(2);
    static constexpr std::streamsize kMaxDrained = std::streamsize{1} << 20;
    static constexpr Clock::Micros kLinger = std::chrono::seconds(1);
    // How long requests and answers under way have once the server stops.
    static constexpr Clock::Micros kStopGrace = std::chrono::milliseconds(500);

    HttpConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                   HttpHandlerFactory::Ptr factory, std::shared_ptr<HttpServerLoad> load, Clock& clock);
    ~HttpConnection() override;

    void run() override;

private:
    void onServerStopped(const bool& abortCurrent);
    bool waitForRequest(int fd, Clock::Micros end);
    void lingerClose(int fd);

    Poco::Net::HTTPServerParams::Ptr params;
    HttpHandlerFactory::Ptr factory;
    std::shared_ptr<HttpServerLoad> load;
    Clock& clock;
    std::mutex busy;
    std::atomic<bool> stopped{false};
};

class HttpConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    HttpConnectionFactory(Poco::Net::HTTPServerParams::Ptr params, HttpHandlerFactory::Ptr factory,
                          std::shared_ptr<HttpServerLoad> load, Clock& clock);
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

private:
    Poco::Net::HTTPServerParams::Ptr params;
    HttpHandlerFactory::Ptr factory;
    std::shared_ptr<HttpServerLoad> load;
    Clock& clock;
};
