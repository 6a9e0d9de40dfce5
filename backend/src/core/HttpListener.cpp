#include "core/HttpListener.h"

#include "core/AddressKey.h"
#include "core/HttpConnection.h"
#include "core/HttpFraming.h"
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
    load->takeBack(true);
    acceptor = std::thread([this] { run(); });
}

void HttpListener::stop() {
    std::lock_guard<std::mutex> lock(lifecycle);
    if (!acceptor.joinable()) return;
    wakeup.stop();
    acceptor.join();
    // Connections kept alive after their answers now close instead.
    load->takeBack(false);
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
    // What came of its request, as its framing took it.
    std::string early;
    RequestFraming framing;
    // "100 Continue" went out for it.
    bool continued = false;
    // When its request reached this machine.
    Clock::Micros arrived{};
    // Its head shows no right the door asks for.
    bool unproven = false;
    // Kept alive after an answer, until its next request begins; the requests answered on it.
    bool kept = false;
    int requests = 0;
};

HttpListener::Read HttpListener::readRequest(int fd, Pending& p) {
    char buffer[8192];
    for (;;) {
        const RequestFraming& framing = p.framing;
        if (framing.state() != RequestFraming::State::NeedMore) return Read::Done;
        // Of a longer body only the first part is kept here.
        std::size_t room = sizeof buffer;
        if (framing.headWhole()) {
            if (framing.bodyTaken() >= kMaxEarlyBody) return Read::Done;
            room = std::min<std::size_t>(room, kMaxEarlyBody - framing.bodyTaken());
        }
        // Only what belongs to the request is taken: what follows it is the next one's.
        const ssize_t n = ::recv(fd, buffer, room, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return Read::Gone;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Read::More : Read::Gone;
        const std::size_t taken = p.framing.take(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (taken > 0 && ::recv(fd, buffer, taken, MSG_DONTWAIT) != static_cast<ssize_t>(taken)) return Read::Gone;
        p.early.append(buffer, taken);
        if (p.framing.state() != RequestFraming::State::NeedMore) return Read::Done;
        if (static_cast<std::size_t>(n) < room) return Read::More;
    }
}

namespace {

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

bool HttpListener::dispatch(int fd, const Poco::Net::IPAddress& address, bool unproven, Pending& pending,
                            Clock::Micros deadline) {
    std::shared_ptr<void> ticket = load->admit(address, unproven);
    if (!ticket) return false;
    try {
        auto* impl = new DeadlineSocketImpl(fd, load, std::move(ticket), clock);
        Poco::Net::StreamSocket connection(impl);
        impl->preread(std::move(pending.early), pending.framing, pending.continued, deadline, pending.arrived);
        impl->requestsBefore = pending.requests;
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

bool HttpListener::unproven(const std::string& head) {
    Poco::Net::HTTPRequest request;
    try {
        std::istringstream in(head);
        request.read(in);
    } catch (const Poco::Exception&) {
        // Read as one that shows nothing; its connection answers it.
    }
    return factory->standing(request) == HttpHandlerFactory::Standing::Unproven;
}

void HttpListener::run() {
    ::pthread_setname_np(::pthread_self(), threadName.c_str());
    const int listening = socket.impl()->sockfd();
    const Clock::Micros requestTimeout(params->getTimeout().totalMicroseconds());
    const Clock::Micros keepAlive(params->getKeepAliveTimeout().totalMicroseconds());
    WaitingRoom room({waitingRoomSize(), requestTimeout, kUnprovenBodyTime, keepAlive});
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
    // Takes a connection into the room (`kept`: back after an answer); false when it was closed.
    const auto hold = [&](int fd, const Poco::Net::IPAddress& address, Clock::Micros now, bool kept) {
        const WaitingRoom::Arrival arrival = room.arrive(fd, address, now, kept);
        if (arrival.evicted) drop(arrival.evictedId);
        if (arrival.verdict != WaitingRoom::Verdict::Hold) {
            ::close(fd);
            return false;
        }
        epoll_event watch{};
        watch.events = EPOLLIN | EPOLLRDHUP;
        watch.data.fd = fd;
        if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &watch) != 0) {
            room.remove(fd);
            ::close(fd);
            return false;
        }
        pending[fd];
        return true;
    };
    // An address holds no more connections, served or idling here, than its share of the
    // threads: beyond it, its idle ones that came back first give way (`coming`: one more
    // on its way), as a browser opens another when it needs one.
    const auto withinShare = [&](const Poco::Net::IPAddress& address, int coming) {
        const auto share = static_cast<std::size_t>(load->limits().perAddress);
        while (static_cast<std::size_t>(load->servedFrom(address) + coming) + room.keptCount(address) > share) {
            const WaitingRoom::Id idle = room.oldestKept(address);
            if (idle < 0) return;
            room.remove(idle);
            drop(idle);
        }
    };
    // Answers a malformed request and drains what its peer still sends, so that no reset
    // overtakes the answer, for at most HttpConnection::kLinger.
    const auto refuse = [&](int fd, int status, Clock::Micros now) {
        const std::string answer = closingAnswer(status);
        ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        pending[fd] = Pending{};
        room.closing(fd, now + HttpConnection::kLinger);
    };
    // One report per run of failures; an accepted connection ends the run.
    bool failing = false;
    std::vector<pollfd> fds;
    std::vector<epoll_event> events(256);
    for (;;) {
        fds.assign({pollfd{listening, POLLIN, 0},
                    // A negative descriptor is not polled.
                    pollfd{room.anyReady() ? load->freedFd() : -1, POLLIN, 0}, pollfd{epoll, POLLIN, 0},
                    pollfd{load->keptFd(), POLLIN, 0}});
        if (!wakeup.waitUntil(clock, fds, room.nextDeadline())) {
            closeAll();
            return;
        }
        const Clock::Micros now = clock.now();
        // Cleared before the places are asked for, so a place given back meanwhile wakes it again.
        const bool freed = fds[1].revents != 0;
        if (freed) load->clearFreed();
        bool newlyReady = false;
        // Connections kept alive after their answers, back to wait for their next requests.
        if (fds[3].revents) {
            for (const HttpServerLoad::Kept& connection : load->takeKept()) {
                if (!hold(connection.fd, connection.address, now, true)) continue;
                withinShare(connection.address, 0);
                if (!room.holds(connection.fd)) continue;
                Pending& p = pending[connection.fd];
                p.kept = true;
                p.requests = connection.requests;
            }
        }
        const int ready = fds[2].revents ? ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 0) : 0;
        for (int i = 0; i < ready; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            const auto it = pending.find(fd);
            if (it == pending.end() || !room.holds(fd)) continue;
            Pending& p = it->second;
            if (room.phase(fd) == WaitingRoom::Phase::Closing) {
                // Refused: what its peer still sends is dropped until it stops.
                char scrap[8192];
                ssize_t n = 0;
                while ((n = ::recv(fd, scrap, sizeof scrap, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    room.remove(fd);
                    drop(fd);
                }
                continue;
            }
            const std::size_t had = p.early.size();
            const Read read = readRequest(fd, p);
            if (p.kept && p.early.size() > had) {
                // Its next request began: it has its own time from now.
                p.kept = false;
                p.arrived = clock.now();
                room.began(fd, now);
            }
            if (read == Read::Gone) {
                // Gone before its request came.
                room.remove(fd);
                drop(fd);
                continue;
            }
            const RequestFraming& framing = p.framing;
            if (framing.state() == RequestFraming::State::Malformed) {
                refuse(fd, framing.status(), now);
                continue;
            }
            const bool headCame = framing.headWhole() && room.phase(fd) == WaitingRoom::Phase::Head;
            if (headCame) p.unproven = unproven(p.early);
            // One that shows no right brings no more body than the room keeps: the rest would
            // hold a thread while it trickles in.
            if (p.unproven && framing.state() == RequestFraming::State::NeedMore &&
                (framing.contentLength() > kMaxEarlyBody || framing.bodyTaken() >= kMaxEarlyBody)) {
                refuse(fd, 413, now);
                continue;
            }
            const bool bodyDone = framing.state() == RequestFraming::State::Whole ||
                                  (framing.headWhole() && framing.bodyTaken() >= kMaxEarlyBody);
            if (headCame) {
                room.headCame(fd, p.unproven, !bodyDone, now);
                if (!bodyDone && framing.expectsContinue() && !p.continued) {
                    // Its body comes only once asked for; a thread would otherwise wait for it.
                    p.continued = true;
                    if (::send(fd, kContinueAnswer.data(), kContinueAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(kContinueAnswer.size())) {
                        room.remove(fd);
                        drop(fd);
                        continue;
                    }
                }
            } else if (bodyDone && room.phase(fd) == WaitingRoom::Phase::Body) {
                room.bodyCame(fd);
            }
            if (room.phase(fd) == WaitingRoom::Phase::Ready) {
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
                if (!dispatch(seat.id, *seat.address, seat.unproven, it->second, seat.deadline)) return false;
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
        if (address.isLoopback()) {
            // Loopback never waits here: its thread reads its requests.
            Pending direct;
            direct.arrived = arrived;
            dispatch(fd, address, false, direct, Clock::kNoDeadline);
            continue;
        }
        withinShare(address, 1);
        if (hold(fd, address, now, false)) pending[fd].arrived = arrived;
    }
}
