/*
 * Turns each received frame into what its reader must do next. A frame that breaks the rules
 * clears any message under way and yields Fail with its close code. Control frames are answered at
 * once, even between two fragments, and data frames are gathered in `joined` until the final one.
 * `started` and `startedText` carry the open message from one call of take to the next, so frames
 * must be handed in the order they arrived.
 */
#include "console/WsMessageReader.h"

#include "core/Utf8Text.h"

#include <utility>

namespace {

// Opcodes 0x8 and above count as control; an unknown one among them is already refused by isKnown
// before this is asked.
bool isControl(int op) { return op >= WsFrameCodec::kClose; }
bool isData(int op) { return op == WsFrameCodec::kText || op == WsFrameCodec::kBinary; }
bool isKnown(int op) {
    return op == WsFrameCodec::kContinuation || isData(op) || op == WsFrameCodec::kClose ||
           op == WsFrameCodec::kPing || op == WsFrameCodec::kPong;
}

}  // namespace

bool WsMessageReader::closeCodeMaySend(int code) {
    // 1004 is reserved, 1005 and 1006 only stand for "no code" and "closed abnormally"
    // locally, 1015 for a failed TLS handshake; 3000-4999 belong to libraries and applications.
    if (code >= 1000 && code <= 1003) return true;
    // 1004 to 1006, 1015 and 1016 to 2999 fall outside these ranges, so a close carrying any of
    // them is refused.
    if (code >= 1007 && code <= 1014) return true;
    return code >= 3000 && code <= 4999;
}

// Drops any message under way, so nothing half-joined outlives the failure.
WsInbound WsMessageReader::fail(int code) {
    started = false;
    joined.clear();
    WsInbound out;
    out.kind = WsInbound::Kind::Fail;
    out.code = code;
    return out;
}

WsInbound WsMessageReader::take(WsFrame frame) {
    const int op = frame.flags & WsFrameCodec::kOpcodeMask;
    const bool fin = (frame.flags & WsFrameCodec::kFin) != 0;
    // A server's peer must mask and a client's peer must not; a mismatch either way is a protocol
    // error.
    if (frame.masked != (side == Side::Server)) return fail(kProtocolError);
    if ((frame.flags & WsFrameCodec::kReservedBits) != 0 || !isKnown(op)) return fail(kProtocolError);

    WsInbound out;
    if (isControl(op)) {
        if (!fin || frame.payload.size() > kMaxControlPayload) return fail(kProtocolError);
        if (op == WsFrameCodec::kPong) return out;
        if (op == WsFrameCodec::kPing) {
            out.kind = WsInbound::Kind::Ping;
            out.payload = std::move(frame.payload);
            return out;
        }
        // A close: its code, when it has one, is answered in kind; its reason must be text.
        const std::string& body = frame.payload;
        // One byte cannot hold the two-byte code. An empty body is a close without a code and is
        // answered with an empty payload.
        if (body.size() == 1) return fail(kProtocolError);
        if (body.size() >= 2) {
            // The code is big-endian: bytes 0x03 0xE8 give 1000.
            const int code = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
            if (!closeCodeMaySend(code)) return fail(kProtocolError);
            if (!validUtf8(std::string_view(body).substr(2))) return fail(kInvalidData);
            // Only the code is echoed back, never the reason.
            out.payload = body.substr(0, 2);
        }
        started = false;
        joined.clear();
        out.kind = WsInbound::Kind::Close;
        return out;
    }

    if (op == WsFrameCodec::kContinuation) {
        if (!started) return fail(kProtocolError);
    } else {
        if (started) return fail(kProtocolError);
        started = true;
        startedText = op == WsFrameCodec::kText;
        joined.clear();
    }
    // Written as a subtraction so the sum cannot overflow, and `joined` never exceeds maxMessage,
    // so it cannot underflow either. With maxMessage 100 and 60 bytes joined, a fragment of at
    // most 40 bytes passes.
    if (frame.payload.size() > maxMessage - joined.size()) return fail(kMessageTooBig);
    joined += frame.payload;
    // A fragment that is not final asks nothing yet, so kind stays None.
    if (!fin) return out;

    started = false;
    // UTF-8 is checked on the joined text, since a character may be split across fragments.
    if (startedText && !validUtf8(joined)) return fail(kInvalidData);
    out.kind = WsInbound::Kind::Message;
    out.text = startedText;
    out.payload = std::move(joined);
    joined.clear();
    return out;
}
