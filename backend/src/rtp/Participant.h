#pragma once

#include "rtp/RtpMidiPacket.h"
#include "rtp/UdpSocket.h"

#include <cstdint>
#include <cstring>

namespace rtpmidi {

enum ParticipantKind : uint8_t { Listener = 0, Initiator = 1 };

enum ParticipantState : uint8_t {
    Free = 0,
    Invited = 1,          // listener: control IN answered, waiting for the data IN
    InvitingControl = 2,  // initiator: control IN sent
    InvitingData = 3,     // initiator: data IN sent
    Connected = 4,
    RetryWait = 5,  // initiator with autoReconnect, waiting to invite again
};

// Which of a participant's two ports a packet goes to or came in on.
enum amPortType : uint8_t { Control = 0, Data = 1 };

// One remote endpoint in a session with this one.
template <class Settings>
struct Participant {
    uint8_t kind = Listener;
    uint8_t state = Free;
    uint32_t ssrc = 0;
    IpAddress ip = 0;
    uint16_t controlPort = 0;
    uint16_t dataPort = 0;
    uint32_t token = 0;
    uint16_t sendSeq = 0;
    uint16_t recvSeq = 0;
    uint64_t lastHeardMs = 0;  // any packet from the peer proves it alive
    uint64_t lastSyncSentMs = 0;
    uint64_t lastFeedbackMs = 0;
    uint8_t attempts = 0;
    uint64_t lastInviteMs = 0;
    bool autoReconnect = false;
    uint64_t retryAtMs = 0;
    char name[Settings::MaxSessionNameLength + 1] = {};
    // Running status and system-exclusive reassembly between packets.
    RtpMidiPacket::StreamState stream;

    bool inUse() const { return state != Free; }

    void clear() {
        kind = Listener;
        state = Free;
        ssrc = 0;
        ip = 0;
        controlPort = dataPort = 0;
        token = 0;
        sendSeq = recvSeq = 0;
        lastHeardMs = lastSyncSentMs = lastFeedbackMs = 0;
        attempts = 0;
        lastInviteMs = 0;
        autoReconnect = false;
        retryAtMs = 0;
        std::memset(name, 0, sizeof name);
        stream.reset();
    }

    void setName(const char* text, size_t length) {
        size_t n = length < Settings::MaxSessionNameLength ? length : Settings::MaxSessionNameLength;
        std::memset(name, 0, sizeof name);
        if (text && n) std::memcpy(name, text, n);
    }
};

}  // namespace rtpmidi
