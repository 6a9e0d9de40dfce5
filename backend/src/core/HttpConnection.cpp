#include "core/HttpConnection.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

using Poco::Net::HTTPResponse;

HttpServerLoad::HttpServerLoad(int perAddress_) : perAddress(perAddress_) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw Poco::SystemException("pipe", std::strerror(errno));
    readEnd = fds[0];
    writeEnd = fds[1];
}

HttpServerLoad::~HttpServerLoad() {
    ::close(readEnd);
    ::close(writeEnd);
}

std::shared_ptr<void> HttpServerLoad::admit(const Poco::Net::IPAddress& address) {
    // Held only for the count: nothing to free.
    static int none = 0;
    if (perAddress <= 0 || address.isLoopback()) return std::shared_ptr<void>(&none, [](void*) {});
    const std::string key(static_cast<const char*>(address.addr()), address.length());
    {
        std::lock_guard<std::mutex> lock(mutex);
        int& count = open[key];
        if (count >= perAddress) return nullptr;
        ++count;
    }
    // A socket taken over by a WebSocket may outlive the server: it keeps the count alive.
    return std::shared_ptr<void>(&none, [self = shared_from_this(), key](void*) { self->release(key); });
}

void HttpServerLoad::release(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = open.find(key);
    if (it != open.end() && --it->second <= 0) open.erase(it);
}

void HttpServerLoad::setWaiting(int count) {
    const bool was = waiting > 0;
    waiting = std::max(count, 0);
    if (!was && waiting > 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(writeEnd, &byte, 1);
    } else if (was && waiting == 0) {
        char byte;
        [[maybe_unused]] const auto n = ::read(readEnd, &byte, 1);
    }
}

void HttpServerLoad::queued() {
    std::lock_guard<std::mutex> lock(mutex);
    setWaiting(waiting + 1);
}

void HttpServerLoad::started() {
    std::lock_guard<std::mutex> lock(mutex);
    setWaiting(waiting - 1);
}

void HttpServerLoad::clearQueue() {
    std::lock_guard<std::mutex> lock(mutex);
    setWaiting(0);
}

bool HttpServerLoad::othersWait() const {
    std::lock_guard<std::mutex> lock(mutex);
    return waiting > 0;
}

DeadlineSocketImpl::DeadlineSocketImpl(poco_socket_t fd, std::shared_ptr<void> ticket_, Clock& clock_)
    : Poco::Net::StreamSocketImpl(fd), ticket(std::move(ticket_)), clock(clock_) {}

int DeadlineSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    const Clock::Micros deadline = until.load();
    if (deadline != Clock::kNoDeadline) {
        pollfd fd{sockfd(), POLLIN, 0};
        int ready;
        do {
            ready = clock.pollUntil(&fd, 1, deadline);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) throw Poco::TimeoutException("request not received in time");
    }
    return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
}

int DeadlineSocketImpl::sendBytes(const void* buffer, int length, int flags) {
    disarm();
    return Poco::Net::StreamSocketImpl::sendBytes(buffer, length, flags);
}

namespace {

// Every status line with the standard reason phrase of its code.
class Answer : public Poco::Net::HTTPServerResponseImpl {
public:
    using HTTPServerResponseImpl::HTTPServerResponseImpl;

    std::ostream& send() override {
        standardReason();
        return HTTPServerResponseImpl::send();
    }
    void sendFile(const std::string& path, const std::string& mediaType) override {
        standardReason();
        HTTPServerResponseImpl::sendFile(path, mediaType);
    }
    void sendBuffer(const void* buffer, std::size_t length) override {
        standardReason();
        HTTPServerResponseImpl::sendBuffer(buffer, length);
    }

private:
    void standardReason() { setReason(getReasonForStatus(getStatus())); }
};

// The session's read-ahead tells whether the next request has come already.
class Session : public Poco::Net::HTTPServerSession {
public:
    using HTTPServerSession::HTTPServerSession;
    using HTTPServerSession::buffered;
};

int headerCount(const Poco::Net::HTTPServerRequest& request, const std::string& name) {
    int count = 0;
    for (auto it = request.find(name); it != request.end() && Poco::icompare(it->first, name) == 0; ++it) ++count;
    return count;
}

void sendError(Poco::Net::HTTPServerSession& session, HTTPResponse::HTTPStatus status) {
    Answer response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}

// Reads and drops what the handler left of the body; false when more than the
// limit is left, or it could not be read (the connection must then close).
bool drainBody(Poco::Net::HTTPServerRequest& request) {
    // A request with neither a length nor chunks has no body.
    if (!request.hasContentLength() && !request.getChunkedTransferEncoding()) return true;
    std::istream& body = request.stream();
    body.ignore(HttpConnection::kMaxDrained);
    if (body.bad()) return false;
    if (body.eof()) return true;
    return body.peek() == std::char_traits<char>::eof() && !body.bad();
}

}  // namespace

HttpConnection::HttpConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params_,
                               HttpHandlerFactory::Ptr factory_, std::shared_ptr<HttpServerLoad> load_, Clock& clock_)
    : Poco::Net::TCPServerConnection(socket),
      params(std::move(params_)),
      factory(std::move(factory_)),
      load(std::move(load_)),
      clock(clock_) {
    factory->stopEvent() += Poco::delegate(this, &HttpConnection::onServerStopped);
}

