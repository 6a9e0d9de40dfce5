/*
 * Runs a client WebSocket by hand over a StreamSocket: open connects with connectWithin, writes
 * the upgrade request and reads the answer head under one deadline, handing any bytes after it to
 * the message reader. poll then waits for data or a wakeup, receive takes frames from the reader
 * and reads more only as needed, and sendFrame masks and writes through sendWhole. Waits are cut
 * into 100 ms slices so stopRequested is seen promptly.
 */
#include "console/WebSocketLink.h"

#include "console/ConnectWithin.h"

#include "console/SendWhole.h"

#include "console/QuickAck.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/String.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <sstream>
#include <vector>

namespace {

// The longest single poll, so a stop request is noticed within about this long.
constexpr Clock::Micros kSlice{100'000};
// Bound on the upgrade answer's head before its blank line must have come.
constexpr std::size_t kMaxHandshakeAnswer = 16384;
Poco::Timespan timespan(Clock::Micros d) { return Poco::Timespan(d.count() / 1'000'000, d.count() % 1'000'000); }

}  // namespace

WebSocketLink::WebSocketLink(Options options_, Clock& clock_, std::function<bool()> stopRequested_)
    : options(options_),
      clock(clock_),
      stopRequested(std::move(stopRequested_)),
      decoder(options_.maxMessage),
      maskKeys(std::random_device{}()) {}

bool WebSocketLink::waitReadable(Clock::Micros deadline) {
    for (;;) {
        if (stopRequested()) return false;
        const Clock::Micros left = deadline - clock.now();
        if (left <= Clock::Micros::zero()) return false;
        // Each slice is cut to what is left, so the wait ends at the deadline itself.
        if (socket.poll(timespan(std::min(left, kSlice)), Poco::Net::Socket::SELECT_READ)) return true;
    }
}

bool WebSocketLink::readSome() {
    char buf[16384];
    const int n = socket.receiveBytes(buf, sizeof buf);
    if (n <= 0) return false;
    acknowledgeAtOnce(socket);
    decoder.feed(buf, static_cast<std::size_t>(n));
    return true;
}

bool WebSocketLink::open(const std::string& host, int port, const std::string& hostHeader, const std::string& path) {
    if (!connectWithin(socket, host, static_cast<Poco::UInt16>(port), clock, options.connectTimeout, stopRequested))
        return false;
    try {
        socket.setSendTimeout(timespan(options.sendTimeout));
        // Only a positive limit is set; TCP_USER_TIMEOUT takes milliseconds, so 4'000'000 µs
        // becomes 4000.
        if (options.unacknowledgedLimit > Clock::Micros::zero())
            socket.setOption(IPPROTO_TCP, TCP_USER_TIMEOUT,
                             static_cast<unsigned int>(options.unacknowledgedLimit.count() / 1000));
    } catch (const Poco::Exception& e) {
        timeoutError = e.displayText();
    }

    // Sixteen random bytes, base64-encoded, form the Sec-WebSocket-Key that the answer's accept
    // value is checked against below.
    std::string key(16, '\0');
    for (auto& c : key) c = static_cast<char>(maskKeys() & 0xFF);
    key = WsFrameCodec::base64(key);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setHost(hostHeader);
    request.set("Connection", "Upgrade");
    request.set("Upgrade", "websocket");
    request.set("Sec-WebSocket-Version", Poco::Net::WebSocket::WEBSOCKET_VERSION);
    request.set("Sec-WebSocket-Key", key);
    std::ostringstream text;
    request.write(text);
    const std::string bytes = text.str();
    // The request goes out with one plain send, bounded per call by the send timeout set above.
    socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));

    // The answer's head, read within the handshake timeout whatever the pace of the peer.
    std::string head;
    const Clock::Micros deadline = clock.now() + options.handshakeTimeout;
    std::size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        // Checked before each read, so the head may pass the bound by up to one 4096-byte read
        // before this throws.
        if (head.size() > kMaxHandshakeAnswer)
            throw Poco::Net::WebSocketException("WebSocket handshake answer too long");
        if (!waitReadable(deadline)) {
            // A stop makes open return false quietly; only a real timeout throws.
            if (stopRequested()) return false;
            throw Poco::Net::WebSocketException("No WebSocket handshake answer within the timeout",
                                                Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE);
        }
        char buf[4096];
        const int n = socket.receiveBytes(buf, sizeof buf);
        if (n <= 0) throw Poco::Net::WebSocketException("Connection closed during the WebSocket handshake");
        head.append(buf, static_cast<std::size_t>(n));
    }
    // Frames sent right behind the answer belong to the connection.
    decoder.feed(head.data() + end + 4, head.size() - end - 4);
    // The head is cut at the blank line before it is parsed, so the parser never sees frame bytes.
    head.resize(end + 4);

    Poco::Net::HTTPResponse response;
    std::istringstream in(head);
    response.read(in);
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS)
        throw Poco::Net::WebSocketException("Cannot upgrade to WebSocket connection", response.getReason(),
                                            Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE);
    // Upgrade is compared without case; the accept value must equal what acceptKey derives from
    // the key sent.
    if (Poco::icompare(response.get("Upgrade", ""), "websocket") != 0 ||
        response.get("Sec-WebSocket-Accept", "") != WsFrameCodec::acceptKey(key))
        throw Poco::Net::WebSocketException("Invalid WebSocket handshake answer",
                                            Poco::Net::WebSocket::WS_ERR_HANDSHAKE_ACCEPT);
    return true;
}

