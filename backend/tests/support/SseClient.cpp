/*
 * Sends one GET with Accept text/event-stream and an optional midi_session cookie, and reads the
 * response head in the constructor; a reader thread then appends body bytes to raw. next waits on
 * the condition variable and cuts raw at each "\n\n" from offset taken; ended is set when the body
 * ends or a read throws. The destructor shuts the socket down to unblock the reader before joining
 * it.
 */
#include "support/SseClient.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/StreamSocket.h>

SseClient::SseClient(const std::string& host, unsigned short port, const std::string& path,
                     const std::string& sessionCookie)
    : session(host, port) {
    // Also bounds the reader's blocking reads, so a stream quiet for 30 s ends in an exception and
    // counts as ended.
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Accept", "text/event-stream");
    if (!sessionCookie.empty()) {
        Poco::Net::NameValueCollection cookies;
        cookies.add("midi_session", sessionCookie);
        request.setCookies(cookies);
    }
    session.sendRequest(request);
    body = &session.receiveResponse(head);
    reader = std::thread([this] { read(); });
}

SseClient::~SseClient() {
    try {
        session.socket().shutdown();
    } catch (...) {
    }
    reader.join();
}

void SseClient::read() {
    char chunk[4096];
    for (;;) {
        std::streamsize n = 0;
        try {
            // The one-byte read blocks until data comes; readsome then takes up to 4095 bytes
            // already buffered without blocking.
            body->read(chunk, 1);
            n = body->gcount();
            if (n == 1) {
                const std::streamsize more = body->readsome(chunk + 1, sizeof chunk - 1);
                if (more > 0) n += more;
            }
        } catch (...) {
            // Any exception, including the one after the destructor's shutdown, counts as the end
            // of the body.
            n = 0;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (n <= 0) {
            ended = true;
            arrived.notify_all();
            return;
        }
        raw.append(chunk, static_cast<std::size_t>(n));
        arrived.notify_all();
    }
}

std::optional<std::string> SseClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    std::size_t end = std::string::npos;
    arrived.wait_for(guard, timeout, [&] {
        end = raw.find("\n\n", taken);
        return end != std::string::npos || ended;
    });
    if (end == std::string::npos) end = raw.find("\n\n", taken);
    if (end == std::string::npos) return std::nullopt;
    std::string piece = raw.substr(taken, end - taken);
    // taken skips the blank line: "data: x\n\nretry: 1\n\n" gives "data: x" and then "retry: 1".
    taken = end + 2;
    return piece;
}

std::vector<std::string> SseClient::dataUntil(const std::string& text, std::chrono::milliseconds timeout) {
    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each next gets only the time left to the overall deadline, so the whole call is bounded
        // by timeout.
        if (left.count() <= 0) return {};
        const auto piece = next(left);
        if (!piece) return {};
        // Pieces such as "retry: 3000" or ":ping" are skipped and not collected.
        if (piece->rfind("data: ", 0) != 0) continue;
        // The "data: " prefix is dropped from what is kept, but text is matched against the whole
        // piece.
        seen.push_back(piece->substr(6));
        if (piece->find(text) != std::string::npos) return seen;
    }
}

bool SseClient::waitEnded(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock);
    return arrived.wait_for(guard, timeout, [&] { return ended; });
}

std::string SseClient::bodySoFar() const {
    std::lock_guard<std::mutex> guard(lock);
    return raw;
}
