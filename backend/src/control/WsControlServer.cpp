/*
 * Runs the control API's WebSocket server. An HttpListener accepts handshakes, and WsFactory tells
 * it whether each one is open, proven by a token, or still has to prove itself. WsClientHandler
 * checks the origin, takes a place in ControlPlaces, judges any handshake token and upgrades the
 * connection. It then loops: it feeds frames to a ControlSession, sends that session's replies and
 * updates, and sleeps in poll() on the socket and the connection's wake descriptor.
 * WsControlServer opens, swaps and stops the listening port under the lifecycle mutex, and a retry
 * thread keeps trying a stored port that cannot be opened yet.
 */
#include "control/WsControlServer.h"

#include "console/WsFrameCodec.h"
#include "control/ControlPlaces.h"
#include "control/ControlSession.h"
#include "control/ControlTokens.h"
#include "control/HandshakeForm.h"
#include "core/DeadlineSocket.h"
#include "core/HttpListener.h"
#include "core/RequestGuard.h"
#include "rtp/RtpMidiServer.h"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/ThreadPool.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include <poll.h>

using namespace std::chrono_literals;
using Poco::Net::HTTPResponse;
using Poco::Net::StreamSocket;
using Poco::Net::WebSocket;

namespace {

constexpr int kServerThreads = 10;
constexpr int kListenBacklog = 64;
// Connections waiting for a thread; one beyond it is closed unanswered. As many as the
// backlog, so that a burst of clients each gets an answer ("too many connections"
// beyond the limit) even while the threads are still starting on a busy machine.
constexpr int kQueuedConnections = kListenBacklog;
// The largest message accepted; it is also the size of the stack read buffer in _serve().
constexpr std::size_t kMaxPayload = 16384;
constexpr Clock::Micros kAuthDeadline = 5001ms;
constexpr Clock::Micros kPushPeriod = 200ms;
constexpr Clock::Micros kSendTimeout = 5s;
constexpr Clock::Micros kStopWait = 6s;
// How often a stored port that another program holds is tried again.
constexpr Clock::Micros kRetryPeriod = 1s;
// The whole handshake request must have come by then.
constexpr Clock::Micros kHandshakeTimeout = 15s;

// Close status codes (RFC 6455, 7.4.1).
constexpr int kGoingAway = 1001;
constexpr int kPolicyViolation = 1008;
constexpr int kMessageTooBig = WsMessageReader::kMessageTooBig;

// Microseconds are split into seconds and the remaining microseconds: 1,500,000 µs becomes 1 s
// plus 500,000 µs.
Poco::Timespan timespan(Clock::Micros d) { return Poco::Timespan(d.count() / 1'000'000, d.count() % 1'000'000); }

// The close status goes out as two bytes, high byte first: 1008 is 0x03 followed by 0xF0.
std::string closePayload(int code) {
    return std::string{static_cast<char>((code >> 8) & 0xFF), static_cast<char>(code & 0xFF)};
}

// Keep-alive is off, so the connection ends after this plain answer.
void answerPlain(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& body) {
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.setContentType("text/plain");
    response.sendBuffer(body.data(), body.size());
}

}  // namespace

// tokens is declared after logger, so the logger reference it receives is already bound.
struct WsControlServer::Impl {
    Impl(VirtualMixer::Services services, std::string token, Clock& clock_)
        : clock(clock_), mixer(std::move(services), clock_), tokens(std::move(token), clock_, logger) {}

    Clock& clock;
    const VirtualMixer mixer;
    // Pages of other sites are refused by the web port's Origin rule.
    const std::unique_ptr<RequestGuard> guard = RequestGuard::forThisMachine(RtpMidiServer::thisMachineNames());
    Poco::Logger& logger = Poco::Logger::get("WsControlServer");
    // Outlives every server started on it, so a connection that outlasts a stop still has its thread.
    Poco::ThreadPool pool{1, kServerThreads};
    std::unique_ptr<HttpListener> server;

    // Serializes start, stop, reconfigure and the retry loop's attempts.
    std::mutex lifecycle;

    ControlPlaces places{kMaxConnections, clock};
    ControlTokens tokens;
};

