/*
 * Implements a Poco stream socket whose reads and sends are bounded by Clock deadlines and cut
 * short by the server's stop. Reads first hand out bytes taken before the connection had a thread.
 * After that they peek the socket, let RequestFraming decide how much belongs to the current
 * request, and consume only that much. Sends use non-blocking send and restart their window on
 * each bit of progress. ready() does the waiting for both: it polls the socket together with the
 * load's stop descriptor until a stop deadline exists.
 */
#include "core/DeadlineSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

DeadlineSocketImpl::DeadlineSocketImpl(poco_socket_t fd, std::shared_ptr<HttpServerLoad> load_,
                                       std::shared_ptr<void> ticket_, Clock& clock_)
    : Poco::Net::StreamSocketImpl(fd), load(std::move(load_)), ticket(std::move(ticket_)), clock(clock_) {}

bool DeadlineSocketImpl::ready(short events, Clock::Micros deadline) {
    pollfd fds[2] = {{sockfd(), events, 0}, {load->stopFd(), POLLIN, 0}};
    std::size_t count = 2;
    for (;;) {
        // Once a stop deadline exists, the wait is capped by it and the stop descriptor is no
        // longer polled. Before that, the descriptor becoming readable only ends the poll, so this
        // check runs again.
        if (load->stopDeadline() != Clock::kNoDeadline) {
            deadline = std::min(deadline, load->stopDeadline());
            count = 1;
        }
        fds[0].revents = 0;
        const int n = clock.pollUntil(fds, count, deadline);
        // Returning true lets the caller's own recv or send meet the error and report it.
        if (n < 0 && errno != EINTR) return true;  // the call itself reports the failure
        if (n > 0 && fds[0].revents) return true;
        // If poll returned 0 before the deadline, or woke only for the stop descriptor, the loop
        // polls again.
        if (n == 0 && clock.now() >= deadline) return false;
    }
}

int DeadlineSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    if (hasPreread() && length > 0 && !(flags & MSG_PEEK)) {
        const std::size_t n = std::min(early.size() - earlyAt, static_cast<std::size_t>(length));
        std::memcpy(buffer, early.data() + earlyAt, n);
        earlyAt += n;
        return static_cast<int>(n);
    }
    // The read bypasses framing when it peeks or when a whole request upgrades the connection, so
    // the raw stream continues.
    const bool framed = !(flags & MSG_PEEK) && !(framing.state() == RequestFraming::State::Whole && framing.upgrades());
    if (framed && framing.state() == RequestFraming::State::Malformed) throw MalformedRequest(framing.status());
    // The request has ended: what follows is the next one's.
    if (framed && framing.state() == RequestFraming::State::Whole) return 0;
    const Clock::Micros deadline = until.load();
    if (!framed && deadline == Clock::kNoDeadline)
        return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    // What has come is taken at once; only an empty socket is waited for.
    for (;;) {
        // When framing applies, the bytes are only peeked, so anything past the request stays in
        // the socket.
        const ssize_t n = ::recv(sockfd(), buffer, static_cast<std::size_t>(length),
                                 flags | MSG_DONTWAIT | (framed ? MSG_PEEK : 0));
        if (n > 0 && framed) {
            // Example: a peek returns 300 bytes and the request ends at byte 120; take gives 120,
            // exactly 120 are consumed, and 180 remain for the next request.
            const std::size_t taken = framing.take(std::string_view(static_cast<const char*>(buffer), n));
            if (framing.state() == RequestFraming::State::Malformed) throw MalformedRequest(framing.status());
            // Only what belongs to the request leaves the socket.
            if (::recv(sockfd(), buffer, taken, MSG_DONTWAIT) != static_cast<ssize_t>(taken)) error(errno);
            return static_cast<int>(taken);
        }
        // A return of 0 means the peer closed the connection, and it is passed up as 0.
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) error(errno);
        if (!ready(POLLIN, deadline)) throw Poco::TimeoutException("request not received in time");
    }
}

bool DeadlineSocketImpl::finishRequest(std::size_t limit) {
    char scrap[8192];
    std::size_t dropped = 0;
    try {
        while (framing.state() == RequestFraming::State::NeedMore || hasPreread()) {
            if (dropped >= limit) return false;
            // Reads go through receiveBytes, so framing counts what is dropped. Example: with a
            // limit of 10000, the reads ask for 8192 and then at most 1808.
            const int n = receiveBytes(scrap, static_cast<int>(std::min(sizeof scrap, limit - dropped)));
            if (n <= 0) return false;
            dropped += static_cast<std::size_t>(n);
        }
    } catch (const Poco::Exception&) {
        return false;
    }
    return framing.state() == RequestFraming::State::Whole;
}

int DeadlineSocketImpl::release() {
    const int fd = sockfd();
    reset();
    // Its place is free before the connection is anywhere else.
    ticket.reset();
    return fd;
}

bool DeadlineSocketImpl::poll(const Poco::Timespan& timeout, int mode) {
    // Pre-read bytes count as readable, so no wait is made for bytes already held.
    if (hasPreread() && (mode & SELECT_READ)) return true;
    return Poco::Net::StreamSocketImpl::poll(timeout, mode);
}

int DeadlineSocketImpl::available() {
    return static_cast<int>(early.size() - earlyAt) + Poco::Net::StreamSocketImpl::available();
}

int DeadlineSocketImpl::sendBytes(const void* buffer, int length, int flags) {
    // A send clears the read deadline, so later reads on the connection are no longer bound by the
    // request's.
    disarm();
    // After one failed send, every later send on the socket throws at once.
    if (failed.load()) throw Poco::Net::ConnectionAbortedException("answer already cut off");
    // Each send (a stream's next event, a WebSocket frame) has a whole window of its
    // own, and any progress of the peer's reading starts it afresh.
    const Clock::Micros window = sendWindow.load();
    Clock::Micros deadline = clock.now() + window;
    const char* at = static_cast<const char*>(buffer);
    int sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(sockfd(), at + sent, static_cast<std::size_t>(length - sent),
                                 flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<int>(n);
            // Example: with a 10 s window, each partial send gives the rest of the answer a fresh
            // 10 s.
            if (n > 0 && sent < length) deadline = clock.now() + window;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            failed.store(true);
            error(errno);
        }
        if (!ready(POLLOUT, deadline)) {
            failed.store(true);
            throw Poco::TimeoutException("answer not taken in time");
        }
    }
    return sent;
}

void DeadlineSocketImpl::setSendTimeout(const Poco::Timespan& timeout) {
    Poco::Net::StreamSocketImpl::setSendTimeout(timeout);
    sendWindow.store(Clock::Micros(timeout.totalMicroseconds()));
}

namespace {

// Either cast yields null when the request or its socket is of another type, and the caller then
// reports kNoDeadline.
const DeadlineSocketImpl* deadlineSocket(Poco::Net::HTTPServerRequest& request) {
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    return impl ? dynamic_cast<const DeadlineSocketImpl*>(impl->session().socket().impl()) : nullptr;
}

}  // namespace

Clock::Micros requestArrival(Poco::Net::HTTPServerRequest& request) {
    const DeadlineSocketImpl* deadlines = deadlineSocket(request);
    return deadlines ? deadlines->requestArrival() : Clock::kNoDeadline;
}
