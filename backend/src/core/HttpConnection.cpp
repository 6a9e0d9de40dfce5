#include "core/HttpConnection.h"

#include <Poco/Buffer.h>
#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

using Poco::Net::HTTPResponse;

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

// The session's read-ahead tells whether the next request has come already. A
// request that expects "100 Continue" gets it when its handler first reads the body,
// and never once the answer has begun.
class Session : public Poco::Net::HTTPServerSession {
public:
    using HTTPServerSession::HTTPServerSession;
    using HTTPServerSession::buffered;

    // `deadlines` (when kept) has the body read against `deadline` again once asked for.
    void expectContinue(bool expected, DeadlineSocketImpl* deadlines = nullptr, Clock::Micros deadline = {}) {
        continuePending = expected;
        continueSent = false;
        bodyDeadlines = deadlines;
        bodyDeadline = deadline;
    }
    // The client was told to send the body it announced.
    bool bodyAsked() const { return continueSent; }

    int read(char* buffer, std::streamsize length) override {
        if (continuePending) {
            continuePending = false;
            HTTPServerSession::write(kContinueAnswer.data(), static_cast<std::streamsize>(kContinueAnswer.size()));
            continueSent = true;
            // An interim answer: the request's deadline still holds for its body.
            if (bodyDeadlines) bodyDeadlines->arm(bodyDeadline);
        }
        return HTTPServerSession::read(buffer, length);
    }
    int write(const char* buffer, std::streamsize length) override {
        continuePending = false;
        return HTTPServerSession::write(buffer, length);
    }

private:
    bool continuePending = false;
    bool continueSent = false;
    DeadlineSocketImpl* bodyDeadlines = nullptr;
    Clock::Micros bodyDeadline{};
};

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
            // A request under way has until the stop deadline to be answered.
            std::lock_guard<std::mutex> lock(busy);
            socket().shutdown();
        }
    } catch (...) {
    }
}

bool HttpConnection::waitForRequest(int fd, Clock::Micros end) {
    const Clock::Micros idleSince = clock.now();
    for (;;) {
        const bool pressed = load->pressed();
        const Clock::Micros deadline = pressed ? std::min(end, idleSince + kIdleWhileOthersWait) : end;
        pollfd fds[2] = {{fd, POLLIN, 0}, {load->waitingFd(), POLLIN, 0}};
        // Once pressed, the pressure is only looked at again at the deadline.
        const int ready = clock.pollUntil(fds, pressed ? 1 : 2, deadline);
        if (ready < 0 && errno != EINTR) return false;
        if (stopped) return false;
        if (ready > 0 && fds[0].revents) return true;
        if (clock.now() >= deadline && (deadline == end || load->pressed())) return false;
    }
}

void HttpConnection::lingerClose(int fd) {
    // Our end goes first, after the answer; what the peer still sends is read and
    // dropped until it stops, so that no reset overtakes the answer.
    ::shutdown(fd, SHUT_WR);
    const Clock::Micros end = clock.now() + kLinger;
    char scrap[16384];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (stopped || clock.pollUntil(&ready, 1, end) <= 0) return;
        const ssize_t n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
}

