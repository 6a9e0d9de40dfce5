/*
 * Builds and parses AppleMIDI session datagrams, each starting with FF FF and two command letters.
 * IN, OK, NO and BY add the version, token and SSRC, and IN and OK also carry a NUL-ended name. CK
 * carries an SSRC, a count and three 64-bit timestamps, while RS carries an SSRC and a sequence.
 * parse picks the layout from the two letters and returns nothing for any datagram that does not
 * match it.
 */
#include "rtp/ControlPacket.h"

#include "core/Utf8Text.h"

#include "rtp/ByteReader.h"

#include <algorithm>
#include <cstring>

namespace rtpmidi {
namespace {

constexpr uint32_t kVersion = 2;

std::vector<uint8_t> header(char c1, char c2) {
    return {0xFF, 0xFF, static_cast<uint8_t>(c1), static_cast<uint8_t>(c2)};
}

// The layout is FF FF c1 c2, then version 2, token and SSRC, for 16 bytes in all.
std::vector<uint8_t> versioned(char c1, char c2, uint32_t token, uint32_t ssrc) {
    auto out = header(c1, c2);
    detail::pushU32be(out, kVersion);
    detail::pushU32be(out, token);
    detail::pushU32be(out, ssrc);
    return out;
}

std::vector<uint8_t> withName(char c1, char c2, uint32_t token, uint32_t ssrc, const char* name) {
    auto out = versioned(c1, c2, token, ssrc);
    if (name) {
        // strnlen caps the copied name at 64 bytes and never reads the name past that bound.
        size_t len = strnlen(name, ControlPacket::kMaxNameLength);
        out.insert(out.end(), name, name + len);
    }
    // The terminator is written even with a null name, so IN and OK always carry at least one name
    // byte.
    out.push_back(0);
    return out;
}

}  // namespace

bool looksLikeControlPacket(const uint8_t* data, size_t size) {
    // Only the two signature bytes are checked, which sorts datagrams cheaply and leaves full
    // checking to parse.
    return data && size >= 2 && data[0] == 0xFF && data[1] == 0xFF;
}

std::optional<ControlPacket> ControlPacket::parse(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    uint16_t signature;
    uint8_t c1, c2;
    if (!in.u16(signature) || signature != 0xFFFF || !in.u8(c1) || !in.u8(c2)) return std::nullopt;

    ControlPacket p;
    if (c1 == 'C' && c2 == 'K') {
        p.command = Command::Synchronization;
        // The SSRC comes first, then the count, then three padding bytes that are skipped.
        if (!in.u32(p.ssrc) || !in.u8(p.count) || !in.skip(3)) return std::nullopt;
        // All three timestamps are required whatever the count says, so a CK shorter than 36 bytes
        // fails.
        for (auto& t : p.timestamps)
            if (!in.u64(t)) return std::nullopt;
        if (p.count > 2) return std::nullopt;
        return p;
    }
    if (c1 == 'R' && c2 == 'S') {
        p.command = Command::ReceiverFeedback;
        // Any bytes after the sequence are not read.
        if (!in.u32(p.ssrc) || !in.u16(p.sequence)) return std::nullopt;
        return p;
    }

    uint32_t version;
    // CK and RS carry no version; every other command must give version 2.
    if (!in.u32(version) || version != kVersion) return std::nullopt;
    if (c1 == 'I' && c2 == 'N') p.command = Command::Invitation;
    else if (c1 == 'O' && c2 == 'K') p.command = Command::Accepted;
    else if (c1 == 'N' && c2 == 'O') p.command = Command::Rejected;
    else if (c1 == 'B' && c2 == 'Y') p.command = Command::EndSession;
    else return std::nullopt;
    if (!in.u32(p.token) || !in.u32(p.ssrc)) return std::nullopt;
    if (p.command == Command::Invitation || p.command == Command::Accepted) {
        // Everything after the SSRC is the name field; strnlen stops at the first NUL, so whatever
        // follows it is ignored.
        const size_t n = in.remaining();
        const uint8_t* name = nullptr;
        in.view(n, name);
        const char* text = reinterpret_cast<const char*>(name);
        // Cut on a character, never inside one: the name is shown and matched as JSON text.
        p.name = utf8Prefix(std::string_view(text, strnlen(text, n)), kMaxNameLength);
    }
    return p;
}

std::vector<uint8_t> ControlPacket::invitation(uint32_t token, uint32_t ssrc, const char* name) {
    return withName('I', 'N', token, ssrc, name);
}

std::vector<uint8_t> ControlPacket::accepted(uint32_t token, uint32_t ssrc, const char* name) {
    return withName('O', 'K', token, ssrc, name);
}

std::vector<uint8_t> ControlPacket::rejected(uint32_t token, uint32_t ssrc) { return versioned('N', 'O', token, ssrc); }

std::vector<uint8_t> ControlPacket::endSession(uint32_t token, uint32_t ssrc) {
    return versioned('B', 'Y', token, ssrc);
}

std::vector<uint8_t> ControlPacket::synchronization(uint32_t ssrc, uint8_t count, uint64_t t1, uint64_t t2,
                                                    uint64_t t3) {
    auto out = header('C', 'K');
    detail::pushU32be(out, ssrc);
    // The count is followed by three zero padding bytes, the layout that parse skips.
    out.insert(out.end(), {count, 0, 0, 0});
    detail::pushU64be(out, t1);
    detail::pushU64be(out, t2);
    detail::pushU64be(out, t3);
    return out;
}

std::vector<uint8_t> ControlPacket::receiverFeedback(uint32_t ssrc, uint16_t sequence) {
    auto out = header('R', 'S');
    detail::pushU32be(out, ssrc);
    detail::pushU16be(out, sequence);
    // Two zero bytes pad RS to 12 bytes.
    out.insert(out.end(), {0, 0});
    return out;
}

}  // namespace rtpmidi
