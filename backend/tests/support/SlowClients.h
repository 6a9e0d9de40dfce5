#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Connections from the calling thread's network that take a server's time, each
// made as one kind of hostile or careless peer:
// - Trickle: sends a request head one byte per period and never finishes it;
// - IdleKeepAlive: asks one whole request, then idles on the kept-alive connection
//   (its answer left unread);
// - Empty: sends nothing at all;
// - NeverRead: with a small receive buffer, asks kPipelined requests for the largest
//   compiled-in file at once (with `session` as their login when not empty) and never
//   reads an answer;
// - WrongLogins: asks kPipelined logins with a wrong password at once, answers unread;
// - SlowLoginBody: sends a login's whole head, then its body one byte per period, never
//   ending it;
// - SlowSecondLogin: a whole GET of "/favicon.ico", then, once its answer has begun, on the
//   same kept-alive connection a SlowLoginBody;
// - SecondHeadNeverEnds: the same, with a second head as Trickle's;
// - SlowChunkedLogin: a login's head with a chunked body, then one chunk of a byte per
//   period, never the last;
// - SlowContinueLogin: a SlowLoginBody whose head expects "100 Continue";
// - WebSocketHold: completes a WebSocket handshake on `path` (default "/api/ws"; with
//   `token` as its "token" parameter when not empty) and then holds the session, reading
//   nothing;
// - EventStream: opens an event stream of the web port at `path` (default
//   "/api/events/stream") with `session` as its login and holds it, reading nothing.
// Connections come from the address `from` of that network when it is not empty.
// A connection the server closes stays closed.
class SlowClients {
public:
    enum class Kind {
        Trickle,
        IdleKeepAlive,
        Empty,
        NeverRead,
        WrongLogins,
        SlowLoginBody,
        SlowSecondLogin,
        SecondHeadNeverEnds,
        SlowChunkedLogin,
        SlowContinueLogin,
        WebSocketHold,
        EventStream
    };
    static constexpr int kPipelined = 20;
    static constexpr const char* kLargeFile = "/assets/index.js";

    struct Options {
        std::chrono::milliseconds period = std::chrono::seconds(3);
        std::string from;
        std::string token;
        std::string session;
        std::string path;
        // The length a slow login body announces.
        std::size_t bodyLength = 200;
        // How much of a slow login body goes out at once, before the rest comes a byte a period.
        std::size_t bodyAtOnce = 0;
    };

    SlowClients(const std::string& host, uint16_t port, int count, Kind kind) : SlowClients(host, port, count, kind, Options{}) {}
    SlowClients(const std::string& host, uint16_t port, int count, Kind kind, const Options& options);
    ~SlowClients();
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    // How many connections were made (the server may have closed some since).
    int connected() const { return static_cast<int>(sockets.size()); }
    // Both read what has come so far (not for NeverRead, which must never read).
    // How many of them the server has not closed.
    int stillOpen();
    // How many are open with nothing received yet.
    int unanswered();
    // How many have bytes of an answer waiting; reads nothing, so fit for NeverRead.
    int answerWaiting() const;
    // The first line of each answer that has begun.
    std::vector<std::string> statusLines();

private:
    void trickle(std::chrono::milliseconds period, const std::string& drop);
    void readWhatCame();

    std::vector<Poco::Net::StreamSocket> sockets;
    std::vector<std::string> received;
    std::vector<bool> ended;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    std::thread sender;
};
