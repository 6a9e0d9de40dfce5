/*
 * Forwards UDP on loopback between a peer and an RTP-MIDI endpoint through four sockets: two front
 * ones that the peer addresses, and two back ones on ephemeral ports that the endpoint answers.
 * One thread polls them along with an eventfd; the destructor signals the eventfd, joins the
 * thread, then closes every descriptor. Peer addresses are learned from each front packet, and
 * endpoint replies go to the latest one. Only data packets from the peer go through fate, numbered
 * in arrival order.
 */
#include "support/LossyUdpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int bindLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("relay bind " + std::to_string(port));
    return fd;
}

void sendTo(int fd, const sockaddr_in& to, const LossyUdpRelay::Bytes& bytes) {
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

LossyUdpRelay::LossyUdpRelay(uint16_t port, uint16_t endpointPort, std::function<Fate(size_t)> fate)
    : endpointPort_(endpointPort), fate_(std::move(fate)) {
    frontControl_ = bindLoopback(port);
    // The front data socket sits on the port right after control, matching the control and control
    // + 1 pair the peer expects.
    frontData_ = bindLoopback(static_cast<uint16_t>(port + 1));
    backControl_ = bindLoopback(0);
    backData_ = bindLoopback(0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

LossyUdpRelay::~LossyUdpRelay() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (int fd : {frontControl_, frontData_, backControl_, backData_, stop_}) ::close(fd);
}

void LossyUdpRelay::fromPeerData(const Bytes& packet) {
    const sockaddr_in to = loopback(static_cast<uint16_t>(endpointPort_ + 1));
    if (packet.empty() || packet[0] != 0x80) return sendTo(backData_, to, packet);  // session packets pass
    // fate receives the count before it is incremented, so the first data packet is number 0. With
    // the fates HoldOnePlace, Pass, Pass, packet 0 is held, packet 1 goes out followed by packet
    // 0, and packet 2 goes out alone. A dropped packet leaves any held one still waiting.
    switch (fate_(dataCount_++)) {
        case Fate::Drop: return;
        case Fate::HoldOnePlace: held_ = packet; return;
        case Fate::Twice: sendTo(backData_, to, packet); break;
        case Fate::Pass: break;
    }
    sendTo(backData_, to, packet);
    if (held_) sendTo(backData_, to, *held_);
    held_.reset();
}

void LossyUdpRelay::run() {
    pollfd fds[5] = {{frontControl_, POLLIN, 0}, {frontData_, POLLIN, 0}, {backControl_, POLLIN, 0},
                     {backData_, POLLIN, 0}, {stop_, POLLIN, 0}};
    Bytes buffer(65536);
    sockaddr_in peerControl{}, peerData{};
    for (;;) {
        if (::poll(fds, 5, -1) < 0) continue;
        // The stop descriptor is checked before the sockets, so shutdown wins over any traffic
        // still pending.
        if (fds[4].revents) return;
        for (int k = 0; k < 4; ++k) {
            if (!fds[k].revents) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = ::recvfrom(fds[k].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            const Bytes packet(buffer.begin(), buffer.begin() + n);
            switch (k) {
                case 0: peerControl = from; sendTo(backControl_, loopback(endpointPort_), packet); break;
                case 1: peerData = from; fromPeerData(packet); break;
                case 2: sendTo(frontControl_, peerControl, packet); break;
                case 3: sendTo(frontData_, peerData, packet); break;
            }
        }
    }
}
