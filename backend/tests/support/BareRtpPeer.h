#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// An RTP-MIDI peer written from RFC 6295 and the session protocol alone, on
// plain sockets and none of the service's code: it invites an endpoint on
// loopback, sends command lists and system exclusive messages in segments,
// reports what it received (RS) and keeps every data packet it is sent, with the
// messages it reads from them. It answers no clock sync; a test is short.
class BareRtpPeer {
public:
    using Bytes = std::vector<uint8_t>;

    // Binds control port `port` and data port `port + 1` on 127.0.0.1.
    BareRtpPeer(const std::string& name, uint16_t port);
    ~BareRtpPeer();
    BareRtpPeer(const BareRtpPeer&) = delete;
    BareRtpPeer& operator=(const BareRtpPeer&) = delete;

    // Invites the endpoint at that control port, both phases; true once in.
    bool join(uint16_t endpointPort, std::chrono::milliseconds deadline);
    // One data packet whose command list is these bytes (no journal).
    void sendList(const Bytes& list);
    // A whole message F0 .. F7, cut into segments of at most `segment` data bytes.
    void sendSysEx(const Bytes& message, size_t segment);
    // Receiver feedback: every packet up to the last one received arrived.
    void confirmReceived();

    // Reads what has come in; true as soon as the condition holds.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline);

    // Every data packet received, whole, in arrival order.
    std::vector<Bytes> packets;
    // Every message read from them, a system exclusive message whole (F0 .. F7).
    std::vector<Bytes> messages;

private:
    void pump(int waitMs);
    void onData(const Bytes& datagram);
    void readList(const uint8_t* list, size_t size, bool deltaFirst);
    void sendTo(int fd, uint16_t port, const Bytes& bytes);

    std::string name_;
    int control_ = -1;
    int data_ = -1;
    uint16_t endpointPort_ = 0;
    uint32_t ssrc_ = 0;
    uint32_t endpointSsrc_ = 0;
    uint32_t token_ = 0x1234ABCD;
    int phase_ = 0;  // 0 none, 1 control accepted, 2 data accepted
    uint16_t sendSeq_ = 0;
    uint16_t lastReceived_ = 0;
    Bytes sysex_;  // a segmented message on its way in
    bool inSysEx_ = false;
};
