#pragma once

#include "console/WsFrameCodec.h"

#include <cstddef>
#include <string>

// What one received frame asks of its reader.
struct WsInbound {
    enum class Kind {
        None,     // nothing yet: a fragment of a message, a pong
        Message,  // a whole text or binary message
        Ping,     // answer with a pong carrying `payload`
        Close,    // the peer closes: answer with a close carrying `payload`, then end
        Fail,     // the peer broke the protocol: close with `code`, then end
    };
    Kind kind = Kind::None;
    bool text = false;  // a Message of text
    std::string payload;
    int code = 0;  // Fail: the close code to send
};

// Frames to messages as RFC 6455 reads them (5.2-5.5, 5.6, 7.4): fragments joined into one
// message of at most `maxMessage` bytes, control frames between fragments answered,
// text checked as UTF-8, and every frame that breaks the rules a failure with its close code.
// No extension is ever agreed, so any reserved bit breaks them. Pure: frames in, what to do out.
class WsMessageReader {
public:
    // Close codes (RFC 6455, 7.4.1).
    static constexpr int kNormal = 1000;
    static constexpr int kProtocolError = 1002;
    static constexpr int kInvalidData = 1007;
    static constexpr int kMessageTooBig = 1009;
    // Payload a control frame may carry.
    static constexpr std::size_t kMaxControlPayload = 125;

    // Server: the peer is a client, whose frames are masked; Client: the peer's are not.
    enum class Side { Server, Client };

    WsMessageReader(Side side, std::size_t maxMessage) : side(side), maxMessage(maxMessage) {}

    WsInbound take(WsFrame frame);
    // A message has begun and its last fragment has not come.
    bool inMessage() const { return started; }

    // Whether a close frame may carry `code` (codes a peer may send on the wire).
    static bool closeCodeMaySend(int code);

private:
    WsInbound fail(int code);

    const Side side;
    const std::size_t maxMessage;
    bool started = false;
    bool startedText = false;
    std::string joined;
};
