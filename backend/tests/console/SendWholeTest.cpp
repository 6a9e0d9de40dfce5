#include "console/SendWhole.h"
#include "support/ManualClock.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A peer that takes one byte a second: the writer's small kernel buffer fills, and a
// frame far larger than it can only go out at the peer's pace.
class SlowReader : public testing::Test {
protected:
    void SetUp() override {
        writer.connect(server.address());
        peer = server.acceptConnection();
        const int small = 4096;
        ::setsockopt(writer.impl()->sockfd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(peer.impl()->sockfd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        reader = std::thread([this] {
            std::vector<char> buffer(1 << 16);
            while (!done) {
                if (peer.receiveBytes(buffer.data(), drain ? static_cast<int>(buffer.size()) : 1) <= 0) return;
                if (!drain) std::this_thread::sleep_for(1s);
            }
        });
    }
    void TearDown() override {
        done = true;
        writer.close();
        peer.shutdown();
        reader.join();
    }

    Poco::Net::ServerSocket server{Poco::Net::SocketAddress("127.0.0.1", 0)};
    Poco::Net::StreamSocket writer;
    Poco::Net::StreamSocket peer;
    // The write ends within a few seconds. If it does not (its rule is broken), the peer
    // takes everything from then on, so the write ends and the test fails instead of hanging.
    bool endsSoon(std::future<void>& write) {
        if (write.wait_for(5s) == std::future_status::ready) return true;
        drain = true;
        return false;
    }

    std::atomic<bool> done{false};
    std::atomic<bool> drain{false};
    std::thread reader;
    ManualClock clock;
    const std::string frame = std::string(1 << 20, 'x');
};

TEST_F(SlowReader, AFrameNotWrittenWholeByItsDeadlineFails) {
    const auto deadline = clock.now() + 1s;
    auto write = std::async(std::launch::async, [&] {
        sendWhole(writer, frame.data(), frame.size(), clock, deadline, nullptr);
    });
    EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout) << "the peer still takes bytes";
    clock.advanceTo(deadline);
    ASSERT_TRUE(endsSoon(write)) << "the deadline ends the write";
    EXPECT_THROW(write.get(), Poco::TimeoutException);
}

TEST_F(SlowReader, AStopEndsAWriteTheDeadlineHasNotEnded) {
    std::atomic<bool> stop{false};
    auto write = std::async(std::launch::async, [&] {
        sendWhole(writer, frame.data(), frame.size(), clock, clock.now() + 10s, [&] { return stop.load(); });
    });
    EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout);
    stop = true;
    ASSERT_TRUE(endsSoon(write)) << "the stop ends the write";
    EXPECT_THROW(write.get(), Poco::IOException);
}

}  // namespace
