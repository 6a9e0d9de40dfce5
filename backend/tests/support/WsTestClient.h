#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/WebSocket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A WebSocket client on loopback built on Poco's client side, so a server's own
// frame code is checked by code that is not its own.
class WsTestClient {
public:
    struct Frame {
        int flags = 0;  // FIN bit and opcode
        std::string payload;
    };

    // Connects to host:port and upgrades `target` (path and query). Throws
    // Poco::Net::WebSocketException when the upgrade is refused.
    explicit WsTestClient(int port, const std::string& target = "/api/ws", const std::string& host = "127.0.0.1");
    // The same from the address `from` of the calling thread's network.
    WsTestClient(const std::string& from, int port, const std::string& target, const std::string& host);

    void sendText(const std::string& text);
    void sendFrame(const std::string& payload, int flags);
    void sendPing(const std::string& payload = "p");

    // The next frame; none when nothing came within the timeout. The end of the
    // connection is a frame with flags 0.
    std::optional<Frame> receive(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // The next text frame that parses as a JSON object and satisfies `pred`; other
    // frames are passed over. Null on timeout or when the connection ends.
    Poco::JSON::Object::Ptr waitFor(const std::function<bool(const Poco::JSON::Object&)>& pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Sends one request and waits for the reply that carries its "msgID".
    Poco::JSON::Object::Ptr request(const std::string& json, std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // True when the server ends the connection (a close frame or the socket's end) within the timeout.
    bool endsWithin(std::chrono::milliseconds timeout, Frame* closeFrame = nullptr);

private:
    void upgrade(const std::string& target, const std::string& host, int port);

    Poco::Net::HTTPClientSession session;
    std::vector<char> buffer = std::vector<char>(1 << 20);
    std::unique_ptr<Poco::Net::WebSocket> ws;
};

// A WebSocket handshake whose answer is read as plain HTTP: status and body.
struct HandshakeAnswer {
    int status = 0;
    std::string body;
};
HandshakeAnswer tryHandshake(int port, const std::string& target, const std::string& host = "127.0.0.1",
                             const std::vector<std::pair<std::string, std::string>>& headers = {});

// A free loopback port: bound once to learn it, then released for the server under test.
int freeLoopbackPort();
