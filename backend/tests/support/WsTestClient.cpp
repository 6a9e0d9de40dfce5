/*
 * Implements a Poco-based WebSocket test client that opens an HTTP session on loopback, or from a
 * chosen local address, upgrades it, and then exchanges frames. receive is the only reading point:
 * it turns a timeout into an empty optional and a network error into a frame with flags 0. waitFor
 * and endsWithin loop on receive against one deadline, and request pairs a sent JSON message with
 * the reply carrying the same msgID. tryHandshake sends a raw upgrade so a refusal can be read as
 * plain HTTP, and freeLoopbackPort picks a port for a server under test.
 */
#include "support/WsTestClient.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <vector>

using Poco::JSON::Object;
using Poco::Net::WebSocket;

namespace {

// Returns null both for text that does not parse and for valid JSON that is not an object (an
// array, number or string), so callers test one pointer instead of catching.
Object::Ptr parseObject(const std::string& text) {
    try {
        Poco::JSON::Parser parser;
        auto value = parser.parse(text);
        if (value.type() == typeid(Object::Ptr)) return value.extract<Object::Ptr>();
    } catch (const Poco::Exception&) {
    }
    return nullptr;
}

}  // namespace

namespace {

// Binds an IPv4 socket to `from` with port 0, so the system picks the local port, then connects
// with a 10-second timeout; the session takes over this connected socket, so the server sees the
// connection come from `from`. A failed bind or connect throws out of the constructor.
Poco::Net::StreamSocket connectedFrom(const std::string& from, int port, const std::string& host) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
    socket.impl()->bind(Poco::Net::SocketAddress(from, 0));
    socket.connect(Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port)), Poco::Timespan(10, 0));
    return socket;
}

}  // namespace

WsTestClient::WsTestClient(int port, const std::string& target, const std::string& host)
    : session(host, static_cast<Poco::UInt16>(port)) {
    upgrade(target, host, port);
}

WsTestClient::WsTestClient(const std::string& from, int port, const std::string& target, const std::string& host)
    : session(connectedFrom(from, port, host)) {
    upgrade(target, host, port);
}

// The request carries only method, target and Host; Poco's WebSocket constructor adds the upgrade
// headers and checks the answer, so ws is set only once the upgrade has succeeded.
void WsTestClient::upgrade(const std::string& target, const std::string& host, int port) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(host, static_cast<Poco::UInt16>(port));
    Poco::Net::HTTPResponse response;
    ws = std::make_unique<WebSocket>(session, request, response);
}

void WsTestClient::sendText(const std::string& text) { sendFrame(text, WebSocket::FRAME_TEXT); }

// The flags go to Poco unchanged, so a test can send any opcode and FIN combination, not only the
// ones a normal client would use.
void WsTestClient::sendFrame(const std::string& payload, int flags) {
    ws->sendFrame(payload.data(), static_cast<int>(payload.size()), flags);
}

void WsTestClient::sendPing(const std::string& payload) {
    // FIN together with the ping opcode makes a single, unfragmented ping.
    sendFrame(payload, int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_PING));
}

std::optional<WsTestClient::Frame> WsTestClient::receive(std::chrono::milliseconds timeout) {
    // Splits the milliseconds into seconds and microseconds for Poco::Timespan; for example, 2500
    // ms gives Timespan(2, 500000). It is set on every call because each caller passes its own
    // remaining time.
    ws->setReceiveTimeout(Poco::Timespan(timeout.count() / 1000, (timeout.count() % 1000) * 1000));
    int flags = 0;
    try {
        // A count of zero or below yields an empty payload rather than an invalid string length.
        const int n = ws->receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
        return Frame{flags, std::string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0)};
    } catch (const Poco::TimeoutException&) {
        return std::nullopt;
    } catch (const Poco::Net::NetException&) {
        return Frame{0, {}};  // reset or shut down: the connection is over
    }
}

Object::Ptr WsTestClient::waitFor(const std::function<bool(const Object&)>& pred, std::chrono::milliseconds timeout) {
    // One deadline covers the whole wait, so skipped frames do not restart the timeout; each
    // receive gets only the time that is left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // duration_cast truncates, so with under 1 ms left the loop ends instead of calling
        // receive with a zero timeout.
        if (left <= std::chrono::milliseconds::zero()) return nullptr;
        auto frame = receive(left);
        // A timeout and the flags-0 end marker both end the wait with null.
        if (!frame || frame->flags == 0) return nullptr;
        if ((frame->flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_CLOSE) return nullptr;
        // Pings, pongs, binary and continuation frames are skipped; only text frames reach the
        // parser.
        if ((frame->flags & WebSocket::FRAME_OP_BITMASK) != WebSocket::FRAME_OP_TEXT) continue;
        if (auto obj = parseObject(frame->payload); obj && pred(*obj)) return obj;
    }
}

Object::Ptr WsTestClient::request(const std::string& json, std::chrono::milliseconds timeout) {
    const auto sent = parseObject(json);
    // A message without a readable msgID waits for id 0. For example, sending {"msgID":7,...}
    // returns the first reply object whose msgID is 7, and any broadcasts that arrive before it
    // are skipped.
    const int id = sent && sent->has("msgID") ? sent->getValue<int>("msgID") : 0;
    sendText(json);
    return waitFor([id](const Object& o) { return o.has("msgID") && o.getValue<int>("msgID") == id; }, timeout);
}

// Reads and drops data frames until a close frame or the end marker arrives, copying that frame
// into closeFrame when one is given; it returns false on timeout.
bool WsTestClient::endsWithin(std::chrono::milliseconds timeout, Frame* closeFrame) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return false;
        auto frame = receive(left);
        // A receive timeout means the connection was still open when the time ran out.
        if (!frame) return false;
        const bool close = (frame->flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_CLOSE;
        if (frame->flags == 0 || close) {
            if (closeFrame) *closeFrame = *frame;
            return true;
        }
    }
}

// Builds the upgrade headers by hand with a constant key over a plain HTTP session, so a refused
// handshake comes back as an ordinary response instead of an exception. Caller headers are set
// after the defaults, so a header of the same name replaces the default, for example a different
// Sec-WebSocket-Version.
HandshakeAnswer tryHandshake(int port, const std::string& target, const std::string& host,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
    Poco::Net::HTTPClientSession session(host, static_cast<Poco::UInt16>(port));
    session.setTimeout(Poco::Timespan(5, 0));
    session.setKeepAlive(true);  // else the session writes its own "Connection" header
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Connection", "Upgrade");
    request.set("Upgrade", "websocket");
    request.set("Sec-WebSocket-Version", "13");
    request.set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    for (const auto& [name, value] : headers) request.set(name, value);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session.receiveResponse(response);
    HandshakeAnswer answer;
    answer.status = response.getStatus();
    // After a 101 answer the connection has switched protocols, so no HTTP body is read.
    if (answer.status != Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS) {
        std::ostringstream text;
        Poco::StreamCopier::copyStream(body, text);
        answer.body = text.str();
    }
    return answer;
}

int freeLoopbackPort() {
    // Binding port 0 lets the system choose a free loopback port; probe releases it on return, so
    // the port is known to be free only at the moment of the probe.
    Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
    return probe.address().port();
}
