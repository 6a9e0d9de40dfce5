/*
 * Bounds a TCP connect and a host-name lookup so that a stop request ends either within one 100 ms
 * slice. The connect is polled non-blocking until it is writable, failed or timed out, and the
 * lookup runs on a detached thread whose result the caller polls for.
 */
#include "console/ConnectWithin.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// The longest a stop request goes unnoticed in either waiting loop.
constexpr Clock::Micros kSlice{100'000};

// Whole seconds and the rest: 1'250'000 µs is 1 s and 250'000 µs.
Poco::Timespan timespan(Clock::Micros d) { return Poco::Timespan(d.count() / 1'000'000, d.count() % 1'000'000); }

// The exceptions a blocking connect throws for the same errors.
[[noreturn]] void fail(int code, const std::string& address) {
    switch (code) {
        case ECONNREFUSED:
            throw Poco::Net::ConnectionRefusedException(address, code);
        case ETIMEDOUT:
            throw Poco::TimeoutException("connect timed out", address, code);
        case ECONNRESET:
            throw Poco::Net::ConnectionResetException(address, code);
        default:
            throw Poco::Net::NetException(std::strerror(code), address, code);
    }
}

}  // namespace

bool connectWithin(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address, Clock& clock,
                   Clock::Micros timeout, const std::function<bool()>& stopRequested) {
    // Fails at once (throwing) only for what needs no answer from the peer.
    socket.connectNB(address);
    const Clock::Micros deadline = clock.now() + timeout;
    for (;;) {
        if (stopRequested()) {
            socket.close();
            return false;
        }
        // Each poll waits at most 100 ms and never past the deadline, e.g. 250 ms left gives polls
        // of 100, 100 and 50 ms.
        const Clock::Micros left = deadline - clock.now();
        if (left <= Clock::Micros::zero()) throw Poco::TimeoutException("connect timed out", address.toString());
        if (socket.poll(timespan(std::min(left, kSlice)),
                        Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR))
            break;
    }
    // Writable does not mean connected: the socket's pending error tells whether the connect
    // failed, and it becomes the exception a blocking connect throws.
    if (const int code = socket.impl()->socketError(); code != 0) fail(code, address.toString());
    // connectNB left the socket non-blocking, so it is put back to blocking, as a blocking connect
    // leaves it.
    socket.setBlocking(true);
    return true;
}

namespace {

// What the helper thread hands back; shared, so that it outlives a caller that stopped waiting.
struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::optional<Poco::Net::SocketAddress> address;
    std::exception_ptr failure;
};

}  // namespace

std::optional<Poco::Net::SocketAddress> lookUpWithin(const std::string& host, Poco::UInt16 port,
                                                     const std::function<bool()>& stopRequested) {
    Poco::Net::IPAddress ip;
    // A literal address needs no lookup, so no thread is started.
    if (Poco::Net::IPAddress::tryParse(host, ip)) return Poco::Net::SocketAddress(ip, port);
    auto lookup = std::make_shared<Lookup>();
    // The thread holds its own reference to the Lookup and copies of host and port, so it may
    // finish after the caller has returned.
    std::thread([lookup, host, port] {
        std::optional<Poco::Net::SocketAddress> address;
        std::exception_ptr failure;
        try {
            address.emplace(host, port);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(lookup->lock);
        lookup->address = std::move(address);
        lookup->failure = failure;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> guard(lookup->lock);
    while (!lookup->finished) {
        // A stop returns at once, and the thread's later result goes into a Lookup that only the
        // thread still holds.
        if (stopRequested()) return std::nullopt;
        lookup->done.wait_for(guard, std::chrono::microseconds(kSlice));
    }
    if (lookup->failure) std::rethrow_exception(lookup->failure);
    return lookup->address;
}

bool connectWithin(Poco::Net::StreamSocket& socket, const std::string& host, Poco::UInt16 port, Clock& clock,
                   Clock::Micros timeout, const std::function<bool()>& stopRequested) {
    const auto address = lookUpWithin(host, port, stopRequested);
    return address && connectWithin(socket, *address, clock, timeout, stopRequested);
}
