#pragma once

#include "core/Clock.h"
#include "core/HttpHandlerFactory.h"

#include <memory>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Poco {
class Logger;
class ThreadPool;
namespace Net {
class TCPServerDispatcher;
}
}  // namespace Poco

class HttpServerLoad;

// An HTTP server on a bound, listening socket, serving its connections on `pool`
// (HttpConnection tells how). Its accepting thread sleeps until a connection comes
// or a stop wakes it, so an idle server costs no wake-ups. A remote connection gets
// no thread before the head of its first request has come whole, and where the head
// shows no right the door asks for (HttpHandlerFactory::standing), before a short
// body has come too: the accepting thread reads them for a thousand connections at
// once on one epoll set, each phase against its own time (WaitingRoom holds the rules).
// Its threads (the params' maximum, or the pool's) are shared out by ShareLimits::of:
// remote connections beyond their share, beyond their address's part of it, or, where
// the head shows no right, beyond the part for those (ShareLimits::unproven), wait
// read for a place to be given back, each address's first before any address's
// second, and are closed unanswered once their request's time is out, so no number
// of hosts can take the threads loopback keeps, nor those who have not shown the
// right the threads of those who have, and a crowd does not shut out a host that
// comes once.
class HttpListener {
public:
    // How long accepting rests after it failed (out of descriptors, say) before it tries again.
    static constexpr std::chrono::milliseconds kRetryPause{50};
    // Remote connections held at once before they have a thread (fewer where the process
    // may open few descriptors; beyond them a crowd's oldest make way), how much of a head
    // is read (a longer one is left for the connection to refuse), and how much of a body
    // is read with it (of a longer one, its first part): at most 48 MB held for a crowd that sends the longest of both.
    static constexpr std::size_t kMaxWaiting = 1024;
    static constexpr std::size_t kMaxHead = 32 * 1024;
    static constexpr std::size_t kMaxEarlyBody = 16 * 1024;
    // The time of a body from one that has shown no right: from its head in the waiting
    // room, and for what is left of its request once it has a thread.
    static constexpr Clock::Micros kUnprovenBodyTime = std::chrono::seconds(3);
    // How often (2 ms apart) a stop wakes the threads still looking for work.
    static constexpr int kStopWakeRounds = 500;

    // `threadName` (at most 15 characters) names the accepting thread for profiles.
    HttpListener(HttpHandlerFactory::Ptr factory, Poco::ThreadPool& pool, const Poco::Net::ServerSocket& socket,
                 Poco::Net::HTTPServerParams::Ptr params, std::string threadName = "qv-http-accept",
                 Clock& clock = Clock::system());
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    // Accepts connections until a stop; again after one.
    void start();
    // Accepts no more connections and drops those waiting for a thread; open ones go on.
    void stop();
    // Stops, then ends every open connection: at once with `abortCurrent`, else
    // each once its request under way has been answered, which reads and sends
    // then have HttpConnection::kStopGrace for.
    void stopAll(bool abortCurrent = false);

private:
    struct Pending;
    void run();
    // Takes what has come of a head; false once it is whole (`whole`) or cannot come.
    static bool readHead(int fd, std::string& head, bool& whole);
    // Gives a thread to a connection whose first request has been read (`early`, taken
    // once it has a place; whole by `deadline`; it reached the door at `arrived`); false
    // when it finds no place.
    bool dispatch(int fd, const Poco::Net::IPAddress& address, bool unproven, std::string& early,
                  Clock::Micros deadline, Clock::Micros arrived);
    // Whether `head` shows no right the door asks for, and the length of the body to read
    // with it (0: none, or left for the connection).
    std::pair<bool, std::size_t> firstRequest(const std::string& head);
    // Rests after a failure; false once stopped.
    bool pause();

    HttpHandlerFactory::Ptr factory;
    Poco::ThreadPool& pool;
    Poco::Net::ServerSocket socket;
    Poco::Net::HTTPServerParams::Ptr params;
    const std::string threadName;
    Clock& clock;
    Poco::Logger& logger;
    const std::shared_ptr<HttpServerLoad> load;

    std::mutex lifecycle;
    PollWakeup wakeup;
    std::thread acceptor;
    Poco::Net::TCPServerDispatcher* dispatcher = nullptr;
};
