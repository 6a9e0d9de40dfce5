#pragma once

#include <algorithm>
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
    // The first byte and the announced payload length of the frame under way.
    struct Head {
        int flags = 0;
        std::uint64_t length = 0;
    };

    explicit WsFrameDecoder(std::size_t maxPayload) : maxPayload(maxPayload) {}

    void feed(const char* data, std::size_t size) { buffer.append(data, size); }
    // The next whole frame, when its last byte is in. TooLarge: the frame announces more
    // payload than the limit; the stream cannot go on.
    Status next(WsFrame& out);
    // Bytes of a frame not yet complete are held.
    bool holdsPartialFrame() const { return buffer.size() > pos; }
    // The head of the next frame, once its bytes are in (before its payload is).
    bool head(Head& out) const;

private:
    // Bytes of the head (0: not all in yet).
    std::size_t readHead(Head& out) const;

    const std::size_t maxPayload;
    std::string buffer;
    std::size_t pos = 0;  // start of the first frame not yet handed out
};

// Received bytes to messages (RFC 6455, 5.4): the fragments of a message joined, control
// frames (ping, pong, close) handed out as they come, also between two fragments. A
// message is at most `maxMessage` bytes, whole or joined; one announced larger ends the
// stream before its payload is read.
//
// Lenient (a client reading a console): a continuation with no message begun is a message
// of its own, and a new message begun before the last one ended replaces it.
// Strict (a server reading its clients, RFC 6455 5.1-5.6, 7.4): every frame that breaks the
// rules ends the stream with its close code: 1002 for an unmasked frame, a reserved bit
// (no extension is ever agreed) or opcode, a fragmented or over-125-byte control frame, a
// continuation with nothing begun or a new message inside one, a close of one byte or with
// a code that may not be sent; 1007 for text or a close reason that is no UTF-8.
class WsMessageReader {
public:
    enum class Status { Message, NeedMore, TooLarge, Broken };
    enum class Rules { Lenient, StrictServer };

    // Close codes (RFC 6455, 7.4.1).
    static constexpr int kProtocolError = 1002;
    static constexpr int kInvalidData = 1007;
    static constexpr int kMessageTooBig = 1009;
    static constexpr std::size_t kMaxControlPayload = 125;

    explicit WsMessageReader(std::size_t maxMessage, Rules rules = Rules::Lenient)
        : maxMessage(maxMessage), rules(rules), frames(std::max(maxMessage, kMaxControlPayload)) {}

    void feed(const char* data, std::size_t size) { frames.feed(data, size); }
    // The next control frame or whole message. A message's flags are its first frame's
    // with the FIN bit set. TooLarge: this and every later call; tooLargeCause() says why.
    // Broken (strict only): this and every later call; brokenCode() is the close code to send.
    Status next(WsFrame& out);
    bool holdsPartialFrame() const { return frames.holdsPartialFrame(); }
    // Frames taken whole so far: progress, while a message's fragments come in.
    std::uint64_t framesTaken() const { return taken; }
    // "a message of N bytes is over the limit of M", N as far as announced.
    std::string tooLargeCause() const;
    int brokenCode() const { return broken; }

    // Whether a close frame may carry `code` on the wire.
    static bool closeCodeMaySend(int code);

private:
    // Strict rules for one frame, before it is joined: 0 or the close code.
    int breach(const WsFrame& frame) const;

    const std::size_t maxMessage;
    const Rules rules;
    WsFrameDecoder frames;
    std::string joined;
    int firstFlags = 0;
    bool assembling = false;
    std::uint64_t taken = 0;
    std::uint64_t refusedSize = 0;
    bool refused = false;
    int broken = 0;
};
