#include "rtp/UdpSocket.h"

#include "support/RequirePart.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// A burst the owner does not read at once: the socket queues far more than the
// system's default, and what the system still had to drop is counted, not lost unseen.
TEST(UdpSocket, ABurstIsQueuedAndWhatTheSystemDroppedIsCounted) {
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    rtpmidi::UdpSocket socket;
    ASSERT_TRUE(socket.begin(0));
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(socket.boundPort());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const std::vector<uint8_t> datagram(1200, 0x55);
    constexpr int kSent = 4000;  // several megabytes: more than any queue here holds
    for (int i = 0; i < kSent; ++i)
        ASSERT_EQ(::sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));

    int received = 0;
    while (socket.receive() > 0) ++received;
    EXPECT_GE(received, 400) << "the system's default queue holds under a hundred of these";
    // The count comes with the first datagram queued after the drops.
    ASSERT_EQ(::sendto(sender, datagram.data(), 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1);
    ::close(sender);
    ASSERT_EQ(socket.receive(), 1);
    EXPECT_GT(socket.droppedByKernel(), 0u);
    EXPECT_EQ(received + static_cast<int>(socket.droppedByKernel()), kSent);
}

}  // namespace
