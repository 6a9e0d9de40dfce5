/*
 * Opens count connections to a server, each sending the opening bytes chosen by its Kind; for
 * SlowSecondLogin and SecondHeadNeverEnds a second request follows once the first answer begins.
 * Connections that fail to connect, or whose first answer does not begin within 5 s, are not kept.
 * After all are made, a sender thread for the trickling kinds sends a byte or a chunk to every
 * kept socket each period until destruction. The query methods read without blocking into received
 * and mark a socket ended once the peer closes or an error comes; answerWaiting only peeks.
 */
#include "support/SlowClients.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// Trickle leaves out the blank line that ends a head, so its head never completes; IdleKeepAlive
// adds it. SlowLoginBody announces bodyLength but sends only bodyAtOnce spaces, so with the
// defaults 200 bytes are announced and none sent. SlowChunkedLogin and SlowContinueLogin send only
// the head. EventStream sends its cookie even when session is empty.
std::string firstBytes(SlowClients::Kind kind, const std::string& hostHeader, const SlowClients::Options& options) {
    const std::string& token = options.token;
    const std::string host = "Host: " + hostHeader + "\r\n";
    std::string bytes;
    switch (kind) {
    case SlowClients::Kind::Trickle:
        return "GET /api/me HTTP/1.1\r\n" + host;
    case SlowClients::Kind::IdleKeepAlive:
        return "GET /api/me HTTP/1.1\r\n" + host + "\r\n";
    case SlowClients::Kind::Empty:
        return {};
    case SlowClients::Kind::NeverRead:
        // All kPipelined (20) requests go into one buffer so they are sent together, before any
        // answer is read.
        for (int i = 0; i < SlowClients::kPipelined; ++i)
            bytes += std::string("GET ") + SlowClients::kLargeFile + " HTTP/1.1\r\n" + host +
                     (options.session.empty() ? std::string() : "Cookie: midi_session=" + options.session + "\r\n") +
                     "\r\n";
        return bytes;
    case SlowClients::Kind::WrongLogins: {
        const std::string body = "{\"password\":\"not the password\"}";
        for (int i = 0; i < SlowClients::kPipelined; ++i)
            bytes += "POST /api/login HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
        return bytes;
    }
    case SlowClients::Kind::SlowLoginBody:
        return "POST /api/login HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(options.bodyLength) + "\r\n\r\n" + std::string(options.bodyAtOnce, ' ');
    case SlowClients::Kind::SlowSecondLogin:
    case SlowClients::Kind::SecondHeadNeverEnds:
        return "GET /favicon.ico HTTP/1.1\r\n" + host + "\r\n";
    case SlowClients::Kind::SlowChunkedLogin:
        return "POST /api/login HTTP/1.1\r\n" + host +
               "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    case SlowClients::Kind::SlowContinueLogin:
        return "POST /api/login HTTP/1.1\r\n" + host +
               "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(options.bodyLength) + "\r\n\r\n";
    case SlowClients::Kind::WebSocketHold:
        return "GET " + (options.path.empty() ? std::string("/api/ws") : options.path) +
               (token.empty() ? std::string() : "?token=" + token) + " HTTP/1.1\r\n" + host +
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n";
    case SlowClients::Kind::EventStream:
        return "GET " + (options.path.empty() ? std::string("/api/events/stream") : options.path) + " HTTP/1.1\r\n" +
               host + "Cookie: midi_session=" + options.session + "\r\n\r\n";
    }
    // Reached only for a value outside the enum.
    return {};
}

// What a kind sends once the answer to its first request has begun to come.
std::string afterAnswer(SlowClients::Kind kind, const std::string& hostHeader, const SlowClients::Options& options) {
    // Both kinds first send a whole GET of /favicon.ico; the second request is SlowLoginBody's or
    // Trickle's opening, which the trickle thread then extends.
    if (kind == SlowClients::Kind::SlowSecondLogin)
        return firstBytes(SlowClients::Kind::SlowLoginBody, hostHeader, options);
    if (kind == SlowClients::Kind::SecondHeadNeverEnds)
        return firstBytes(SlowClients::Kind::Trickle, hostHeader, options);
    return {};
}

// Loops because sendBytes may send less than asked; MSG_NOSIGNAL keeps a peer that closed from
// raising SIGPIPE. A return of zero or less stops quietly; a Poco exception reaches the
// constructor's catch.
void sendAll(Poco::Net::StreamSocket& socket, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const int n = socket.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

}  // namespace