namespace {

using Impl = WsControlServer::Impl;

// One connection, from the handshake to its end, on a connection thread of the server.
class WsClientHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit WsClientHandler(Impl& impl_) : impl(impl_), logger(impl_.logger) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        const GuardVerdict verdict = impl.guard->check(request, checkHandshakeOrigin);
        if (verdict != GuardVerdict::Pass) {
            logger.warning(std::string("control-api handshake refused: ") + guardMessage(verdict));
            answerPlain(response, HTTPResponse::HTTP_FORBIDDEN, guardMessage(verdict));
            return;
        }
        ConnectionWake wake;
        std::shared_ptr<void> share;
        const std::string token = impl.tokens.current();
        // With no token configured, the URI is not read at all.
        const std::string given = token.empty() ? std::string() : handshakeToken(request.getURI());
        // The third argument marks a connection that still has to send a right "auth" message.
        // Such a place can later be yielded to a newer connection, as the loop's yielded() check
        // shows.
        switch (impl.places.take(wake, request.clientAddress().host(), !token.empty() && given.empty(), share)) {
            case ControlPlaces::Slot::Full:
                answerPlain(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "too many connections");
                return;
            case ControlPlaces::Slot::Stopping:
                answerPlain(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "control API stopping");
                return;
            case ControlPlaces::Slot::Taken:
                break;
        }
        // Gives the place back on every exit from here on, exceptions included.
        struct SlotGuard {
            Impl& impl;
            ConnectionWake& wake;
            ~SlotGuard() { impl.places.give(wake); }
        } slotGuard{impl, wake};

        const std::string address = request.clientAddress().host().toString();
        bool authenticated = false;
        if (!token.empty()) {
            if (!given.empty()) {
                // A handshake token is judged once, counted against the sender's address. If it is
                // right, the session starts authenticated.
                const auto verdict = impl.tokens.check(address, given, token);
                if (verdict != ControlSession::TokenVerdict::Right) {
                    // A paused guesser's refusals are not logged one by one.
                    if (verdict == ControlSession::TokenVerdict::Paused) {
                        response.set("Retry-After", std::to_string(ControlSession::kTokenPauseSeconds));
                        answerPlain(response, HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                                    controlFaultMessage(ControlFault::TokensPaused));
                        return;
                    }
                    logger.warning("control-api handshake refused: invalid token");
                    answerPlain(response, HTTPResponse::HTTP_UNAUTHORIZED, "invalid token");
                    return;
                }
                authenticated = true;
            }
        }

        StreamSocket socket;
        std::string early;
        try {
            socket = _upgrade(request, response, early);
        } catch (const Poco::Net::NetException& e) {
            logger.warning("WS upgrade failed: " + e.displayText());
            return;
        } catch (const Poco::Exception& e) {
            logger.warning("WS upgrade error: " + e.displayText());
            return;
        }

        logger.information("control-api client connected");
        try {
            // Any exception while serving only ends this connection, and the socket is shut down
            // afterwards either way.
            _serve(socket, early, wake, authenticated, address, share);
        } catch (const Poco::Exception& e) {
            logger.information("control-api client dropped: " + e.displayText());
        } catch (const std::exception& e) {
            logger.information(std::string("control-api client dropped: ") + e.what());
        }
        logger.information("control-api client disconnected");
        try {
            socket.shutdown();
        } catch (const Poco::Exception&) {
        }
    }

