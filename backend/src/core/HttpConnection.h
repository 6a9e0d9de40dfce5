#pragma once

#include "core/Clock.h"
#include "core/HttpHandlerFactory.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// What the connections of one server share: how many each remote address holds
// open (loopback is never counted against a cap), and whether connections wait
// for a thread. Outlives the server while connections hold it.
class HttpServerLoad : public std::enable_shared_from_this<HttpServerLoad> {
public:
    // `perAddress` 0: no cap.
    explicit HttpServerLoad(int perAddress);
    ~HttpServerLoad();
    HttpServerLoad(const HttpServerLoad&) = delete;
    HttpServerLoad& operator=(const HttpServerLoad&) = delete;

    // Held while one connection from `address` is open; null when that address
    // already holds its cap.
    std::shared_ptr<void> admit(const Poco::Net::IPAddress& address);

    // A connection waits for a thread, took one, or went away unserved.
    void queued();
    void started();
    void clearQueue();
    bool othersWait() const;
    // Readable while a connection waits for a thread.
    int waitingFd() const { return readEnd; }

private:
    void release(const std::string& key);
    void setWaiting(int count);

    const int perAddress;
    mutable std::mutex mutex;
    std::map<std::string, int> open;
    int waiting = 0;
    int readEnd = -1;
    int writeEnd = -1;
};

// A connection's socket whose reads end at the deadline of the request under way
// (head and body together), however often the peer sends a byte. The deadline
// ends when the answer starts, so a stream or WebSocket that follows reads freely.
class DeadlineSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    DeadlineSocketImpl(poco_socket_t fd, std::shared_ptr<void> ticket, Clock& clock);

    void arm(Clock::Micros deadline) { until.store(deadline); }
    void disarm() { until.store(Clock::kNoDeadline); }

    using Poco::Net::StreamSocketImpl::receiveBytes;
    using Poco::Net::StreamSocketImpl::sendBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;

private:
    std::shared_ptr<void> ticket;
    Clock& clock;
    std::atomic<Clock::Micros> until{Clock::kNoDeadline};
};

// Poco's HTTP connection loop with the doors held: one deadline for each request's
// head and body (the params' timeout), an idle kept-alive connection closed once
// it has idled kIdleWhileOthersWait while connections wait for a thread, a
// request with two Content-Length or Host headers refused with 400, the standard
// reason phrase on every status line, and a body left unread by the answer read
// and dropped (up to kMaxDrained) or the connection closed.
class HttpConnection : public Poco::Net::TCPServerConnection {
public:
    static constexpr Clock::Micros kIdleWhileOthersWait = std::chrono::seconds(2);
    static constexpr std::streamsize kMaxDrained = std::streamsize{1} << 20;

    HttpConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                   HttpHandlerFactory::Ptr factory, std::shared_ptr<HttpServerLoad> load, Clock& clock);
    ~HttpConnection() override;

    void run() override;

private:
    void onServerStopped(const bool& abortCurrent);
    bool waitForNextRequest(int fd);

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
