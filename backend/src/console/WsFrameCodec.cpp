#include "console/WsFrameCodec.h"

#include <Poco/Base64Encoder.h>
#include <Poco/SHA1Engine.h>

#include <sstream>

namespace {

constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int kMaskBit = 0x80;

// The first byte, the length (7, 7+16 or 7+64 bits) and the mask bit.
void appendHeader(std::string& out, int flags, std::size_t size, bool masked) {
    const int mask = masked ? kMaskBit : 0;
    out.push_back(static_cast<char>(flags & 0xFF));
    if (size < 126) {
        out.push_back(static_cast<char>(mask | size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(mask | 126));
        for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    } else {
        out.push_back(static_cast<char>(mask | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xFF));
    }
}

}  // namespace

std::string WsFrameCodec::encodeClientFrame(int flags, const char* payload, std::size_t size, std::uint32_t maskKey) {
    std::string out;
    out.reserve(size + 14);
    appendHeader(out, flags, size, true);
    const char mask[4] = {static_cast<char>(maskKey >> 24), static_cast<char>(maskKey >> 16),
                          static_cast<char>(maskKey >> 8), static_cast<char>(maskKey)};
    out.append(mask, 4);
    for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return out;
}

std::string WsFrameCodec::encodeServerFrame(int flags, const std::string& payload) {
    std::string out;
    out.reserve(payload.size() + 10);
    appendHeader(out, flags, payload.size(), false);
    out += payload;
    return out;
}

std::string WsFrameCodec::base64(const std::string& bytes) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << bytes;
    encoder.close();
    return out.str();
}

std::string WsFrameCodec::acceptKey(const std::string& key) {
    Poco::SHA1Engine sha1;
    sha1.update(key + kAcceptGuid);
    const auto digest = sha1.digest();
    return base64(std::string(digest.begin(), digest.end()));
}

WsFrameDecoder::Status WsFrameDecoder::next(WsFrame& out) {
    const auto* b = reinterpret_cast<const unsigned char*>(buffer.data()) + pos;
    const std::size_t have = buffer.size() - pos;
    if (have < 2) return Status::NeedMore;
    std::size_t header = 2;
    std::uint64_t length = b[1] & 0x7F;
    if (length == 126) {
        header = 4;
        if (have < header) return Status::NeedMore;
        length = (std::uint64_t{b[2]} << 8) | b[3];
    } else if (length == 127) {
        header = 10;
        if (have < header) return Status::NeedMore;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
    }
    if (length > maxPayload) return Status::TooLarge;
    const bool masked = (b[1] & 0x80) != 0;
    const std::size_t maskAt = header;
    if (masked) header += 4;
    if (have < header + length) return Status::NeedMore;

    out.flags = b[0];
    out.masked = masked;
    out.payload.assign(buffer, pos + header, static_cast<std::size_t>(length));
    if (masked)
        for (std::size_t i = 0; i < out.payload.size(); ++i) out.payload[i] = static_cast<char>(out.payload[i] ^ b[maskAt + i % 4]);
    pos += header + static_cast<std::size_t>(length);
    // Drop what was handed out once nothing of a later frame is left, or once it is large.
    if (pos == buffer.size()) {
        buffer.clear();
        pos = 0;
    } else if (pos > 65536) {
        buffer.erase(0, pos);
        pos = 0;
    }
    return Status::Frame;
}
