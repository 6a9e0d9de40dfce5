#include "console/ConnectWithin.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr Clock::Micros kSlice{100'000};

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
        const Clock::Micros left = deadline - clock.now();
        if (left <= Clock::Micros::zero()) throw Poco::TimeoutException("connect timed out", address.toString());
        if (socket.poll(timespan(std::min(left, kSlice)),
                        Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR))
            break;
    }
    if (const int code = socket.impl()->socketError(); code != 0) fail(code, address.toString());
    socket.setBlocking(true);
    return true;
}
