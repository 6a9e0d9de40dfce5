#include "core/HttpListener.h"

#include "core/HttpConnection.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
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

void HttpListener::run() {
    ::pthread_setname_np(::pthread_self(), threadName.c_str());
    const int listening = socket.impl()->sockfd();
    // One report per run of failures; an accepted connection ends the run.
    bool failing = false;
    std::vector<pollfd> fds;
    for (;;) {
        fds.assign(1, pollfd{listening, POLLIN, 0});
        if (!wakeup.waitUntil(clock, fds, Clock::kNoDeadline)) return;
        const short ready = fds[0].revents;
        // A poll cut short by a signal.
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
            if (!pause()) return;
            continue;
        }
        failing = false;
        const int on = 1;
        // Answers go out as written, not held back for more.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::shared_ptr<void> ticket;
        try {
            ticket = load->admit(peerAddress(peer));
        } catch (const Poco::Exception&) {
            // An address family we cannot read is counted as nobody's.
            ticket = load->admit(Poco::Net::IPAddress("127.0.0.1"));
        }
        if (!ticket) {
            ::close(fd);
            continue;
        }
        try {
            auto* impl = new DeadlineSocketImpl(fd, load, std::move(ticket), clock);
            Poco::Net::StreamSocket connection(impl);
            const int refused = dispatcher->refusedConnections();
            impl->countedWaiting = load->queued();
            dispatcher->enqueue(connection);
            if (dispatcher->refusedConnections() != refused && impl->countedWaiting) load->started();
        } catch (const Poco::Exception& e) {
            logger.error(threadName + ": connection dropped: " + e.displayText());
        } catch (const std::exception& e) {
            logger.error(threadName + ": connection dropped: " + e.what());
        }
    }
}
