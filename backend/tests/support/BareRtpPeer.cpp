/*
 * Plays the remote side of an RTP-MIDI session on two loopback UDP sockets. Every receive runs
 * through waitFor, which calls pump to poll both sockets. pump acts on session acceptances by
 * raising phase_, which join waits on and the destructor checks. It hands data packets to onData,
 * which stores each one and has readList split its command list into messages. A system exclusive
 * message cut across packets is carried between calls in sysex_ and inSysEx_.
 */
#include "support/BareRtpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace {

// When the privileged SO_RCVBUFFORCE is refused, the plain SO_RCVBUF request is made instead, and
// the kernel may cap that one.
int bindLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int size = 1 << 21;  // a burst of segments must not overflow the default queue
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("bind " + std::to_string(port));
    }
    return fd;
}

// Writes the low 16 bits, high byte first; put32 writes two of these, so 0x01020304 becomes 01 02
// 03 04.
void put16(BareRtpPeer::Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void put32(BareRtpPeer::Bytes& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Data bytes after a channel status (RFC 6295 leaves them as MIDI has them).
size_t dataLength(uint8_t status) {
    switch (status & 0xF0) {
        case 0xC0:
        case 0xD0: return 1;
        default: return 2;
    }
}

}  // namespace

BareRtpPeer::BareRtpPeer(const std::string& name, uint16_t port) : name_(name), ssrc_(0x5EED0000u | port) {
    control_ = bindLoopback(port);
    data_ = bindLoopback(static_cast<uint16_t>(port + 1));
}

// The goodbye (BY) carries the invitation's token and SSRC and is sent only once both phases were
// accepted.
BareRtpPeer::~BareRtpPeer() {
    if (phase_ == 2) {
        Bytes by{0xFF, 0xFF, 'B', 'Y'};
        put32(by, 2);
        put32(by, token_);
        put32(by, ssrc_);
        sendTo(control_, endpointPort_, by);
    }
    ::close(control_);
    ::close(data_);
}

void BareRtpPeer::sendTo(int fd, uint16_t port, const Bytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The data invitation goes out only after the control one is accepted, and each phase gets the
// full deadline, so a join may take twice `deadline`.
bool BareRtpPeer::join(uint16_t endpointPort, std::chrono::milliseconds deadline) {
    endpointPort_ = endpointPort;
    const auto invite = [&](int fd, uint16_t port) {
        Bytes in{0xFF, 0xFF, 'I', 'N'};
        put32(in, 2);
        put32(in, token_);
        put32(in, ssrc_);
        in.insert(in.end(), name_.begin(), name_.end());
        in.push_back(0);
        sendTo(fd, port, in);
    };
    invite(control_, endpointPort_);
    if (!waitFor([&] { return phase_ >= 1; }, deadline)) return false;
    invite(data_, static_cast<uint16_t>(endpointPort_ + 1));
    return waitFor([&] { return phase_ >= 2; }, deadline);
}

void BareRtpPeer::sendList(const Bytes& list) {
    // The header is RTP version 2 with payload type 0x61, the only kind onData accepts, and a zero
    // timestamp; sequence numbers start at 1.
    Bytes out{0x80, 0x61};
    put16(out, ++sendSeq_);
    put32(out, 0);
    put32(out, ssrc_);
    // Lists of up to 15 bytes fit the low four bits of one byte; longer ones set 0x80 and use 12
    // bits, so 300 bytes give 81 2C. No delta-time flag is set, so the first command has none.
    if (list.size() <= 15) {
        out.push_back(static_cast<uint8_t>(list.size()));
    } else {
        out.push_back(static_cast<uint8_t>(0x80 | list.size() >> 8));
        out.push_back(static_cast<uint8_t>(list.size() & 0xFF));
    }
    out.insert(out.end(), list.begin(), list.end());
    sendTo(data_, static_cast<uint16_t>(endpointPort_ + 1), out);
}

void BareRtpPeer::sendSysEx(const Bytes& message, size_t segment) {
    // Eight data bytes in segments of 3 go out as F0 d0 d1 d2 F0, F7 d3 d4 d5 F0, F7 d6 d7 F7. An
    // empty body still sends F0 F7.
    const size_t body = message.size() - 2;
    for (size_t at = 0; at < body || at == 0; at += segment) {
        const size_t n = std::min(segment, body - at);
        const bool first = at == 0, last = at + n == body;
        Bytes list{static_cast<uint8_t>(first ? 0xF0 : 0xF7)};
        list.insert(list.end(), message.begin() + 1 + static_cast<long>(at), message.begin() + 1 + static_cast<long>(at + n));
        list.push_back(last ? 0xF7 : 0xF0);
        sendList(list);
        if (last) break;
    }
}

void BareRtpPeer::confirmReceived() {
    Bytes rs{0xFF, 0xFF, 'R', 'S'};
    put32(rs, ssrc_);
    put16(rs, lastReceived_);
    put16(rs, 0);
    sendTo(control_, endpointPort_, rs);
}

// The condition is checked again after a non-blocking read and after each wait of at most 20 ms.
bool BareRtpPeer::waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        pump(0);
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pump(static_cast<int>(std::min<long>(left.count(), 20)));
    }
}

