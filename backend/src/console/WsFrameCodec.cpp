/*
 * Encodes and decodes WebSocket frames and joins them into messages. Both encoders share
 * appendHeader and differ only in masking; base64 and acceptKey serve the upgrade handshake.
 * WsFrameDecoder keeps a buffer with a read position and hands out one whole, unmasked frame per
 * next call. WsMessageReader looks at each head first, refusing an oversized frame before its
 * bytes arrive, joins continuation frames, lets control frames through between fragments, and
 * under the strict server rules checks each frame; once refused or broken it returns that state on
 * every later call.
 */
#include "console/WsFrameCodec.h"

#include "core/Utf8Text.h"

#include <Poco/Base64Encoder.h>
#include <Poco/SHA1Engine.h>

#include <cstdint>
#include <sstream>
#include <utility>

namespace {

// The fixed text the handshake appends to the client key before hashing.
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr int kMaskBit = 0x80;

// The first byte, the length (7, 7+16 or 7+64 bits) and the mask bit.
void appendHeader(std::string& out, int flags, std::size_t size, bool masked) {
    const int mask = masked ? kMaskBit : 0;
    out.push_back(static_cast<char>(flags & 0xFF));
    if (size < 126) {
        // Lengths up to 125 fit beside the mask bit: 100 bytes gives one byte 0x64, or 0xE4 when
        // masked.
        out.push_back(static_cast<char>(mask | size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(mask | 126));
        // 126 marks a 16-bit big-endian length: 300 gives the bytes 126, 0x01, 0x2C.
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
    // The key goes most significant byte first; payload byte i is XORed with mask byte i % 4.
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
    // The 20-byte SHA-1 digest, base64-encoded, is the value Sec-WebSocket-Accept must carry.
    return base64(std::string(digest.begin(), digest.end()));
}

std::size_t WsFrameDecoder::readHead(Head& out) const {
    const auto* b = reinterpret_cast<const unsigned char*>(buffer.data()) + pos;
    const std::size_t have = buffer.size() - pos;
    // Returns 0 until the header with its extended length is buffered; the mask bytes are not
    // counted here.
    if (have < 2) return 0;
    std::size_t header = 2;
    std::uint64_t length = b[1] & 0x7F;
    if (length == 126) {
        header = 4;
        if (have < header) return 0;
        length = (std::uint64_t{b[2]} << 8) | b[3];
    } else if (length == 127) {
        header = 10;
        if (have < header) return 0;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | b[i];
    }
    out.flags = b[0];
    out.length = length;
    return header;
}

bool WsFrameDecoder::head(Head& out) const { return readHead(out) != 0; }

WsFrameDecoder::Status WsFrameDecoder::next(WsFrame& out) {
    Head h;
    std::size_t header = readHead(h);
    if (header == 0) return Status::NeedMore;
    const std::uint64_t length = h.length;
    // Judged from the head alone, so an oversized frame is refused before its payload is buffered.
    if (length > maxPayload) return Status::TooLarge;
    const auto* b = reinterpret_cast<const unsigned char*>(buffer.data()) + pos;
    const std::size_t have = buffer.size() - pos;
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
        // A large frame's room goes with it, not kept for the connection's life.
        if (buffer.capacity() > 65536)
            buffer = std::string();
        else
            buffer.clear();
        pos = 0;
    } else if (pos > 65536) {
        // With part of a later frame buffered, handed-out bytes are erased only past 64 KiB, so
        // the copying is rare.
        buffer.erase(0, pos);
        pos = 0;
    }
    return Status::Frame;
}

bool WsMessageReader::closeCodeMaySend(int code) {
    // 1004 is reserved, 1005 and 1006 only stand for "no code" and "closed abnormally"
    // locally, 1015 for a failed TLS handshake; 3000-4999 belong to libraries and applications.
    if (code >= 1000 && code <= 1003) return true;
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

// Returns 0 for a frame the strict rules accept, else kProtocolError or kInvalidData: unmasked or
// reserved-bit frames, unknown opcodes, fragmented or oversized control frames, a one-byte close
// body, a code that may not be sent, a reason that is not UTF-8, a stray continuation, or a new
// data frame while a message is assembling.
int WsMessageReader::breach(const WsFrame& frame) const {
    const int op = frame.flags & WsFrameCodec::kOpcodeMask;
    const bool fin = (frame.flags & WsFrameCodec::kFin) != 0;
    const bool known = op <= WsFrameCodec::kBinary || (op >= WsFrameCodec::kClose && op <= WsFrameCodec::kPong);
    if (!frame.masked || (frame.flags & WsFrameCodec::kReservedBits) != 0 || !known) return kProtocolError;
    if (op >= WsFrameCodec::kClose) {
        if (!fin || frame.payload.size() > kMaxControlPayload) return kProtocolError;
        if (op != WsFrameCodec::kClose || frame.payload.empty()) return 0;
        const std::string& body = frame.payload;
        if (body.size() == 1) return kProtocolError;
        const int code = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
        if (!closeCodeMaySend(code)) return kProtocolError;
        return validUtf8(std::string_view(body).substr(2)) ? 0 : kInvalidData;
    }
    if (op == WsFrameCodec::kContinuation) return assembling ? 0 : kProtocolError;
    return assembling ? kProtocolError : 0;
}

WsMessageReader::Status WsMessageReader::next(WsFrame& out) {
    for (;;) {
        if (refused) return Status::TooLarge;
        if (broken) return Status::Broken;
        WsFrameDecoder::Head h;
        if (!frames.head(h)) return Status::NeedMore;
        const int op = h.flags & WsFrameCodec::kOpcodeMask;
        const bool control = (op & 0x8) != 0;
        const bool continues = op == 0 && assembling;
        // Strict rules fail an oversized control frame at its head, before the TooLarge check
        // below.
        if (control && rules == Rules::StrictServer && h.length > kMaxControlPayload) {
            broken = kProtocolError;
            return Status::Broken;
        }
        // A control frame is never part of a message: its own bound holds, whatever the message's.
        const std::uint64_t room =
            continues ? maxMessage - joined.size() : control ? std::max(maxMessage, kMaxControlPayload) : maxMessage;
        if (h.length > room) {
            refused = true;
            const std::uint64_t before = continues ? joined.size() : 0;
            refusedSize = h.length > UINT64_MAX - before ? UINT64_MAX : before + h.length;
            return Status::TooLarge;
        }
        WsFrame frame;
        // The head is in but not the body; the next call looks at the same head again.
        if (frames.next(frame) != WsFrameDecoder::Status::Frame) return Status::NeedMore;
        ++taken;
        if (rules == Rules::StrictServer && (broken = breach(frame)) != 0) return Status::Broken;
        // A control frame returns at once, even between fragments, leaving the message being
        // joined untouched.
        if (control) {
            out = std::move(frame);
            return Status::Message;
        }
        if (continues) {
            joined += frame.payload;
        } else {
            joined = std::move(frame.payload);
            firstFlags = frame.flags;
        }
        assembling = (frame.flags & WsFrameCodec::kFin) == 0;
        if (assembling) continue;
        // The message carries the first frame's flags with FIN set, and the last frame's mask
        // flag.
        out.flags = firstFlags | WsFrameCodec::kFin;
        out.masked = frame.masked;
        out.payload = std::exchange(joined, std::string());
        // Text is checked as UTF-8 only once whole, since a fragment may cut a character apart.
        if (rules == Rules::StrictServer && (out.flags & WsFrameCodec::kOpcodeMask) == WsFrameCodec::kText &&
            !validUtf8(out.payload)) {
            broken = kInvalidData;
            return Status::Broken;
        }
        return Status::Message;
    }
}

std::string WsMessageReader::tooLargeCause() const {
    return "a message of " + std::to_string(refusedSize) + " bytes is over the limit of " + std::to_string(maxMessage);
}