HttpConnection::~HttpConnection() {
    try {
        factory->stopEvent() -= Poco::delegate(this, &HttpConnection::onServerStopped);
    } catch (...) {
    }
}

void HttpConnection::onServerStopped(const bool& abortCurrent) {
    stopped = true;
    try {
        if (abortCurrent) {
            socket().shutdown();
        } else {
            std::lock_guard<std::mutex> lock(busy);
            socket().shutdown();
        }
    } catch (...) {
    }
}

bool HttpConnection::waitForNextRequest(int fd) {
    const Clock::Micros idleSince = clock.now();
    const Clock::Micros end = idleSince + std::chrono::microseconds(params->getKeepAliveTimeout().totalMicroseconds());
    for (;;) {
        const bool pressed = load->othersWait();
        const Clock::Micros deadline = pressed ? std::min(end, idleSince + kIdleWhileOthersWait) : end;
        std::vector<pollfd> fds{{fd, POLLIN, 0}};
        // Once pressed, the waiting is only looked at again at the deadline.
        if (!pressed) fds.push_back({load->waitingFd(), POLLIN, 0});
        const int ready = clock.pollUntil(fds.data(), fds.size(), deadline);
        if (ready < 0 && errno != EINTR) return false;
        if (stopped) return false;
        if (ready > 0 && fds[0].revents) return true;
        if (clock.now() >= deadline && (deadline == end || load->othersWait())) return false;
    }
}

void HttpConnection::run() {
    const std::string server = params->getSoftwareVersion();
    const Clock::Micros timeout(params->getTimeout().totalMicroseconds());
    auto* deadlines = dynamic_cast<DeadlineSocketImpl*>(socket().impl());
    Session session(socket(), params);
    const int fd = socket().impl()->sockfd();
    bool first = true;
    while (!stopped) {
        Clock::Micros deadline = clock.now() + timeout;
        if (first) {
            // The first request's deadline runs from the connection's start.
            pollfd ready{fd, POLLIN, 0};
            if (clock.pollUntil(&ready, 1, deadline) <= 0) break;
        } else {
            if (!session.getKeepAlive()) break;
            if (session.buffered() == 0 && !waitForNextRequest(fd)) break;
            deadline = clock.now() + timeout;
        }
        first = false;
        // Its count of requests per connection; what has come is there to read.
        if (!session.hasMoreRequests()) break;
        if (deadlines) deadlines->arm(deadline);
        try {
            std::lock_guard<std::mutex> lock(busy);
            if (stopped) break;
            Answer response(session);
            Poco::Net::HTTPServerRequestImpl request(response, session, params);
            response.setDate(Poco::Timestamp());
            response.setVersion(request.getVersion());
            response.setKeepAlive(params->getKeepAlive() && request.getKeepAlive() && session.canKeepAlive());
            if (!server.empty()) response.set("Server", server);
            // Two of either would let a guard and the server read different ones.
            if (headerCount(request, "Content-Length") > 1 || headerCount(request, "Host") > 1) {
                sendError(session, HTTPResponse::HTTP_BAD_REQUEST);
                break;
            }
            try {
                std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(factory->createRequestHandler(request));
                if (!handler) {
                    sendError(session, HTTPResponse::HTTP_NOT_IMPLEMENTED);
                    break;
                }
                if (request.getExpectContinue() && response.getStatus() == HTTPResponse::HTTP_OK) {
                    response.sendContinue();
                    if (deadlines) deadlines->arm(deadline);
                }
                handler->handleRequest(request, response);
                session.setKeepAlive(params->getKeepAlive() && response.getKeepAlive() && session.canKeepAlive());
            } catch (const Poco::Exception&) {
                if (!response.sent()) {
                    try {
                        sendError(session, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                    } catch (...) {
                    }
                }
                throw;
            }
            // A WebSocket took the connection away.
            if (!session.socket().impl()->initialized()) break;
            if (session.getKeepAlive()) {
                if (deadlines) deadlines->arm(deadline);
                if (!drainBody(request)) session.setKeepAlive(false);
            }
            if (deadlines) deadlines->disarm();
        } catch (const Poco::Net::NoMessageException&) {
            break;
        } catch (const Poco::Net::MessageException&) {
            if (!session.networkException()) {
                try {
                    sendError(session, HTTPResponse::HTTP_BAD_REQUEST);
                } catch (...) {
                }
            }
            break;
        } catch (const Poco::Exception& e) {
            // Timed out, reset, or the handler failed: the connection ends.
            break;
        }
    }
}

HttpConnectionFactory::HttpConnectionFactory(Poco::Net::HTTPServerParams::Ptr params_, HttpHandlerFactory::Ptr factory_,
                                             std::shared_ptr<HttpServerLoad> load_, Clock& clock_)
    : params(std::move(params_)), factory(std::move(factory_)), load(std::move(load_)), clock(clock_) {}

Poco::Net::TCPServerConnection* HttpConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket) {
    load->started();
    return new HttpConnection(socket, params, factory, load, clock);
}
