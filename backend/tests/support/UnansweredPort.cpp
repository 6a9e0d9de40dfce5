/*
 * Makes a loopback TCP listener with a backlog of zero and fills its queue with one connection
 * that is never accepted. It then checks with a non-blocking probe that a further connect gets no
 * answer within 300 ms, and throws otherwise. The port stays unanswered until the destructor
 * closes both sockets.
 */
#include "support/UnansweredPort.h"
#include "support/LoopbackAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace {

sockaddr_in loopback(int port) { return loopbackAddress(port); }

}  // namespace

UnansweredPort::UnansweredPort() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    // Binding to port 0 and reading the address back with getsockname yields the port the kernel
    // chose.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0)
        throw std::runtime_error("UnansweredPort: cannot listen");
    port = ntohs(a.sin_port);
    // The one connection the queue holds; it is never accepted.
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    if (filler < 0 || ::connect(filler, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        throw std::runtime_error("UnansweredPort: cannot fill the queue");
    // Proof that it holds: a further connect is still waiting after a while.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{probe, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 300);
    ::close(probe);
    // poll returns 0 on timeout, which is the wanted case; 1 means the probe connected or failed,
    // -1 an error, and both throw.
    if (ready != 0) throw std::runtime_error("UnansweredPort: the kernel answered a connect beyond the queue");
}

UnansweredPort::~UnansweredPort() {
    if (filler >= 0) ::close(filler);
    if (listener >= 0) ::close(listener);
}
