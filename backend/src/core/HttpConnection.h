#pragma once

#include "core/Clock.h"
#include "core/DoorShares.h"
#include "core/HttpHandlerFactory.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// A flag other threads can poll for: its descriptor is readable while it is set.
class PollFlag {
public:
    PollFlag();
    ~PollFlag();
    PollFlag(const PollFlag&) = delete;
    PollFlag& operator=(const PollFlag&) = delete;

    void set();
    void clear();
    bool isSet() const { return on.load(); }
    int fd() const { return readEnd; }

private:
    std::mutex mutex;
    std::atomic<bool> on{false};
    int readEnd = -1;
    int writeEnd = -1;
};

// What the connections of one server share: the places of its threads (DoorShares:
// loopback keeps a reserve, remote addresses a bounded share each), whether threads
// are short (connections wait for one, or a remote one was refused because the
// remote share was taken), and the server's stop. Outlives the server while
// connections hold it.
class HttpServerLoad : public std::enable_shared_from_this<HttpServerLoad> {
public:
    // `threads`: the server's connection threads, shared out by ShareLimits::of.
    explicit HttpServerLoad(int threads);
    HttpServerLoad(const HttpServerLoad&) = delete;
    HttpServerLoad& operator=(const HttpServerLoad&) = delete;

    // Held while one connection from `address` is open; null when refused. An address
    // whose share is full gets the place of one of its idle connections, which closes:
    // a browser keeps idle connections open and would otherwise be refused its next one.
    std::shared_ptr<void> admit(const Poco::Net::IPAddress& address);
    // A connection of `address` waits idle for its next request on `fd`, or no longer.
    void idle(const Poco::Net::IPAddress& address, int fd);
    void notIdle(int fd);
    const ShareLimits& limits() const { return shares->limits; }

    // A connection is served on a thread, or let it go.
    void serving();
    void served();
    // A connection was queued: true when it waits because every thread serves one.
    bool queued();
    // A connection that queued() said waits took a thread, or all went away unserved.
    void started();
    void clearQueue();
    // Threads are short for a connection from a remote (or a loopback) address;
    // readable descriptors tell when that may have started.
    bool pressed(bool remote);
    int waitingFd() const { return waiting.fd(); }
    int remoteShortFd() const { return remoteShort.fd(); }

    // The server stops: reads and sends under way end by `deadline`.
    void stop(Clock::Micros deadline);
    void restart();
    int stopFd() const { return stopping.fd(); }
    Clock::Micros stopDeadline() const { return stopBy.load(); }

private:
    const int threads;
    const std::shared_ptr<DoorShares> shares;
    std::mutex mutex;
    int busy = 0;
    int queuedCount = 0;
    PollFlag waiting;
    PollFlag remoteShort;
    // Idle connections: descriptor to address. Guarded by `mutex`, so that a descriptor
    // is let go only while its connection has not closed it.
    std::map<int, Poco::Net::IPAddress> idleFds;
    PollFlag stopping;
    std::atomic<Clock::Micros> stopBy{Clock::kNoDeadline};
};

// A connection's socket whose reads end at the deadline of the request under way
// (head and body together), however often the peer sends a byte, and whose sends
// end at the deadline of the answer: kSendTimeout from its first byte, or from a
// send that starts later (a stream's next event). Once the server stops, both end
// by its stop deadline at the latest. Poco's own timeouts are per call and would
// let a peer that takes a byte now and then hold the thread for ever.
class DeadlineSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    static constexpr Clock::Micros kSendTimeout = std::chrono::seconds(10);

    DeadlineSocketImpl(poco_socket_t fd, std::shared_ptr<HttpServerLoad> load, std::shared_ptr<void> ticket,
                       Clock& clock);

    // A request starts: its reads end at `deadline`, and the next send starts an answer.
    void arm(Clock::Micros deadline) {
        until.store(deadline);
        answerUntil.store(Clock::kNoDeadline);
    }
    void disarm() { until.store(Clock::kNoDeadline); }
    Clock::Micros requestDeadline() const { return until.load(); }
    // A send failed or ran out of time: the answer is cut, the connection must end
    // (an ostream over it swallows the exception).
    bool broken() const { return failed.load(); }
    // Counted by HttpServerLoad::queued as waiting for a thread.
    bool countedWaiting = false;

    using Poco::Net::StreamSocketImpl::receiveBytes;
    using Poco::Net::StreamSocketImpl::sendBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    // A WebSocket sets its own window for each frame.
    void setSendTimeout(const Poco::Timespan& timeout) override;

private:
    // Waits for `events` until the deadline (or the stop's); false when it passed.
    bool ready(short events, Clock::Micros deadline);

    std::shared_ptr<HttpServerLoad> load;
    std::shared_ptr<void> ticket;
    Clock& clock;
    std::atomic<Clock::Micros> until{Clock::kNoDeadline};
    std::atomic<Clock::Micros> answerUntil{Clock::kNoDeadline};
    std::atomic<Clock::Micros> sendWindow{kSendTimeout};
    std::atomic<bool> failed{false};
};

// The deadline of the request `request` is under way on, when its server keeps one.
Clock::Micros requestDeadline(Poco::Net::HTTPServerRequest& request);

// A Content-Length as the server takes it: decimal digits only, at most 18 of them
// (no sign, no list, nothing that could overflow).
bool plainContentLength(std::string_view value);

// Poco's HTTP connection loop with the doors held: one deadline for each request's
// head and body (the params' timeout) and one for sending each answer; a connection
// that idles before its first request or between requests closed once it has idled
// kIdleWhileOthersWait while threads are short for its kind (see HttpServerLoad);
// a request with two Content-Length or Host headers, or a length that is not one
// plain number, refused with 400; the standard reason phrase on every status line;
// "100 Continue" sent only when the handler reads the body; and a body left unread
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
    bool waitForRequest(int fd, Clock::Micros end, bool remote);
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
