#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtpmidi {

// AppleMIDI session packets: FF FF, two command letters, big-endian fields.
struct ControlPacket {
    enum class Command : uint8_t { Invitation, Accepted, Rejected, EndSession, Synchronization, ReceiverFeedback };

    static constexpr size_t kMaxNameLength = 64;

    Command command = Command::Invitation;
    uint32_t token = 0;  // IN, OK, NO, BY
    uint32_t ssrc = 0;   // every command
    // IN and OK: the bytes after token and SSRC, at most 64, as received.
    std::string name;
    // CK
    uint8_t count = 0;
    std::array<uint64_t, 3> timestamps{};
    // RS
    uint16_t sequence = 0;

    // Empty when the datagram is not a well-formed session packet (too short,
    // no FF FF, version other than 2, unknown command, CK count above 2).
    static std::optional<ControlPacket> parse(const uint8_t* data, size_t size);

    static std::vector<uint8_t> invitation(uint32_t token, uint32_t ssrc, const char* name);
    static std::vector<uint8_t> accepted(uint32_t token, uint32_t ssrc, const char* name);
    static std::vector<uint8_t> rejected(uint32_t token, uint32_t ssrc);
    static std::vector<uint8_t> endSession(uint32_t token, uint32_t ssrc);
    static std::vector<uint8_t> synchronization(uint32_t ssrc, uint8_t count, uint64_t t1, uint64_t t2, uint64_t t3);
    static std::vector<uint8_t> receiverFeedback(uint32_t ssrc, uint16_t sequence);
};

// True when a datagram starts like a session packet rather than RTP data.
bool looksLikeControlPacket(const uint8_t* data, size_t size);

}  // namespace rtpmidi