void HttpConnection::run() {
    const std::string server = params->getSoftwareVersion();
    const Clock::Micros timeout(params->getTimeout().totalMicroseconds());
    const Clock::Micros keepAlive(params->getKeepAliveTimeout().totalMicroseconds());
    auto* deadlines = dynamic_cast<DeadlineSocketImpl*>(socket().impl());
    Session session(socket(), params);
    const int fd = socket().impl()->sockfd();
    bool remote = true;
    Poco::Net::IPAddress address;
    try {
        address = session.clientAddress().host();
        remote = !address.isLoopback();
    } catch (const Poco::Exception&) {
        // Gone already: its first read ends it.
    }
    bool first = true;
    bool linger = false;
    bool handBack = false;
    // The params' bound on requests per connection, counted across its threads.
    int requests = deadlines ? deadlines->requestsBefore : 0;
    const int maxRequests = params->getMaxKeepAliveRequests();
    Poco::Buffer<char> leftover(0);
    load->serving();
    while (!stopped) {
        Clock::Micros deadline = clock.now() + timeout;
        const bool preread = deadlines && deadlines->hasPreread();
        if (first) {
            // The first request's deadline runs from the connection's start; a request read
            // before it had a thread has come already, its time partly spent.
            if (preread)
                deadline = std::min(deadline, deadlines->prereadDeadline());
            else if (!waitForRequest(fd, deadline))
                break;
        } else {
            if (!session.getKeepAlive()) break;
            if (remote && deadlines) {
                // Its next request is read in the waiting room, on no thread.
                handBack = true;
                break;
            }
            if (!waitForRequest(fd, clock.now() + keepAlive)) break;
            const Clock::Micros came = clock.now();
            deadline = came + timeout;
            if (deadlines) deadlines->arrived(came);
        }
        first = false;
        if (deadlines && !preread) deadlines->nextRequest();
        // What has come is there to read.
        if (!session.hasMoreRequests()) break;
        const bool mayKeep = maxRequests <= 0 || ++requests < maxRequests;
        if (deadlines) deadlines->arm(deadline);
        try {
            std::lock_guard<std::mutex> lock(busy);
            if (stopped) break;
            Answer response(session);
            Poco::Net::HTTPServerRequestImpl request(response, session, params);
            response.setDate(Poco::Timestamp());
            response.setVersion(request.getVersion());
            response.setKeepAlive(params->getKeepAlive() && request.getKeepAlive() && mayKeep);
            if (!server.empty()) response.set("Server", server);
            // Asked for already where the request was read before it had a thread.
            const bool expectsContinue = request.getExpectContinue() && !(deadlines && deadlines->continued());
            try {
                std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(factory->createRequestHandler(request));
                if (!handler) {
                    sendError(session, HTTPResponse::HTTP_NOT_IMPLEMENTED);
                    break;
                }
                // Chunk heads are read past the session's read(): such a body is asked for at once.
                if (expectsContinue && request.getChunkedTransferEncoding()) {
                    response.sendContinue();
                    if (deadlines) deadlines->arm(deadline);
                }
                session.expectContinue(expectsContinue && !request.getChunkedTransferEncoding(), deadlines, deadline);
                // Whether the client sends the body it was not asked for is its choice: the
                // connection cannot be kept.
                if (expectsContinue && !request.getChunkedTransferEncoding()) response.setKeepAlive(false);
                handler->handleRequest(request, response);
                session.expectContinue(false);
                session.setKeepAlive(params->getKeepAlive() && response.getKeepAlive() && mayKeep);
            } catch (const Poco::Exception&) {
                session.expectContinue(false);
                if (!response.sent()) {
                    try {
                        sendError(session, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                    } catch (...) {
                    }
                }
                throw;
            }
            // A WebSocket took the connection away, or the answer could not be sent.
            if (!session.socket().impl()->initialized() || (deadlines && deadlines->broken())) break;
            if (expectsContinue && !request.getChunkedTransferEncoding() && !session.bodyAsked()) {
                // The body was never asked for: the client may still send it, or not.
                session.setKeepAlive(false);
                linger = true;
            } else {
                if (deadlines) deadlines->arm(deadline);
                // What the handler left of the body, then of the request (a chunked one's
                // trailers), read and dropped.
                if (!drainBody(request) || (deadlines && !deadlines->finishRequest(kMaxDrained))) {
                    session.setKeepAlive(false);
                    linger = true;
                }
            }
            // Nothing the session holds is the next request's.
            session.drainBuffer(leftover);
            if (deadlines) deadlines->disarm();
        } catch (const Poco::Exception& e) {
            if (deadlines && deadlines->request().state() == RequestFraming::State::Malformed) {
                // Its framing refused it beneath Poco's reading, which tells of it in its own ways.
                try {
                    sendError(session, static_cast<HTTPResponse::HTTPStatus>(deadlines->request().status()));
                } catch (...) {
                }
                linger = true;
            } else if (dynamic_cast<const Poco::Net::MessageException*>(&e) &&
                       !dynamic_cast<const Poco::Net::NoMessageException*>(&e) && !session.networkException()) {
                try {
                    sendError(session, HTTPResponse::HTTP_BAD_REQUEST);
                } catch (...) {
                }
            }
            // Otherwise timed out, reset, or the handler failed: the connection ends.
            break;
        }
    }
    if (handBack && !stopped) {
        const int kept = deadlines->release();
        if (!load->giveBack({kept, address, requests})) ::close(kept);
    } else if (linger && socket().impl()->initialized()) {
        // The thread is not free while it drains what the peer still sends.
        lingerClose(fd);
    }
    load->served();
}

HttpConnectionFactory::HttpConnectionFactory(Poco::Net::HTTPServerParams::Ptr params_, HttpHandlerFactory::Ptr factory_,
                                             std::shared_ptr<HttpServerLoad> load_, Clock& clock_)
    : params(std::move(params_)), factory(std::move(factory_)), load(std::move(load_)), clock(clock_) {}

Poco::Net::TCPServerConnection* HttpConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket) {
    if (auto* counted = dynamic_cast<DeadlineSocketImpl*>(socket.impl()); counted && counted->countedWaiting) {
        counted->countedWaiting = false;
        load->started();
    }
    return new HttpConnection(socket, params, factory, load, clock);
}
