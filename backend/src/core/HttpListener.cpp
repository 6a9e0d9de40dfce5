#include "core/HttpListener.h"

#include "core/HttpConnection.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/ThreadPool.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

Poco::Net::IPAddress peerAddress(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        return Poco::Net::IPAddress(&v4.sin_addr, sizeof v4.sin_addr);
    }
    if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        return Poco::Net::IPAddress(&v6.sin6_addr, sizeof v6.sin6_addr);
    }
    throw Poco::InvalidArgumentException("address family");
}

}  // namespace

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

struct HttpListener::Arrival {
    int fd;
    Poco::Net::IPAddress address;
    std::string head;
    Clock::Micros deadline;
    // Its head is whole and it waits for a place; `fresh` since this round.
    bool ready = false;
    bool fresh = false;
    bool unproven = false;
};

bool HttpListener::readHead(Arrival& arrival, bool& whole) {
    whole = false;
    char buffer[8192];
    for (;;) {
        // Only the head is taken: what follows it is the connection's to read.
        const std::size_t room = std::min(sizeof buffer, kMaxHead - arrival.head.size());
        const ssize_t n = ::recv(arrival.fd, buffer, room, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        const std::size_t had = arrival.head.size();
        arrival.head.append(buffer, static_cast<std::size_t>(n));
        const std::size_t end = arrival.head.find("\r\n\r\n", had < 3 ? 0 : had - 3);
        if (end != std::string::npos) arrival.head.resize(end + 4);
        const std::size_t take = arrival.head.size() - had;
        if (::recv(arrival.fd, buffer, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) return false;
        if (end != std::string::npos || arrival.head.size() >= kMaxHead) {
            whole = true;
            return false;
        }
        if (static_cast<std::size_t>(n) < room) return true;
    }
}

bool HttpListener::dispatch(Arrival& arrival) {
    std::shared_ptr<void> ticket = load->admit(arrival.address, arrival.unproven);
    if (!ticket) return false;
    try {
        auto* impl = new DeadlineSocketImpl(arrival.fd, load, std::move(ticket), clock);
        Poco::Net::StreamSocket connection(impl);
        impl->preread(std::move(arrival.head));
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

bool HttpListener::unprovenHead(const std::string& head) {
    Poco::Net::HTTPRequest request;
    try {
        std::istringstream in(head);
        request.read(in);
    } catch (const Poco::Exception&) {
        // Read as one that shows nothing; the connection answers it.
    }
    return factory->standing(request) == HttpHandlerFactory::Standing::Unproven;
}

void HttpListener::placeWaiting(std::vector<Arrival>& arrivals, Clock::Micros now, bool all) {
    // Each address's first waiting connection before any address's second, and so on,
    // the earlier first within each round.
    std::map<Poco::Net::IPAddress, int> seen;
    std::vector<std::pair<int, std::size_t>> order;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        Arrival& a = arrivals[i];
        if (a.ready && (all || a.fresh)) order.emplace_back(seen[a.address]++, i);
        a.fresh = false;
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [round, i] : order) {
        Arrival& a = arrivals[i];
        if (dispatch(a)) {
            a.fd = -1;
        } else if (now >= a.deadline) {
            ::close(a.fd);
            a.fd = -1;
        }
    }
    std::erase_if(arrivals, [](const Arrival& a) { return a.fd < 0; });
}

void HttpListener::run() {
    ::pthread_setname_np(::pthread_self(), threadName.c_str());
    const int listening = socket.impl()->sockfd();
    const Clock::Micros headTimeout(params->getTimeout().totalMicroseconds());
    // One report per run of failures; an accepted connection ends the run.
    bool failing = false;
    std::vector<pollfd> fds;
    std::vector<Arrival> arrivals;
    const auto closeAll = [&arrivals] {
        for (const Arrival& a : arrivals) ::close(a.fd);
    };
    for (;;) {
        fds.assign(1, pollfd{listening, POLLIN, 0});
        bool placesAwaited = false;
        Clock::Micros next = Clock::kNoDeadline;
        for (const Arrival& a : arrivals) placesAwaited = placesAwaited || a.ready;
        // A negative descriptor is not polled.
        fds.push_back(pollfd{placesAwaited ? load->freedFd() : -1, POLLIN, 0});
        for (const Arrival& a : arrivals) {
            // One that waits for a place is not read: what follows its head is the connection's.
            fds.push_back(pollfd{a.ready ? -1 : a.fd, POLLIN, 0});
            next = std::min(next, a.deadline);
        }
        if (!wakeup.waitUntil(clock, fds, next)) {
            closeAll();
            return;
        }
        const Clock::Micros now = clock.now();
        // Cleared before the places are asked for, so a place given back meanwhile wakes it again.
        const bool freed = fds[1].revents != 0;
        if (freed) load->clearFreed();
        bool newlyWhole = false;
        std::vector<Arrival> waiting;
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            Arrival& a = arrivals[i];
            bool whole = false;
            const bool more = a.ready || fds[i + 2].revents == 0 || readHead(a, whole);
            if (whole) {
                a.ready = true;
                a.fresh = true;
                a.unproven = unprovenHead(a.head);
                newlyWhole = true;
                waiting.push_back(std::move(a));
            } else if (a.ready || (more && now < a.deadline)) {
                waiting.push_back(std::move(a));
            } else {
                // Gone, or its head did not come in time.
                ::close(a.fd);
            }
        }
        arrivals.swap(waiting);
        // Without a place given back, those that waited already would be refused again.
        const bool all = freed || (placesAwaited && now >= next);
        if (all || newlyWhole) placeWaiting(arrivals, now, all);
        const short ready = fds[0].revents;
        // A poll cut short by a signal, or an arrival's.
        if (ready == 0) continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = (ready & POLLIN)
                           ? ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC)
                           : -1;
        const int error = errno;
        if (fd < 0) {
            // Gone before it was taken, or a signal: nothing to rest from.
            if ((ready & POLLIN) && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED))
                continue;
            if (!failing)
                logger.error(threadName + ": cannot accept connections: " +
                             ((ready & POLLIN) ? std::strerror(error) : "the listening socket failed"));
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
        Poco::Net::IPAddress address("127.0.0.1");
        try {
            address = peerAddress(peer);
        } catch (const Poco::Exception&) {
            // An address family we cannot read is counted as nobody's.
        }
        if (address.isLoopback()) {
            Arrival own{fd, address, {}, Clock::kNoDeadline};
            dispatch(own);
            continue;
        }
        if (arrivals.size() >= kMaxArrivals) {
            // The address with most heads under way gives up its oldest, unless it is this one.
            std::map<Poco::Net::IPAddress, int> counts;
            for (const Arrival& a : arrivals) ++counts[a.address];
            const auto most = std::max_element(counts.begin(), counts.end(),
                                               [](const auto& x, const auto& y) { return x.second < y.second; });
            if (most->second <= counts[address] + 1) {
                ::close(fd);
                continue;
            }
            const auto oldest = std::find_if(arrivals.begin(), arrivals.end(),
                                             [&](const Arrival& a) { return a.address == most->first; });
            ::close(oldest->fd);
            arrivals.erase(oldest);
        }
        arrivals.push_back(Arrival{fd, address, {}, now + headTimeout});
    }
}
