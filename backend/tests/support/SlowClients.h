#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Connections from the calling thread's network that take a server's time: each
// either sends a request head one byte per period and never finishes it, or asks
// one whole request and then idles on the kept-alive connection (its answer left
// unread).
// A connection the server closes stays closed.
class SlowClients {
public:
    enum class Kind { Trickle, IdleKeepAlive };

    SlowClients(const std::string& host, uint16_t port, int count, Kind kind,
                std::chrono::milliseconds period = std::chrono::seconds(3));
    ~SlowClients();
    SlowClients(const SlowClients&) = delete;
    SlowClients& operator=(const SlowClients&) = delete;

    // How many connections were made (the server may have closed some since).
    int connected() const { return static_cast<int>(sockets.size()); }

private:
    void trickle(std::chrono::milliseconds period);

    std::vector<Poco::Net::StreamSocket> sockets;
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    std::thread sender;
};
