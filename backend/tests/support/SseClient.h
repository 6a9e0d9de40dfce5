#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A server-sent event stream read by Poco's HTTP client: the answer's head, then the
// body cut into its pieces (each ends in an empty line), as they arrive.
class SseClient {
public:
    // Connects from the calling thread's network and reads the head; the body is read
    // on a thread of its own. A session cookie is sent when one is given.
    SseClient(const std::string& host, unsigned short port, const std::string& path,
              const std::string& sessionCookie = {});
    ~SseClient();
    SseClient(const SseClient&) = delete;
    SseClient& operator=(const SseClient&) = delete;

    int status() const { return head.getStatus(); }
    const Poco::Net::HTTPResponse& response() const { return head; }

    // The next piece without its closing blank line ("retry: 3000", "data: {...}",
    // ":ping"); nothing when none came in time or the stream ended first.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Pieces until one starting with "data: " holds `text`; the data pieces seen on the way
    // (the match last). Empty when it did not come in time.
    std::vector<std::string> dataUntil(const std::string& text,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True once the server ended the body, within the timeout.
    bool waitEnded(std::chrono::milliseconds timeout);
    // Everything of the body after the head that has arrived so far.
    std::string bodySoFar() const;

private:
    void read();

    Poco::Net::HTTPClientSession session;
    Poco::Net::HTTPResponse head;
    std::istream* body = nullptr;
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::string raw;
    std::size_t taken = 0;
    bool ended = false;
    std::thread reader;
};
