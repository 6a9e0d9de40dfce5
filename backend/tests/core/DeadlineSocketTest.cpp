#include "core/DeadlineSocket.h"

#include "core/HttpServerLoad.h"

#include "support/ManualClock.h"
#include "support/WaitUntil.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr Clock::Micros kWindow = DeadlineSocketImpl::kSendTimeout;

// A server's socket to a reader the test drives: the reader takes what has come only
// when told, and time moves only when the test moves it.
class SlowReader {
public:
    SlowReader() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Poco::SystemException("socketpair");
        readerFd = fds[1];
        const int small = 4096;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        impl = new DeadlineSocketImpl(fds[0], std::make_shared<HttpServerLoad>(4), std::make_shared<int>(0), clock);
        socket = Poco::Net::StreamSocket(impl);
    }
    ~SlowReader() {
        ::close(readerFd);
        if (pending.valid()) pending.wait();
    }

    // Fills the socket's buffers with what the reader has not taken yet.
    void fillBuffers() {
        const std::vector<char> chunk(4096, 'f');
        while (::send(impl->sockfd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
    // Sends `bytes` on another thread: the bytes sent, or -1 when the send was cut.
    void startSend(std::size_t bytes) {
        pending = std::async(std::launch::async, [this, bytes] {
            const std::string data(bytes, 'e');
            try {
                return impl->sendBytes(data.data(), static_cast<int>(data.size()));
            } catch (const Poco::Exception&) {
                return -1;
            }
        });
    }
    // The send waits for the reader with `deadline`, and nothing but the reader or the
    // clock can wake it: its socket takes no more. The socket is looked at first, so the
    // wait seen after it cannot be one about to end on room made before.
    bool blockedUntil(Clock::Micros deadline) {
        pollfd out{impl->sockfd(), POLLOUT, 0};
        return ::poll(&out, 1, 0) == 0 && clock.waiting() == 1 && clock.earliestDeadline() == deadline;
    }
    bool waitsUntil(Clock::Micros deadline) {
        return waitUntil([&] { return blockedUntil(deadline); });
    }
    // The reader takes what had come when it looked, never what the send adds while it
    // reads: else, on a busy machine, one catching up can take the whole event.
    std::size_t catchUp() {
        int come = 0;
        if (::ioctl(readerFd, FIONREAD, &come) != 0) throw Poco::SystemException("FIONREAD");
        std::vector<char> buffer(static_cast<std::size_t>(come));
        std::size_t taken = 0;
        while (taken < buffer.size()) {
            const ssize_t n = ::recv(readerFd, buffer.data() + taken, buffer.size() - taken, MSG_DONTWAIT);
            if (n <= 0) break;
            taken += static_cast<std::size_t>(n);
        }
        return taken;
    }
    bool sendEnded() { return pending.wait_for(0s) == std::future_status::ready; }
    // Reads until the send has ended; its result.
    int finish() {
        EXPECT_TRUE(waitUntil([&] {
            catchUp();
            return sendEnded();
        }));
        return pending.get();
    }

    ManualClock clock;
    DeadlineSocketImpl* impl = nullptr;
    Poco::Net::StreamSocket socket;
    int readerFd = -1;
    std::future<int> pending;
};

struct SendWindowCase {
    const char* name;
    // When the next event starts after the one before it began.
    Clock::Micros startsAfter;
    // Pauses of the reader, each shorter than the window, each followed by catching up.
    int pauses;
    // The reader stops reading for good.
    bool staysBehind;
};

TEST(DeadlineSocket, EverySendHasAWindowFromTheLastProgress) {
    const SendWindowCase cases[] = {
        {"an event right after the one before", 0ms, 0, false},
        {"an event half way through the window before", kWindow / 2, 0, false},
        {"an event 0.1 s before the window before ends", kWindow - 100ms, 0, false},
        {"an event after the window before has ended", kWindow + 1s, 0, false},
        {"a reader slow for a moment, now and then", kWindow - 100ms, 3, false},
        {"a reader that stays behind", kWindow - 100ms, 0, true},
        {"a reader that pauses, then stays behind", 0ms, 2, true},
    };
    for (const SendWindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        SlowReader reader;
        const std::string first = "event: one\n\n";
        ASSERT_EQ(reader.impl->sendBytes(first.data(), static_cast<int>(first.size())),
                  static_cast<int>(first.size()));
        reader.clock.advance(c.startsAfter);
        reader.fillBuffers();
        // Several times the socket's buffers: it goes out in steps as the reader takes it.
        constexpr std::size_t kEvent = 1 << 20;
        reader.startSend(kEvent);
        ASSERT_TRUE(reader.waitsUntil(reader.clock.peek() + kWindow)) << "a window of its own";

        for (int pause = 0; pause < c.pauses; ++pause) {
            reader.clock.advance(kWindow - 1ms);
            ASSERT_TRUE(reader.waitsUntil(reader.clock.peek() + 1ms)) << "not cut before the window has passed";
            ASSERT_GT(reader.catchUp(), 0u);
            ASSERT_TRUE(waitUntil([&] {
                return reader.sendEnded() || reader.blockedUntil(reader.clock.peek() + kWindow);
            })) << "the reader's progress starts the window again";
            ASSERT_FALSE(reader.sendEnded()) << "more than the buffers hold is left";
        }
        if (!c.staysBehind) {
            EXPECT_EQ(reader.finish(), static_cast<int>(kEvent));
            EXPECT_FALSE(reader.impl->broken());
            continue;
        }
        reader.clock.advance(kWindow);
        ASSERT_TRUE(waitUntil([&] { return reader.sendEnded(); }));
        EXPECT_EQ(reader.pending.get(), -1) << "cut once the reader took nothing for a whole window";
        EXPECT_TRUE(reader.impl->broken());
        EXPECT_THROW(reader.impl->sendBytes(first.data(), static_cast<int>(first.size())), Poco::Exception)
            << "nothing more is queued for a reader cut off";
    }
}

}  // namespace
