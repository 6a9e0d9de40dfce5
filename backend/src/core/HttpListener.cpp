#include "core/HttpListener.h"

#include "core/AddressKey.h"
#include "core/HttpConnection.h"
#include "core/WaitingRoom.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/ThreadPool.h>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

HttpListener::HttpListener(HttpHandlerFactory::Ptr factory_, Poco::ThreadPool& pool_,
                           const Poco::Net::ServerSocket& socket_, Poco::Net::HTTPServerParams::Ptr params_,
                           std::string threadName_, Clock& clock_)
    : factory(std::move(factory_)),
      pool(pool_),
      socket(socket_),
      params(std::move(params_)),
      threadName(std::move(threadName_)),
      clock(clock_),
      logger(Poco::Logger::get("HttpListener")),
      load(std::make_shared<HttpServerLoad>(params->getMaxThreads() > 0
                                                ? std::min(params->getMaxThreads(), pool_.capacity())
                                                : pool_.capacity())) {
    // A connection that went away between poll and accept must not block the thread in accept.
    socket.setBlocking(false);
}

HttpListener::~HttpListener() { stop(); }

void HttpListener::start() {
    std::lock_guard<std::mutex> lock(lifecycle);
    if (acceptor.joinable()) return;
    dispatcher = new Poco::Net::TCPServerDispatcher(new HttpConnectionFactory(params, factory, load, clock), pool,
                                                    params);
    wakeup.reset();
    load->restart();
    acceptor = std::thread([this] { run(); });
}

void HttpListener::stop() {
    std::lock_guard<std::mutex> lock(lifecycle);
    if (!acceptor.joinable()) return;
    wakeup.stop();
    acceptor.join();
    dispatcher->stop();
    // The dispatcher wakes only threads already waiting for work: one the pool was
    // still starting would wait out its whole idle time, and a pool torn down
    // meanwhile gives up on it. Wake again until all that serve nothing have left.
    for (int round = 0; round < kStopWakeRounds && dispatcher->currentThreads() > dispatcher->currentConnections();
         ++round) {
        clock.sleepFor(std::chrono::milliseconds(2));
        dispatcher->stop();
    }
    load->clearQueue();
    // Connections still running hold their own references.
    dispatcher->release();
    dispatcher = nullptr;
}

void HttpListener::stopAll(bool abortCurrent) {
    stop();
    load->stop(clock.now() + HttpConnection::kStopGrace);
    factory->endConnections(abortCurrent);
}

bool HttpListener::pause() {
    std::vector<pollfd> none;
    return wakeup.waitUntil(clock, none, clock.now() + kRetryPause);
}

struct HttpListener::Pending {
    // What came of its first request: its head, then any body read with it.
    std::string early;
    std::size_t bodyLeft = 0;
    // When it reached this machine.
    Clock::Micros arrived{};
};

bool HttpListener::readHead(int fd, std::string& head, bool& whole) {
    whole = false;
    char buffer[8192];
    for (;;) {
        // Only the head is taken: what follows it is the connection's to read.
        const std::size_t room = std::min(sizeof buffer, kMaxHead - head.size());
        const ssize_t n = ::recv(fd, buffer, room, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        const std::size_t had = head.size();
        head.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = head.find("\r\n\r\n", had < 3 ? 0 : had - 3);
        if (end != std::string::npos) head.resize(end + 4);
        const std::size_t take = head.size() - had;
        if (::recv(fd, buffer, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) return false;
        if (end != std::string::npos || head.size() >= kMaxHead) {
            whole = true;
            return false;
        }
        if (static_cast<std::size_t>(n) < room) return true;
    }
}

namespace {

// Takes what has come of a body of `left` bytes; false once it cannot come.
bool readBody(int fd, std::string& into, std::size_t& left) {
    char buffer[8192];
    while (left > 0) {
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, left), MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        into.append(buffer, static_cast<std::size_t>(n));
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// How long ago what `fd` last brought (its handshake, or its request's latest bytes) reached
// this machine: a connection that waited to be accepted, while the service was slow, came
// that much earlier.
Clock::Micros waitedToBeAccepted(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

// Connections the waiting room may hold: a quarter of the descriptors this process
// may open, so that two doors' crowds leave room for everything else.
std::size_t waitingRoomSize() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return HttpListener::kMaxWaiting;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 4), 16, HttpListener::kMaxWaiting);
}

}  // namespace

bool HttpListener::dispatch(int fd, const Poco::Net::IPAddress& address, bool unproven, std::string& early,
                            Clock::Micros deadline, Clock::Micros arrived) {
    std::shared_ptr<void> ticket = load->admit(address, unproven);
    if (!ticket) return false;
    try {
        auto* impl = new DeadlineSocketImpl(fd, load, std::move(ticket), clock);
        Poco::Net::StreamSocket connection(impl);
        impl->preread(std::move(early), deadline, arrived);
        const int refused = dispatcher->refusedConnections();
        impl->countedWaiting = load->queued();
        dispatcher->enqueue(connection);
        if (dispatcher->refusedConnections() != refused && impl->countedWaiting) load->started();
    } catch (const Poco::Exception& e) {
        logger.error(threadName + ": connection dropped: " + e.displayText());
    } catch (const std::exception& e) {
        logger.error(threadName + ": connection dropped: " + e.what());
    }
    return true;
}

std::pair<bool, std::size_t> HttpListener::firstRequest(const std::string& head) {
    Poco::Net::HTTPRequest request;
    try {
        std::istringstream in(head);
        request.read(in);
    } catch (const Poco::Exception&) {
        // Read as one that shows nothing; the connection answers it.
    }
    const bool unproven = factory->standing(request) == HttpHandlerFactory::Standing::Unproven;
    std::size_t body = 0;
    try {
        // A body asked for with "100 Continue" does not come before the answer, nor does a
        // length the connection refuses; a chunked one is left to the request's own time.
        if (unproven && !request.getExpectContinue() && request.has("Content-Length") &&
            plainContentLength(request.get("Content-Length"))) {
            const auto length = static_cast<std::uint64_t>(request.getContentLength64());
            // A longer one is read here as far as the room keeps, under the same time: one
            // whose first part does not come in time takes no thread.
            body = static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxEarlyBody));
        }
    } catch (const Poco::Exception&) {
        body = 0;
    }
    return {unproven, body};
}

