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
// no thread for any of its requests, the first or a later one on a connection kept
// alive, before it has come whole (of a long body, its first kMaxEarlyBody bytes),
// whatever its framing: the accepting thread reads them through RequestFraming for
// a thousand connections at once on one epoll set, each phase against its own time
// (WaitingRoom holds the rules), asks for a body announced with "Expect: 100-continue",
// and answers a malformed request itself, draining it until its peer stops sending.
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
    // may open few descriptors; beyond them a crowd's oldest make way), and how much of a
    // body is read with its head (of a longer one, its first part; where the head shows no
    // right, a longer one is refused with 413): with the longest head
    // (RequestFraming::kMaxHead), at most 48 MB held for a crowd that sends the longest of both.
    static constexpr std::size_t kMaxWaiting = 1024;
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
    enum class Read { More, Done, Gone };
    // Takes through its framing what has come of a request: Done once it is whole, malformed,
    // or has brought as much of its body as the room keeps; Gone once it cannot come.
    static Read readRequest(int fd, Pending& pending);
    // Gives a thread to a connection whose request has been read (`pending`, taken once it
    // has a place; whole by `deadline`); false when it finds no place.
    bool dispatch(int fd, const Poco::Net::IPAddress& address, bool unproven, Pending& pending,
                  Clock::Micros deadline);
    // Whether `head` shows no right the door asks for.
    bool unproven(const std::string& head);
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