private:
    enum class Woken { Socket, Other };

    // Answers the upgrade and takes the connection's socket, with any bytes that came
    // right behind the request.
    StreamSocket _upgrade(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                          std::string& early) {
        std::string key;
        try {
            key = upgradeKey(request);
        } catch (const Poco::Net::WebSocketException& e) {
            response.set("Sec-WebSocket-Version", WebSocket::WEBSOCKET_VERSION);
            answerPlain(response, HTTPResponse::HTTP_BAD_REQUEST, e.message() + "\n");
            throw;
        }
        // Detaching the socket needs the concrete request type; any other request object cannot
        // hand over its connection.
        auto* requestImpl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
        if (!requestImpl) throw Poco::IllegalStateException("request without its own connection");
        response.setStatusAndReason(HTTPResponse::HTTP_SWITCHING_PROTOCOLS);
        response.set("Upgrade", "websocket");
        response.set("Connection", "Upgrade");
        response.set("Sec-WebSocket-Accept", WsFrameCodec::acceptKey(key));
        response.setContentLength(HTTPResponse::UNKNOWN_CONTENT_LENGTH);
        response.send().flush();
        // Bytes the HTTP session had already read past the request head, such as a first frame
        // sent right behind the handshake, are taken here. They are fed to the reader before
        // anything is read from the socket.
        Poco::Buffer<char> buffered(0);
        requestImpl->session().drainBuffer(buffered);
        early.assign(buffered.begin(), buffered.size());
        return requestImpl->detachSocket();
    }

    // `share`: the connection's place, counted as a token holder's once the session authenticates.
    void _serve(StreamSocket& socket, const std::string& early, ConnectionWake& wake, bool authenticated,
                const std::string& address, const std::shared_ptr<void>& share) {
        socket.setSendTimeout(timespan(kSendTimeout));
        socket.setReceiveTimeout(timespan(kSendTimeout));
        socket.setNoDelay(true);
        Clock& clock = impl.clock;
        // "auth" messages go through the same ControlTokens check as handshake tokens, so this
        // address's guesses are counted across both.
        const auto checkToken = [this, &address](const std::string& given, const std::string& token) {
            return impl.tokens.check(address, given, token);
        };
        // A set's command that settles wakes the connection to send its reply.
        ControlSession session(impl.mixer, authenticated, checkToken, [&wake] { wake.notify(); });
        WsMessageReader reader(kMaxPayload, WsMessageReader::Rules::StrictServer);
        reader.feed(early.data(), early.size());
        const auto activeCount = [this] { return impl.places.active(); };
        const Clock::Micros connectedAt = clock.now();
        Clock::Micros nextPush = connectedAt;
        char buffer[kMaxPayload];

        for (;;) {
            // Every whole frame that has come in, while sets may still wait.
            bool answered = false;
            WsFrame frame;
            // full() is tested before next(), so once the session holds its maximum of waiting
            // sets, further frames stay queued in the reader until a set is answered.
            for (auto status = WsMessageReader::Status::NeedMore;
                 !session.full() && (status = reader.next(frame)) != WsMessageReader::Status::NeedMore;) {
                if (status == WsMessageReader::Status::TooLarge) {
                    _sendClose(socket, kMessageTooBig);
                    throw Poco::Net::WebSocketException(
                        "Frame payload larger than " + std::to_string(kMaxPayload) + " bytes",
                        WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
                }
                if (status == WsMessageReader::Status::Broken) {
                    logger.information("control-api client dropped: a frame against the WebSocket rules (close " +
                                       std::to_string(reader.brokenCode()) + ")");
                    _sendClose(socket, reader.brokenCode());
                    return;
                }
                // Frames with any other opcode are ignored.
                const int op = frame.flags & WsFrameCodec::kOpcodeMask;
                if (op == WsFrameCodec::kPing) {
                    _send(socket, WsFrameCodec::kFin | WsFrameCodec::kPong, frame.payload);
                } else if (op == WsFrameCodec::kClose) {
                    // Answered with the peer's own status code, as the closing handshake asks.
                    _send(socket, WsFrameCodec::kFin | WsFrameCodec::kClose, frame.payload.substr(0, 2));
                    return;
                } else if (op == WsFrameCodec::kText || op == WsFrameCodec::kBinary) {
                    const auto answer = session.handleMessage(frame.payload, impl.tokens.current(), activeCount);
                    // The first time the session authenticates through "auth", the place is
                    // counted as proven, and a DeadlineSocketImpl socket is told as well.
                    if (!authenticated && session.authenticated()) {
                        authenticated = true;
                        impl.places.prove(wake, share);
                        if (auto* placed = dynamic_cast<DeadlineSocketImpl*>(socket.impl())) placed->prove();
                    }
                    if (answer.reply) _send(socket, WsFrameCodec::kFin | WsFrameCodec::kText, *answer.reply);
                    if (answer.close) {
                        logger.information("control-api client dropped: too many wrong tokens");
                        _sendClose(socket, kPolicyViolation);
                        return;
                    }
                    // Marks that something was answered this turn, so a due update can follow at
                    // once instead of waiting for the next push slot.
                    answered = true;
                }
            }

            for (const auto& reply : session.replies()) {
                _send(socket, WsFrameCodec::kFin | WsFrameCodec::kText, reply);
                answered = true;
            }

            // Stopping and yielding are checked every turn, after the replies that were due have
            // gone out.
            if (impl.places.stopping()) {
                _sendClose(socket, kGoingAway);
                return;
            }
            if (impl.places.yielded(wake)) {
                logger.information("control-api client dropped: not authenticated, its place went to a newer connection");
                _sendClose(socket, kPolicyViolation);
                return;
            }
            // Deadlines run on elapsed time, however often the peer sends.
            const Clock::Micros now = clock.now();
            std::optional<Clock::Micros> deadline;
            // The authentication deadline applies only while a token is configured. setToken()
            // wakes every connection, so a token change is seen on the next turn.
            if (!impl.tokens.current().empty() && !session.authenticated()) {
                if (now - connectedAt >= kAuthDeadline) {
                    logger.information("control-api client dropped: not authenticated");
                    _sendClose(socket, kPolicyViolation);
                    return;
                }
                deadline = connectedAt + kAuthDeadline;
            } else if (session.subscribed() && session.waitingSets() == 0) {
                // An update follows the replies of the sets that caused it.
                if (answered || now >= nextPush) {
                    if (auto update = session.push()) _send(socket, WsFrameCodec::kFin | WsFrameCodec::kText, *update);
                    // On a steady grid, so late wake-ups do not add up.
                    nextPush = answered || now - nextPush >= kPushPeriod ? now + kPushPeriod : nextPush + kPushPeriod;
                }
                deadline = nextPush;
            }

            // nextLook() is relative, so it is added to now, and the earlier of the two deadlines
            // wins.
            if (const auto look = session.nextLook())
                deadline = deadline ? std::min(*deadline, now + *look) : now + *look;
            // At the bound of waiting sets nothing more is read until one is answered.
            if (_wait(socket, wake, deadline, !session.full()) == Woken::Socket) {
                const int n = socket.receiveBytes(buffer, sizeof buffer);
                // receiveBytes returns 0 once the peer has closed; the loop also ends on any other
                // non-positive return.
                if (n <= 0) return;  // the peer closed
                reader.feed(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    // Blocks until the socket has something (data, its end, an error), a wake-up, or the deadline.
    Woken _wait(StreamSocket& socket, ConnectionWake& wake, std::optional<Clock::Micros> deadline, bool reading) {
        int timeoutMs = -1;
        if (deadline) {
            const auto left = *deadline - impl.clock.now();
            // The wait is rounded up to whole milliseconds so poll never wakes before the
            // deadline: 1500 µs becomes 2 ms. A deadline already past gives 0, which only checks
            // for readiness.
            timeoutMs = left <= Clock::Micros::zero() ? 0 : static_cast<int>((left.count() + 999) / 1000);
        }
        pollfd fds[2] = {{socket.impl()->sockfd(), static_cast<short>(reading ? POLLIN : 0), 0}, {wake.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0) {
            // An interrupted poll counts as an empty wake; the caller loops and works out the
            // deadline again.
            if (errno == EINTR) return Woken::Other;
            throw Poco::IOException("poll", std::strerror(errno));
        }
        // Draining the wake keeps the next poll from returning at once on the same notification.
        if (fds[1].revents) wake.drain();
        return fds[0].revents ? Woken::Socket : Woken::Other;
    }

    void _send(StreamSocket& socket, int flags, const std::string& payload) {
        const std::string frame = WsFrameCodec::encodeServerFrame(flags, payload);
        std::size_t sent = 0;
        // sendBytes may send only part of the frame, so the loop repeats until the whole frame has
        // gone. A return of 0 or less ends the connection with an exception.
        while (sent < frame.size()) {
            const int n = socket.sendBytes(frame.data() + sent, static_cast<int>(frame.size() - sent));
            if (n <= 0) throw Poco::Net::ConnectionResetException("connection closed while sending");
            sent += static_cast<std::size_t>(n);
        }
    }

    // The server ends the connection: tells the peer why, as far as the peer still listens.
    void _sendClose(StreamSocket& socket, int code) {
        // Send errors are swallowed, since the connection ends anyway.
        try {
            _send(socket, WsFrameCodec::kFin | WsFrameCodec::kClose, closePayload(code));
        } catch (const Poco::Exception&) {
        }
    }

    Impl& impl;
    Poco::Logger& logger;
};

class WsFactory : public HttpHandlerFactory {
public:
    explicit WsFactory(Impl& impl_) : impl(impl_) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new WsClientHandler(impl);
    }
    // With a token set, a handshake that gives one, right or wrong, is checked at once on
    // its thread, where its guesses are counted; one without waits for the "auth" message.
    Standing standing(const Poco::Net::HTTPRequest& head) override {
        if (impl.tokens.current().empty()) return Standing::Open;
        return handshakeToken(head.getURI()).empty() ? Standing::Unproven : Standing::Proven;
    }

private:
    Impl& impl;
};

}  // namespace

WsControlServer::WsControlServer(int port, const std::string& token, MatrixStore* matrix, SettingsStore* settings,
                                 DhdManager* dhd, MapperPresetStore* presets, BackendMapper*,
                                 PresetLoader loadPreset, Clock& clock)
    : impl(std::make_unique<Impl>(VirtualMixer::Services{matrix, settings, dhd, presets, std::move(loadPreset)},
                                  token, clock)),
      currentPort(port) {}

// The retry thread is stopped first so it cannot open a listener during teardown. The server is
// then stopped under the lifecycle lock, and the pool is joined last.
WsControlServer::~WsControlServer() {
    retryWake.stop();
    if (retryThread.joinable()) retryThread.join();
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    _stopLocked();
    // A connection that outlasted the stop's wait still reads this object.
    impl->pool.joinAll();
}

void WsControlServer::start() {
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    _startLocked();
}

void WsControlServer::stop() {
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    // Clearing retrying and the cause makes the retry thread stop trying the stored port.
    retrying = false;
    _setCause({});
    _stopLocked();
}

bool WsControlServer::isRunning() const { return running.load(); }
int WsControlServer::port() const { return currentPort.load(); }

std::string WsControlServer::cause() const {
    std::lock_guard<std::mutex> guard(causeLock);
    return startCause;
}

// Failures other than a port in use or missing permission fall through to the general message with
// Poco's detail.
std::string WsControlServer::listenCause(int port, int code, const std::string& detail) {
    const std::string number = std::to_string(port);
    if (code == EADDRINUSE) return "port " + number + " is in use by another program";
    if (code == EACCES) return "no permission to listen on port " + number;
    return "could not listen on port " + number + ": " + detail;
}

void WsControlServer::setToken(const std::string& token) {
    impl->tokens.set(token);
    // Every connection is woken so its loop reads the new token on its next turn, including the
    // authentication deadline check.
    impl->places.wakeAll();
}

std::string WsControlServer::reconfigure(bool enabled, int port, const std::string& token) {
    std::lock_guard<std::mutex> lock(impl->lifecycle);
    const int effective = enabled ? port : 0;
    // If the port is unchanged and the server is already in the wanted state, running or disabled,
    // only the token is replaced.
    if (effective == currentPort.load() && running.load() == (effective > 0)) {
        setToken(token);
        return {};
    }
    // A disabled control API, or a port below 1, stops the server and records the port as 0.
    if (effective < 1) {
        setToken(token);
        retrying = false;
        _setCause({});
        _stopLocked();
        currentPort = effective;
        impl->logger.information("control API disabled (port 0)");
        return {};
    }
    // The new port is opened before the old one is let go: one that cannot be opened
    // changes nothing, and the controllers on the old port keep their connections.
    Poco::Net::ServerSocket socket;
    if (std::string refusal = _open(effective, socket); !refusal.empty()) {
        impl->logger.warning("control API stays as it was: " + refusal);
        return refusal;
    }
    setToken(token);
    retrying = false;
    // The old listener is stopped only after the new socket is bound.
    _stopLocked();
    currentPort = effective;
    _listen(socket);
    return {};
}

void WsControlServer::_setCause(const std::string& why) {
    std::lock_guard<std::mutex> guard(causeLock);
    startCause = why;
}

std::string WsControlServer::_open(int port, Poco::Net::ServerSocket& socket) {
    try {
        // Ports above 65535 are refused before the cast to UInt16, which would otherwise wrap them
        // (65536 would become 0).
        if (port > 65535) throw Poco::InvalidArgumentException("no such port");
        // No SO_REUSEPORT: a second listener on the port must fail, not share it.
        socket.bind(Poco::Net::SocketAddress("0.0.0.0", static_cast<Poco::UInt16>(port)), true, false);
        socket.listen(kListenBacklog);
        return {};
    } catch (const Poco::Exception& e) {
        // The exception's code is compared with EADDRINUSE and EACCES in listenCause().
        return listenCause(port, e.code(), e.displayText());
    }
}

void WsControlServer::_listen(const Poco::Net::ServerSocket& socket) {
    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(kServerThreads);
    params->setMaxQueued(kQueuedConnections);
    params->setTimeout(timespan(kHandshakeTimeout));
    impl->places.wakeAll(false);
    // Remote hosts share the threads loopback does not keep, one host a part of them.
    impl->server = std::make_unique<HttpListener>(new WsFactory(*impl), impl->pool, socket, params, "qv-ctl-accept",
                                                  impl->clock);
    impl->server->start();
    // running becomes true only after the listener has started.
    running = true;
    _setCause({});
    impl->logger.information("control API (DHD-compatible) listening on ws://0.0.0.0:" +
                             std::to_string(currentPort.load()));
}

void WsControlServer::_startLocked() {
    const int port = currentPort.load();
    retrying = false;
    _setCause({});
    if (port < 1) {
        impl->logger.information("control API disabled (port 0)");
        return;
    }
    // Already running: nothing more to do, and no second listener is opened.
    if (running.load()) return;
    Poco::Net::ServerSocket socket;
    const std::string why = _open(port, socket);
    if (why.empty()) return _listen(socket);
    // The stored port is tried again until it opens, and the cause says why meanwhile.
    _setCause(why);
    retrying = true;
    retryDue = impl->clock.now() + kRetryPeriod;
    // The retry thread is created only once; later failures reuse it through notify().
    if (!retryThread.joinable()) retryThread = std::thread([this] { _retryLoop(); });
    retryWake.notify();
    impl->logger.warning("control API failed to start on port " + std::to_string(port) + ": " + why +
                         " -- trying again every second");
}

void WsControlServer::_retryLoop() {
    Clock::Micros due = Clock::kNoDeadline;
    // Each pass takes the lifecycle lock, so an attempt never overlaps with start, stop or
    // reconfigure.
    while (retryWake.waitUntil(impl->clock, due)) {
        std::lock_guard<std::mutex> lock(impl->lifecycle);
        // retrying is checked again under the lock, because stop() or reconfigure() may have
        // cleared it while this thread waited.
        if (retrying && impl->clock.now() >= retryDue) {
            Poco::Net::ServerSocket socket;
            if (_open(currentPort.load(), socket).empty()) {
                retrying = false;
                _listen(socket);
            } else {
                retryDue = impl->clock.now() + kRetryPeriod;
            }
        }
        // When not retrying there is no deadline, and the thread sleeps until it is notified.
        due = retrying ? retryDue : Clock::kNoDeadline;
    }
}

void WsControlServer::_stopLocked() {
    // exchange() lets only the first caller stop a running server; a later call does nothing.
    if (!running.exchange(false)) return;
    // Open connections end at once; the server then shuts down any still in their handshake.
    impl->places.wakeAll(true);
    try {
        impl->server->stopAll(true);
        impl->server.reset();
    } catch (const Poco::Exception& e) {
        impl->logger.warning("control API stop: " + e.displayText());
    }
    // Waits up to kStopWait for every place to be given back. Handlers still running after that
    // continue on the pool, which the destructor joins.
    const int still = impl->places.waitForNone(impl->clock.now() + kStopWait);
    if (still > 0)
        impl->logger.warning("control API stop: " + std::to_string(still) +
                             " client handler(s) still running after " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStopWait).count()) +
                             "s -- proceeding anyway");
}