SlowClients::SlowClients(const std::string& host, uint16_t port, int count, Kind kind, const Options& options) {
    const Poco::Net::SocketAddress address(host, port);
    // The Host header is the resolved address in "ip:port" form.
    const std::string first = firstBytes(kind, address.toString(), options);
    const std::string second = afterAnswer(kind, address.toString(), options);
    for (int i = 0; i < count; ++i) {
        try {
            Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
            // Set before connect so the window offered to the server stays small and its writes
            // back up sooner.
            if (kind == Kind::NeverRead) socket.setReceiveBufferSize(4096);
            // Binding before connect picks the source address; port 0 lets the kernel choose the
            // port.
            if (!options.from.empty()) socket.impl()->bind(Poco::Net::SocketAddress(options.from, 0));
            socket.connect(address, Poco::Timespan(5, 0));
            sendAll(socket, first);
            if (!second.empty()) {
                // The next request on the kept-alive connection once its first is answered.
                pollfd answered{socket.impl()->sockfd(), POLLIN, 0};
                // Waits up to 5 s for the first byte of the answer; on timeout or error the socket
                // is not kept and closes as the local goes out of scope.
                if (::poll(&answered, 1, 5000) != 1) continue;
                sendAll(socket, second);
            }
            // A copied Poco StreamSocket shares the same underlying socket, so it stays open after
            // the local is destroyed.
            sockets.push_back(socket);
        } catch (const Poco::Exception&) {
            // Refused or closed: the server chose not to serve it.
        }
    }
    // One more byte of a head or body that never ends; of a chunked body, one more chunk.
    if (kind == Kind::SlowChunkedLogin)
        sender = std::thread([this, period = options.period] { trickle(period, "1\r\nX\r\n"); });
    else if (kind == Kind::Trickle || kind == Kind::SlowLoginBody || kind == Kind::SlowSecondLogin ||
             kind == Kind::SecondHeadNeverEnds || kind == Kind::SlowContinueLogin)
        sender = std::thread([this, period = options.period] { trickle(period, "X"); });
}

SlowClients::~SlowClients() {
    {
        // Set under the mutex so the trickle's wait_for predicate cannot miss it between checks.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    cv.notify_all();
    // The sender is joined before the sockets close, so it never sends on a closed one.
    if (sender.joinable()) sender.join();
    for (auto& socket : sockets) {
        try {
            socket.close();
        } catch (const Poco::Exception&) {
        }
    }
}

void SlowClients::readWhatCame() {
    // Resizing keeps earlier results; only new entries start as not ended, so a socket once marked
    // ended stays ended.
    received.resize(sockets.size());
    ended.resize(sockets.size(), false);
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        char bytes[4096];
        while (!ended[i]) {
            // MSG_DONTWAIT returns at once; the loop drains 4096 bytes at a time until nothing
            // more is queued.
            const ssize_t n = ::recv(sockets[i].impl()->sockfd(), bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) {
                received[i].append(bytes, static_cast<std::size_t>(n));
            } else {
                // 0 means the peer closed; any error other than EAGAIN or EWOULDBLOCK, such as a
                // reset, also counts as ended. EAGAIN only means nothing more yet.
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended[i] = true;
                break;
            }
        }
    }
}

int SlowClients::stillOpen() {
    readWhatCame();
    return static_cast<int>(std::count(ended.begin(), ended.end(), false));
}

int SlowClients::unanswered() {
    readWhatCame();
    int count = 0;
    // Counts sockets still open whose received text is empty.
    for (std::size_t i = 0; i < sockets.size(); ++i) count += !ended[i] && received[i].empty();
    return count;
}

int SlowClients::answerWaiting() const {
    int count = 0;
    for (const auto& socket : sockets) {
        int waiting = 0;
        // FIONREAD reports bytes queued for reading without taking them; a failing ioctl counts as
        // no answer.
        if (::ioctl(socket.impl()->sockfd(), FIONREAD, &waiting) == 0 && waiting > 0) ++count;
    }
    return count;
}

std::vector<std::string> SlowClients::statusLines() {
    readWhatCame();
    std::vector<std::string> lines;
    for (const auto& text : received)
        if (!text.empty()) lines.push_back(text.substr(0, text.find("\r\n")));
    return lines;
}

void SlowClients::trickle(std::chrono::milliseconds period, const std::string& drop) {
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns true as soon as stopping is set, ending the loop; otherwise after each
    // period the drop goes to every socket, including those the server closed, whose errors are
    // swallowed.
    while (!cv.wait_for(lock, period, [this] { return stopping; })) {
        for (auto& socket : sockets) {
            try {
                socket.sendBytes(drop.data(), static_cast<int>(drop.size()), MSG_NOSIGNAL);
            } catch (const Poco::Exception&) {
            }
        }
    }
}
