#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One WebSocket frame as received: `flags` is the frame's first byte (the FIN bit, the
// reserved bits and the opcode, the same values as Poco's WebSocket frame flags).
struct WsFrame {
    int flags = 0;
    std::string payload;
    bool masked = false;  // as it came; the payload is handed out unmasked
};

// WebSocket framing and the handshake's key answer (RFC 6455), pure code over bytes.
class WsFrameCodec {
public:
    static constexpr int kFin = 0x80;
    static constexpr int kReservedBits = 0x70;
    static constexpr int kOpcodeMask = 0x0F;
    static constexpr int kContinuation = 0x0;
    static constexpr int kText = 0x1;
    static constexpr int kBinary = 0x2;
    static constexpr int kClose = 0x8;
    static constexpr int kPing = 0x9;
    static constexpr int kPong = 0xA;

    // One frame as a client sends it: payload masked with the given key.
    static std::string encodeClientFrame(int flags, const char* payload, std::size_t size, std::uint32_t maskKey);
    // One frame as a server sends it: not masked.
    static std::string encodeServerFrame(int flags, const std::string& payload);

    // The Sec-WebSocket-Accept value that answers a Sec-WebSocket-Key.
    static std::string acceptKey(const std::string& key);
    // Base64 of raw bytes, the form of the handshake's key and answer.
    static std::string base64(const std::string& bytes);
};

// Received bytes to whole frames. State lives across feeds; a frame may arrive over any
// number of reads. Masked frames are unmasked.
class WsFrameDecoder {
public:
    enum class Status { Frame, NeedMore, TooLarge };

    explicit WsFrameDecoder(std::size_t maxPayload) : maxPayload(maxPayload) {}

    void feed(const char* data, std::size_t size) { buffer.append(data, size); }
    // The next whole frame, when its last byte is in. TooLarge: the frame announces more
    // payload than the limit; the stream cannot go on.
    Status next(WsFrame& out);
    // Bytes of a frame not yet complete are held.
    bool holdsPartialFrame() const { return buffer.size() > pos; }

private:
    const std::size_t maxPayload;
    std::string buffer;
    std::size_t pos = 0;  // start of the first frame not yet handed out
};
