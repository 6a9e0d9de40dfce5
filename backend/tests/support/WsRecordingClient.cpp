/*
 * Opens a WebSocket, with a session cookie when one is given, and records every incoming frame on
 * a background thread. The reader appends each frame under a mutex and signals a condition
 * variable. waitFor and waitClosed use that signal to block until a predicate on the recorded
 * frames holds or the connection ends. Sending happens on the caller's thread through the same
 * socket.
 */
#include "support/WsRecordingClient.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>

using Poco::Net::WebSocket;

WsRecordingClient::WsRecordingClient(const std::string& host, unsigned short port, const std::string& path,
                                     const std::string& sessionCookie)
    : session(host, port) {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!sessionCookie.empty()) {
        Poco::Net::NameValueCollection cookies;
        cookies.add("midi_session", sessionCookie);
        request.setCookies(cookies);
    }
    Poco::Net::HTTPResponse response;
    // The handshake happens here and throws on failure, before the reader thread exists.
    ws = std::make_unique<WebSocket>(session, request, response);
    // With a 60 s receive timeout, a silent reader ends reading, because the timeout exception is
    // treated as a close.
    ws->setReceiveTimeout(Poco::Timespan(60, 0));
    // The reader is started last, so ws is already set when read() first uses it.
    reader = std::thread([this] { read(); });
}

WsRecordingClient::~WsRecordingClient() {
    try {
        // Shutting down the receive side wakes the blocked receiveFrame so that join can return;
        // errors are ignored because the socket may already be closed.
        ws->shutdownReceive();
    } catch (...) {
    }
    reader.join();
}

void WsRecordingClient::read() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        int flags = 0;
        int n = 0;
        try {
            n = ws->receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
        } catch (...) {
            n = -1;
        }
        std::lock_guard<std::mutex> guard(lock);
        // A negative count or an empty frame with no flags means the connection ended; closed is
        // set and all waiters are woken.
        if (n < 0 || (n == 0 && flags == 0)) {
            closed = true;
            arrived.notify_all();
            return;
        }
        const int opcode = flags & WebSocket::FRAME_OP_BITMASK;
        received.push_back({opcode, std::string(buffer.data(), static_cast<std::size_t>(n))});
        // A close frame is recorded before reading stops.
        if (opcode == WebSocket::FRAME_OP_CLOSE) closed = true;
        arrived.notify_all();
        if (closed) return;
    }
}

void WsRecordingClient::sendText(const std::string& text) {
    ws->sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT);
}

void WsRecordingClient::sendPing(const std::string& payload) {
    ws->sendFrame(payload.data(), static_cast<int>(payload.size()),
                  static_cast<int>(WebSocket::FRAME_FLAG_FIN) | WebSocket::FRAME_OP_PING);
}

void WsRecordingClient::sendClose(const std::string& payload) {
    ws->sendFrame(payload.data(), static_cast<int>(payload.size()),
                  static_cast<int>(WebSocket::FRAME_FLAG_FIN) | WebSocket::FRAME_OP_CLOSE);
}

std::vector<WsRecordingClient::Frame> WsRecordingClient::frames() const {
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

std::vector<std::string> WsRecordingClient::texts() const {
    std::vector<std::string> out;
    // frames() copies the list under the lock, so the filtering runs without holding it.
    for (const auto& f : frames())
        if (f.opcode == WebSocket::FRAME_OP_TEXT) out.push_back(f.payload);
    return out;
}

bool WsRecordingClient::waitFor(const std::function<bool(const std::vector<Frame>&)>& pred,
                           std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate runs with the lock held, once before waiting and on each notify, so it must
    // not call frames() or texts(), which would lock the same mutex again.
    return arrived.wait_for(guard, timeout, [&] { return pred(received); });
}

bool WsRecordingClient::waitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(lock);
    // Ends early once the reader has seen a close frame, a closed connection or a receive error.
    return arrived.wait_for(guard, timeout, [&] { return closed; });
}