void HttpListener::run() {
    ::pthread_setname_np(::pthread_self(), threadName.c_str());
    const int listening = socket.impl()->sockfd();
    const Clock::Micros requestTimeout(params->getTimeout().totalMicroseconds());
    WaitingRoom room({waitingRoomSize(), requestTimeout, kUnprovenBodyTime});
    // Readiness of the connections whose head or body is under way; one that waits for a
    // place is not read, since what follows its request is the connection's.
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        logger.error(threadName + ": cannot wait for connections: " + std::strerror(errno));
        return;
    }
    std::unordered_map<int, Pending> pending;
    const auto unwatch = [epoll](int fd) { ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr); };
    const auto drop = [&](int fd) {
        unwatch(fd);
        ::close(fd);
        pending.erase(fd);
    };
    const auto closeAll = [&] {
        for (const auto& [fd, p] : pending) ::close(fd);
        ::close(epoll);
    };
    // One report per run of failures; an accepted connection ends the run.
    bool failing = false;
    std::vector<pollfd> fds;
    std::vector<epoll_event> events(256);
    for (;;) {
        fds.assign({pollfd{listening, POLLIN, 0},
                    // A negative descriptor is not polled.
                    pollfd{room.anyReady() ? load->freedFd() : -1, POLLIN, 0}, pollfd{epoll, POLLIN, 0}});
        if (!wakeup.waitUntil(clock, fds, room.nextDeadline())) {
            closeAll();
            return;
        }
        const Clock::Micros now = clock.now();
        // Cleared before the places are asked for, so a place given back meanwhile wakes it again.
        const bool freed = fds[1].revents != 0;
        if (freed) load->clearFreed();
        bool newlyReady = false;
        const int ready = fds[2].revents ? ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 0) : 0;
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            const auto it = pending.find(fd);
            if (it == pending.end() || !room.holds(fd)) continue;
            Pending& p = it->second;
            bool more = true;
            if (room.phase(fd) == WaitingRoom::Phase::Head) {
                bool whole = false;
                more = readHead(fd, p.early, whole);
                if (whole) {
                    const auto [unproven, body] = firstRequest(p.early);
                    p.bodyLeft = body;
                    room.headCame(fd, unproven, body > 0, now);
                    more = true;
                }
            }
            if (more && room.phase(fd) == WaitingRoom::Phase::Body) {
                more = readBody(fd, p.early, p.bodyLeft);
                if (more && p.bodyLeft == 0) room.bodyCame(fd);
            }
            if (!more) {
                // Gone before its request came.
                room.remove(fd);
                drop(fd);
            } else if (room.phase(fd) == WaitingRoom::Phase::Ready) {
                unwatch(fd);
                newlyReady = true;
            }
        }
        // Without a place given back, those that waited already would be refused again;
        // at its deadline one that waits has its last try.
        const bool all = freed || (room.anyReady() && now >= room.nextDeadline());
        if (all || newlyReady) {
            room.place(all, now, [&](const WaitingRoom::Seat& seat) {
                const auto it = pending.find(seat.id);
                if (!dispatch(seat.id, *seat.address, seat.unproven, it->second.early, seat.deadline,
                              it->second.arrived))
                    return false;
                pending.erase(it);
                return true;
            });
        }
        // Its request did not come in time, or no place came for it.
        for (const int fd : room.expire(now)) drop(fd);
        const short acceptable = fds[0].revents;
        // A poll cut short by a signal, or a waiting connection's.
        if (acceptable == 0) continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = (acceptable & POLLIN)
                           ? ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC)
                           : -1;
        const int error = errno;
        if (fd < 0) {
            // Gone before it was taken, or a signal: nothing to rest from.
            if ((acceptable & POLLIN) &&
                (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED))
                continue;
            if (!failing)
                logger.error(threadName + ": cannot accept connections: " +
                             ((acceptable & POLLIN) ? std::strerror(error) : "the listening socket failed"));
            failing = true;
            if (!pause()) {
                closeAll();
                return;
            }
            continue;
        }
        failing = false;
        const int on = 1;
        // Answers go out as written, not held back for more.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const Poco::Net::IPAddress address = peerAddress(peer);
        const Clock::Micros arrived = clock.now() - waitedToBeAccepted(fd);
        const WaitingRoom::Arrival arrival = room.arrive(fd, address, now);
        if (arrival.evicted) drop(arrival.evictedId);
        if (arrival.verdict == WaitingRoom::Verdict::Bypass) {
            std::string nothing;
            dispatch(fd, address, false, nothing, Clock::kNoDeadline, arrived);
            continue;
        }
        if (arrival.verdict == WaitingRoom::Verdict::Refuse) {
            ::close(fd);
            continue;
        }
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLRDHUP;
        watch.data.fd = fd;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch) != 0) {
            room.remove(fd);
            ::close(fd);
            continue;
        }
        pending.emplace(fd, Pending{{}, 0, arrived});
    }
}
