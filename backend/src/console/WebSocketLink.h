#pragma once

#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "console/WsFrameCodec.h"

// A client WebSocket connection over a plain TCP socket, with the waits bounded as a
// whole rather than per read: the upgrade answer must arrive within the handshake
// timeout and every frame, once begun, within the frame timeout, however slowly the
// peer sends. Every wait also ends, within about 100 ms, when `stopRequested` says so.
// Failures are Poco exceptions: network ones (WebSocketException among them) for a
// refused upgrade, a frame that does not arrive in time or is too large.
class WebSocketLink {
public:
    struct Options {
        std::int64_t connectTimeoutUs = 10'000'000;
        std::int64_t handshakeTimeoutUs = 10'000'000;
        std::int64_t sendTimeoutUs = 10'000'000;
        std::int64_t frameTimeoutUs = 5'000'000;
        std::size_t maxPayload = 131072;
    };
    struct Hooks {
        std::function<std::int64_t()> nowUs;  // monotonic microseconds
        std::function<bool()> stopRequested;
    };

    enum class Received { Frame, Closed, Stopped };

    WebSocketLink(Options options, Hooks hooks);

    // Connects to host:port and upgrades `path`; the Host header is `hostHeader` as given.
    // False when a stop was requested before the upgrade was complete.
    bool open(const std::string& host, int port, const std::string& hostHeader, const std::string& path);
    // The socket could not take the send timeout; the connection is used unchanged.
    std::optional<std::string> timeoutFailure() const { return timeoutError; }

    void sendFrame(int flags, const std::string& payload);
    // True when a frame, or the start of one, can be read now or arrives within `ms`.
    bool poll(int ms);
    // Reads one whole frame into `frame`. Closed: the peer closed the connection.
    Received receive(WsFrame& frame);
    // Sends a close frame and shuts the socket down; failures are ignored.
    void close();

private:
    // Waits until the socket is readable, at most until the deadline; false when the
    // deadline passed or a stop was requested (tell them apart with stopRequested).
    bool waitReadable(std::int64_t deadlineUs);
    // Appends what the socket has to the decoder; false when the peer closed.
    bool readSome();

    const Options options;
    const Hooks hooks;
    Poco::Net::StreamSocket socket;
    WsFrameDecoder decoder;
    std::optional<std::string> timeoutError;
    std::mt19937 maskKeys;
};
