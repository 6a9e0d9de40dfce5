#include "rtp/UdpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rtpmidi {

UdpSocket::~UdpSocket() { close(); }

bool UdpSocket::begin(uint16_t port) {
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // No SO_REUSEADDR: a second endpoint on a port in use must fail to bind.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL, 0) | O_NONBLOCK);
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
    receiveBuffer_.shrink_to_fit();
    receiveSize_ = 0;
}

long UdpSocket::receive() {
    if (fd_ < 0) return -1;
    receiveBuffer_.resize(kReceiveBytes);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, receiveBuffer_.data(), receiveBuffer_.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
        receiveSize_ = 0;
        return -1;
    }
    receiveSize_ = static_cast<size_t>(n);
    remoteIp_ = from.sin_addr.s_addr;
    remotePort_ = ntohs(from.sin_port);
    return static_cast<long>(n);
}

bool UdpSocket::send(IpAddress ip, uint16_t port, const uint8_t* data, size_t size) {
    sendBuffer_.assign(data, data + size);
    if (fd_ < 0 || sendBuffer_.empty()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip;
    to.sin_port = htons(port);
    return ::sendto(fd_, sendBuffer_.data(), sendBuffer_.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sendBuffer_.size());
}

}  // namespace rtpmidi
