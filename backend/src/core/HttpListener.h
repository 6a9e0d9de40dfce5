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
// no thread before the head of its first request has come whole (within the params'
// timeout): the accepting thread reads the heads of up to kMaxArrivals at once, and
// when they are more, the address with most of them gives one up. Its threads (the
// params' maximum, or the pool's) are shared out by ShareLimits::of: remote
// connections beyond their share, beyond their address's part of it, or, where the
// head shows no right the door asks for (HttpHandlerFactory::standing), beyond the
// part for those (ShareLimits::unproven), wait with their head read for a place to be
// given back, each address's first before any address's second, and are closed
// unanswered once their head's time is out, so no number of hosts can take the
// threads loopback keeps, nor those who have not shown the right the threads of
// those who have, and a crowd does not shut out a host that comes once.
class HttpListener {
public:
    // How long accepting rests after it failed (out of descriptors, say) before it tries again.
    static constexpr std::chrono::milliseconds kRetryPause{50};
    // Remote connections whose first head is read at once by the accepting thread, or that
    // wait for a place, and how much of a head it reads (a longer one is left for the
    // connection to refuse).
    static constexpr std::size_t kMaxArrivals = 256;
    static constexpr std::size_t kMaxHead = 32 * 1024;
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
    struct Arrival;
    void run();
    // Takes what has come of `arrival`'s head; false once it is whole or cannot come.
    static bool readHead(Arrival& arrival, bool& whole);
    // Gives a thread to a connection whose first head has been read; false when it finds
    // no place.
    bool dispatch(Arrival& arrival);
    bool unprovenHead(const std::string& head);
    // Gives places to the connections waiting for one (`all`, since places were given
    // back, or only those whose head just came), fairly by address; those whose time is
    // out are closed.
    void placeWaiting(std::vector<Arrival>& arrivals, Clock::Micros now, bool all);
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
