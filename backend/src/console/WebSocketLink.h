#pragma once

#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "console/WsFrameCodec.h"
#include "core/Clock.h"

// A client WebSocket connection over a plain TCP socket, with the waits bounded as a
// whole rather than per read: the upgrade answer must arrive within the handshake
// timeout and every frame, once begun, within the frame timeout, however slowly the
// peer sends; the deadlines are read from `clock`. Every wait also ends, within about
// 100 ms, when `stopRequested` says so. What it reads are whole messages, their fragments
// joined (WsMessageReader), and control frames.
// Failures are Poco exceptions: network ones (WebSocketException among them) for a
// refused upgrade, a frame that does not arrive in time, or a message over the bound
// (WS_ERR_PAYLOAD_TOO_BIG, its message WsMessageReader's cause).
class WebSocketLink {
public:
    struct Options {
        Clock::Micros connectTimeout{10'000'000};
        Clock::Micros handshakeTimeout{10'000'000};
        Clock::Micros sendTimeout{10'000'000};
        Clock::Micros frameTimeout{5'000'000};
        std::size_t maxMessage = 131072;
        // Bytes the peer has not acknowledged for this long end the connection (TCP_USER_TIMEOUT); 0: the system's rule.
        Clock::Micros unacknowledgedLimit{0};
    };

    // Frame: a control frame or a whole message. Fragment: a fragment of a message not yet
    // whole came in.
    enum class Received { Frame, Fragment, Closed, Stopped };

    WebSocketLink(Options options, Clock& clock, std::function<bool()> stopRequested);

    // Connects to host:port and upgrades `path`; the Host header is `hostHeader` as given.
    // False when a stop was requested before the upgrade was complete.
    bool open(const std::string& host, int port, const std::string& hostHeader, const std::string& path);
    // The socket could not take the send timeout or the limit on unacknowledged bytes;
    // the connection is used unchanged.
    std::optional<std::string> timeoutFailure() const { return timeoutError; }

    // Writes the frame whole within the send timeout (see sendWhole).
    void sendFrame(int flags, const std::string& payload);
    // True when a frame, or the start of one, can be read now or arrives before
    // `deadline`; false when the deadline came or `wake` ended the wait first.
    bool poll(PollWakeup& wake, Clock::Micros deadline);
    // Reads one frame: a control frame or the last of a message, given whole into `frame`,
    // or a fragment, kept. Closed: the peer closed the connection.
    Received receive(WsFrame& frame);
    // Sends a close frame and shuts the socket down; failures are ignored. While the peer
    // has not acknowledged everything sent, it ends the connection as abort() does.
    void close();
    // Ends the connection with a reset: what the peer has not acknowledged is discarded,
    // never delivered later.
    void abort();

private:
    // Waits until the socket is readable, at most until the deadline; false when the
    // deadline passed or a stop was requested (tell them apart with stopRequested).
    bool waitReadable(Clock::Micros deadline);
    // Appends what the socket has to the decoder; false when the peer closed.
    bool readSome();

    const Options options;
    Clock& clock;
    const std::function<bool()> stopRequested;
    Poco::Net::StreamSocket socket;
    WsMessageReader decoder;
    std::optional<std::string> timeoutError;
    std::mt19937 maskKeys;
};
