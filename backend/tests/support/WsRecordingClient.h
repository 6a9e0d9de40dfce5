#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/WebSocket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A browser's side of a WebSocket, with Poco's client: every frame it receives is kept
// (pings are kept and not answered, so a test sees them), text can be sent at will.
class WsRecordingClient {
public:
    struct Frame {
        int opcode = 0;
        std::string payload;
    };

    // Connects from the calling thread's network, with the session cookie when one is
    // given; throws what the handshake throws.
    WsRecordingClient(const std::string& host, unsigned short port, const std::string& path,
                      const std::string& sessionCookie = {});
    ~WsRecordingClient();
    WsRecordingClient(const WsRecordingClient&) = delete;
    WsRecordingClient& operator=(const WsRecordingClient&) = delete;

    void sendText(const std::string& text);
    void sendPing(const std::string& payload);
    void sendClose(const std::string& payload);

    std::vector<Frame> frames() const;
    std::vector<std::string> texts() const;
    // Waits until pred(frames) holds, checked after every frame.
    bool waitFor(const std::function<bool(const std::vector<Frame>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // True once the server closed the connection (a close frame or the end of the stream).
    bool waitClosed(std::chrono::milliseconds timeout) const;

private:
    void read();

    Poco::Net::HTTPClientSession session;
    std::unique_ptr<Poco::Net::WebSocket> ws;
    mutable std::mutex lock;
    mutable std::condition_variable arrived;
    std::vector<Frame> received;
    bool closed = false;
    std::thread reader;
};