void BareRtpPeer::pump(int waitMs) {
    pollfd fds[2] = {{control_, POLLIN, 0}, {data_, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) <= 0) return;
    uint8_t buf[65536];
    for (auto& f : fds) {
        if (!(f.revents & POLLIN)) continue;
        for (;;) {
            ssize_t n = ::recv(f.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            Bytes d(buf, buf + n);
            // Only an acceptance (OK) long enough to hold the endpoint's SSRC, after signature,
            // version and token, is used. Every other session packet, clock sync included, is
            // dropped.
            if (d.size() >= 4 && d[0] == 0xFF && d[1] == 0xFF) {
                if (d[2] == 'O' && d[3] == 'K' && d.size() >= 16) {
                    endpointSsrc_ = get32(&d[12]);
                    phase_ = f.fd == control_ ? std::max(phase_, 1) : 2;
                }
                continue;
            }
            onData(d);
        }
    }
}

void BareRtpPeer::onData(const Bytes& d) {
    // The 13 bytes are the 12-byte RTP header plus the flags byte. The packet is kept before its
    // list is checked, so a truncated one still shows in packets.
    if (d.size() < 13 || (d[0] & 0xC0) != 0x80 || (d[1] & 0x7F) != 0x61) return;
    packets.push_back(d);
    lastReceived_ = static_cast<uint16_t>(d[2] << 8 | d[3]);
    const uint8_t flags = d[12];
    size_t length = flags & 0x0F;
    size_t at = 13;
    // The 0x80 flag widens the length to 12 bits: flags 81 followed by byte 2C give 300.
    if (flags & 0x80) {
        if (d.size() < 14) return;
        length = length << 8 | d[13];
        at = 14;
    }
    if (at + length > d.size()) return;
    readList(d.data() + at, length, (flags & 0x20) != 0);
}

// Delta times are skipped; a segment of a system exclusive message runs from
// F0 or F7 to F0 (more follows) or F7 (the end).
void BareRtpPeer::readList(const uint8_t* list, size_t size, bool deltaFirst) {
    size_t i = 0;
    bool first = true;
    uint8_t running = 0;
    while (i < size) {
        if (!first || deltaFirst)
            for (int k = 0; k < 4 && i < size; ++k)
                if (!(list[i++] & 0x80)) break;
        first = false;
        if (i >= size) break;
        const uint8_t b = list[i];
        // F0 restarts the message. F7 continues it only after a segment ended with F0, and that F7
        // is not stored, so sysex_ holds F0 plus the data so far. A list that ends before the
        // closing byte stops reading and leaves the message partial.
        if (b == 0xF0 || (b == 0xF7 && inSysEx_)) {
            if (b == 0xF0) sysex_.assign(1, 0xF0);
            ++i;
            while (i < size && list[i] < 0x80) sysex_.push_back(list[i++]);
            if (i >= size) return;
            const uint8_t end = list[i++];
            inSysEx_ = end == 0xF0;
            if (end == 0xF7) {
                sysex_.push_back(0xF7);
                messages.push_back(sysex_);
                sysex_.clear();
            }
            continue;
        }
        if (b >= 0xF8) {
            messages.push_back({b});
            ++i;
            continue;
        }
        if (b & 0x80) {
            running = b;
            ++i;
        }
        // A data byte that arrives before any status byte in this list ends reading; running
        // status does not carry across lists.
        if (!running) return;
        const size_t n = dataLength(running);
        if (i + n > size) return;
        Bytes m{running};
        m.insert(m.end(), list + i, list + i + n);
        messages.push_back(m);
        i += n;
    }
}
