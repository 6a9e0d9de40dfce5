#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP path on loopback to `targetPort` that delays each direction by `oneWay`, as a
// slow VPN or cellular link does, and can be cut and restored. Bytes that entered the
// link before a cut still arrive on time; bytes that enter while it is cut wait, and are
// delivered when it is restored, as a link that came back delivers what the kernel kept
// retrying. Every connection made to port() is carried the same way.
class DelayLink {
public:
    DelayLink(int targetPort, std::chrono::milliseconds oneWay);
    ~DelayLink();
    DelayLink(const DelayLink&) = delete;
    DelayLink& operator=(const DelayLink&) = delete;

    int port() const { return listenPort; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(listenPort); }

    void cut();
    void restore();
    // Bytes held by the cut, in both directions, not yet delivered.
    std::size_t heldBytes() const;

private:
    struct Chunk {
        std::chrono::steady_clock::time_point due;
        bool held;
        bool end;  // the sender closed its side
        std::string bytes;
    };
    struct Pipe {
        int from = -1;
        int to = -1;
        std::deque<Chunk> chunks;
        std::thread reader;
        std::thread writer;
    };

    void acceptLoop();
    void readLoop(Pipe& pipe);
    void writeLoop(Pipe& pipe);

    const int targetPort;
    const std::chrono::milliseconds oneWay;
    int listenFd = -1;
    int listenPort = 0;
    std::atomic<bool> stopping{false};
    bool isCut = false;
    mutable std::mutex lock;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::vector<int> sockets;
    std::thread acceptor;
};
