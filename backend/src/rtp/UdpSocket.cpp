/*
 * Wraps one nonblocking IPv4 UDP socket. begin binds it to a port, reading the bound port back so
 * that port 0 yields the one the system picked. receive reads one datagram into a reused buffer
 * and records its sender and the system's drop count. send writes one datagram whole. close frees
 * the descriptor and buffer; begin calls it first, so calling begin again rebinds.
 */
#include "rtp/UdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace rtpmidi {

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::begin(uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // No SO_REUSEADDR: a second endpoint on a port in use must fail to bind.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
    // SO_RCVBUFFORCE can exceed the system's limit but needs privilege; when it fails, SO_RCVBUF
    // asks the same, capped by the kernel.
    int queue = kReceiveQueueBytes;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    // Each receive then tells how many datagrams the system had to drop.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    dropped_ = 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port_ = ntohs(addr.sin_port);
    return true;
}

void UdpSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    port_ = 0;
    receiveBuffer_.clear();
    // Frees the closed socket's buffer; receive sizes it again on its next call.
    receiveBuffer_.shrink_to_fit();
    receiveSize_ = 0;
}

long UdpSocket::receive() {
    if (fd_ < 0) return -1;
    receiveBuffer_.resize(kReceiveBytes);
    sockaddr_in from{};
    iovec io{receiveBuffer_.data(), receiveBuffer_.size()};
    // Room for exactly one control message carrying the uint32_t drop counter.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    // Nothing waiting also ends here, since the socket is nonblocking; the size is cleared so no
    // earlier datagram is read as new.
    if (n < 0) {
        receiveSize_ = 0;
        return -1;
    }
    // A datagram without the counter leaves dropped_ at its last value.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) std::memcpy(&dropped_, CMSG_DATA(c), sizeof dropped_);
    receiveSize_ = static_cast<size_t>(n);
    remoteIp_ = from.sin_addr.s_addr;
    remotePort_ = ntohs(from.sin_port);
    return static_cast<long>(n);
}

bool UdpSocket::send(IpAddress ip, uint16_t port, const uint8_t* data, size_t size) {
    sendBuffer_.assign(data, data + size);
    // Empty data sends nothing and returns false; a partial write also counts as failure.
    if (fd_ < 0 || sendBuffer_.empty()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    return ::sendto(fd_, sendBuffer_.data(), sendBuffer_.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sendBuffer_.size());
}

}  // namespace rtpmidi
