#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtpmidi {

// IPv4 address as a uint32 in network byte order.
using IpAddress = uint32_t;

// Non-blocking IPv4 UDP socket bound to all interfaces.
class UdpSocket {
public:
    static constexpr size_t kReceiveBytes = 16384;
    // What the system may queue for the socket while its owner is busy elsewhere
    // (the system's own default holds a few hundred small datagrams). Without
    // the privilege to go past net.core.rmem_max, that is the limit.
    static constexpr int kReceiveQueueBytes = 1 << 20;

    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool begin(uint16_t port);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    uint16_t boundPort() const { return port_; }
    // The descriptor, for an owner that waits for input with poll(); -1 when closed.
    int fd() const { return fd_; }

    // One datagram into the receive buffer: its size, or -1 on error or when
    // nothing is waiting.
    long receive();
    const uint8_t* data() const { return receiveBuffer_.data(); }
    size_t size() const { return receiveSize_; }
    IpAddress remoteIp() const { return remoteIp_; }
    uint16_t remotePort() const { return remotePort_; }

    // Datagrams the system dropped for a full receive queue since begin(), as the
    // last datagram received told (the first one queued after drops tells of
    // them); it wraps at 2^32.
    uint32_t droppedByKernel() const { return dropped_; }

    // True when the whole datagram was handed to the network.
    bool send(IpAddress ip, uint16_t port, const uint8_t* data, size_t size);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<uint8_t> receiveBuffer_;
    size_t receiveSize_ = 0;
    IpAddress remoteIp_ = 0;
    uint16_t remotePort_ = 0;
    uint32_t dropped_ = 0;
    std::vector<uint8_t> sendBuffer_;
};

}  // namespace rtpmidi
