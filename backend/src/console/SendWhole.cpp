/*
 * Writes a buffer with non-blocking sends and waits for writability in short polls between them,
 * so the whole frame is bound by the deadline and a stop is seen within one poll slice.
 */
#include "console/SendWhole.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace {

// A blocked write looks at the stop request this often.
constexpr int kStopCheckMs = 100;

}  // namespace

void sendWhole(Poco::Net::StreamSocket& socket, const char* data, std::size_t size, Clock& clock,
               Clock::Micros deadline, const std::function<bool()>& stopRequested) {
    const int fd = socket.impl()->sockfd();
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL makes a write to a closed peer an error instead of SIGPIPE; MSG_DONTWAIT
        // keeps each call from blocking.
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            throw Poco::Net::ConnectionResetException("connection closed while sending");
        if (stopRequested && stopRequested()) throw Poco::IOException("stopped while sending");
        const Clock::Micros now = clock.now();
        if (now >= deadline) throw Poco::TimeoutException("frame not written within its deadline");
        // One millisecond is added so a remainder under a millisecond polls for 1 ms instead of 0
        // and does not spin.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kStopCheckMs)));
    }
}
