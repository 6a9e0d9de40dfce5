/*
 * Relays each TCP connection accepted on an ephemeral loopback port to a new connection to
 * targetPort, with one reader thread and one writer thread per direction. The reader stamps each
 * chunk it receives with its due time and with whether the link was cut, then queues it in its
 * Pipe. The writer sends chunks in order once they are due and not held. One mutex guards the
 * queues and isCut, and the condition variable wakes writers on new chunks, on restore and on
 * shutdown.
 */
#include "support/DelayLink.h"
#include "support/LoopbackAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

int loopbackSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("DelayLink: no socket");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

sockaddr_in loopback(int port) { return loopbackAddress(port); }

// Readable within 100 ms; false on a timeout.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
}

}  // namespace

DelayLink::DelayLink(int targetPort_, std::chrono::milliseconds oneWay_) : targetPort(targetPort_), oneWay(oneWay_) {
    listenFd = loopbackSocket();
    // Port 0 lets the kernel choose a port; getsockname then reads the one it chose.
    sockaddr_in a = loopback(0);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd, 8) != 0)
        throw std::runtime_error("DelayLink: cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
    listenPort = ntohs(a.sin_port);
    acceptor = std::thread([this] { acceptLoop(); });
}

// stopping is set under the lock so a writer cannot miss the wakeup between its check and its
// wait; readers and the acceptor see it within their 100 ms poll. Sockets close only after every
// thread has been joined, and chunks not yet sent are dropped.
DelayLink::~DelayLink() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    acceptor.join();
    for (auto& pipe : pipes) {
        pipe->reader.join();
        pipe->writer.join();
    }
    for (int fd : sockets) ::close(fd);
    ::close(listenFd);
}

void DelayLink::cut() {
    std::lock_guard<std::mutex> guard(lock);
    isCut = true;
}

void DelayLink::restore() {
    std::lock_guard<std::mutex> guard(lock);
    isCut = false;
    changed.notify_all();
}

std::size_t DelayLink::heldBytes() const {
    std::lock_guard<std::mutex> guard(lock);
    std::size_t n = 0;
    for (const auto& pipe : pipes)
        for (const auto& c : pipe->chunks) n += c.held ? c.bytes.size() : 0;
    return n;
}

void DelayLink::acceptLoop() {
    while (!stopping) {
        if (!readable(listenFd)) continue;
        const int near = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (near < 0) continue;
        const int far = loopbackSocket();
        sockaddr_in a = loopback(targetPort);
        // When the target refuses, both sockets close, so the client sees its connection end.
        if (::connect(far, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(near);
            ::close(far);
            continue;
        }
        std::lock_guard<std::mutex> guard(lock);
        sockets.push_back(near);
        sockets.push_back(far);
        for (auto [from, to] : {std::pair{near, far}, std::pair{far, near}}) {
            // Each Pipe lives behind a unique_ptr, so the reference its threads hold stays valid
            // as pipes grows.
            auto pipe = std::make_unique<Pipe>();
            pipe->from = from;
            pipe->to = to;
            Pipe& p = *pipe;
            pipes.push_back(std::move(pipe));
            p.reader = std::thread([this, &p] { readLoop(p); });
            p.writer = std::thread([this, &p] { writeLoop(p); });
        }
    }
}

void DelayLink::readLoop(Pipe& pipe) {
    char buf[65536];
    while (!stopping) {
        if (!readable(pipe.from)) continue;
        const ssize_t n = ::recv(pipe.from, buf, sizeof buf, 0);
        std::lock_guard<std::mutex> guard(lock);
        // Due time and held are fixed at read time, so bytes read before a cut are still sent on
        // time during it. A zero or failed read queues an end chunk and stops this reader.
        Chunk c{std::chrono::steady_clock::now() + oneWay, isCut, n <= 0, n > 0 ? std::string(buf, n) : ""};
        pipe.chunks.push_back(std::move(c));
        changed.notify_all();
        if (n <= 0) return;
    }
}

void DelayLink::writeLoop(Pipe& pipe) {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        if (stopping) return;
        if (pipe.chunks.empty()) {
            changed.wait(guard);
            continue;
        }
        Chunk& front = pipe.chunks.front();
        // A held front chunk blocks everything behind it, which keeps the byte order.
        if (front.held && isCut) {
            changed.wait(guard);
            continue;
        }
        if (std::chrono::steady_clock::now() < front.due) {
            changed.wait_until(guard, front.due);
            continue;
        }
        Chunk c = std::move(front);
        pipe.chunks.pop_front();
        // The lock is released while sending, so a slow peer stalls only this direction.
        guard.unlock();
        if (c.end) {
            ::shutdown(pipe.to, SHUT_WR);
            return;
        }
        std::size_t sent = 0;
        while (sent < c.bytes.size()) {
            const ssize_t n = ::send(pipe.to, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        guard.lock();
    }
}