void WebSocketLink::sendFrame(int flags, const std::string& payload) {
    const std::string frame = WsFrameCodec::encodeClientFrame(flags, payload.data(), payload.size(), maskKeys());
    // Each frame gets a fresh mask key and its own deadline of now plus the send timeout.
    sendWhole(socket, frame.data(), frame.size(), clock, clock.now() + options.sendTimeout, stopRequested);
}

bool WebSocketLink::poll(PollWakeup& wake, Clock::Micros deadline) {
    // A frame already begun in the buffer counts as readable, so receive takes over and its frame
    // timeout bounds the rest.
    if (decoder.holdsPartialFrame()) return true;
    std::vector<pollfd> fds{{socket.impl()->sockfd(), POLLIN, 0}};
    wake.waitUntil(clock, fds, deadline);
    // Any revents, error or hangup included, counts as readable; receive then finds the closed
    // state.
    return fds[0].revents != 0;
}

WebSocketLink::Received WebSocketLink::receive(WsFrame& frame) {
    // One deadline for the whole call: however many reads it takes, the frame must be done by now
    // plus the frame timeout.
    const Clock::Micros deadline = clock.now() + options.frameTimeout;
    // The reader's frame count at the start tells below whether a fragment was consumed.
    const std::uint64_t framesTaken = decoder.framesTaken();
    for (;;) {
        switch (decoder.next(frame)) {
            case WsMessageReader::Status::Message:
                return Received::Frame;
            case WsMessageReader::Status::TooLarge:
                throw Poco::Net::WebSocketException(decoder.tooLargeCause(), Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
            case WsMessageReader::Status::Broken:  // a console's frames are read leniently: never
            case WsMessageReader::Status::NeedMore:
                break;
        }
        // A fragment hands the caller's loop its turn, as any frame does.
        if (decoder.framesTaken() != framesTaken) return Received::Fragment;
        if (!waitReadable(deadline)) {
            if (stopRequested()) return Received::Stopped;
            // A frame begun and not finished in time: however slowly it comes, it ends here.
            if (decoder.holdsPartialFrame())
                throw Poco::Net::WebSocketException("Frame not complete within the receive timeout",
                                                    Poco::Net::WebSocket::WS_ERR_INCOMPLETE_FRAME);
            throw Poco::TimeoutException("No frame within the receive timeout");
        }
        if (!readSome()) return Received::Closed;
    }
}

void WebSocketLink::close() {
    // Bytes still unacknowledged would be sent again whenever the peer's link returns.
    int unacknowledged = 0;
    // SIOCOUTQ gives the bytes still in the send queue, unacknowledged ones included; with any
    // left the link is reset rather than closed in order.
    if (::ioctl(socket.impl()->sockfd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) {
        abort();
        return;
    }
    try {
        // A close frame with a two-byte status code; each step below swallows its own failure so
        // the socket is closed anyway.
        const std::string normal("\x03\xE8", 2);
        sendFrame(WsFrameCodec::kFin | WsFrameCodec::kClose, normal);
    } catch (...) {
    }
    try {
        socket.shutdown();
    } catch (...) {
    }
    try {
        socket.close();
    } catch (...) {
    }
}

void WebSocketLink::abort() {
    try {
        // Linger on with zero time makes close send a reset and drop the send queue.
        socket.setLinger(true, 0);
        socket.close();
    } catch (...) {
    }
}
