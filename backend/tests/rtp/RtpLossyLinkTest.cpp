#include "rtp/RtpMidiServer.h"

#include "core/MidiEventBus.h"
#include "support/BareRtpPeer.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint16_t kServerPort = 5016;
constexpr uint16_t kRelayPort = 6400;
constexpr uint16_t kPeerPort = 6500;
constexpr int kBase = 256;

// A UDP path on loopback between a peer and an endpoint: the peer talks to the
// relay's ports (control, control + 1) as if they were the endpoint's, and the
// endpoint sees the relay's own sockets as the peer. Data packets from the peer
// (the n-th counted from 0) go through `fate`: passed, dropped, sent twice, or
// held back behind the next one, as a link with Wi-Fi retries does.
class LossyRelay {
public:
    enum class Fate { Pass, Drop, Twice, HoldOnePlace };

    LossyRelay(uint16_t port, uint16_t endpointPort, std::function<Fate(size_t)> fate)
        : endpointPort_(endpointPort), fate_(std::move(fate)) {
        frontControl_ = bindLoopback(port);
        frontData_ = bindLoopback(static_cast<uint16_t>(port + 1));
        backControl_ = bindLoopback(0);
        backData_ = bindLoopback(0);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~LossyRelay() {
        uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
        for (int fd : {frontControl_, frontData_, backControl_, backData_, stop_}) ::close(fd);
    }
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

private:
    static int bindLoopback(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("relay bind " + std::to_string(port));
        return fd;
    }
    static void sendTo(int fd, const sockaddr_in& to, const Bytes& bytes) {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void fromPeerData(const Bytes& packet) {
        const sockaddr_in to = loopback(static_cast<uint16_t>(endpointPort_ + 1));
        if (packet.empty() || packet[0] != 0x80) return sendTo(backData_, to, packet);  // session packets pass
        switch (fate_(dataCount_++)) {
            case Fate::Drop: return;
            case Fate::HoldOnePlace: held_ = packet; return;
            case Fate::Twice: sendTo(backData_, to, packet); break;
            case Fate::Pass: break;
        }
        sendTo(backData_, to, packet);
        if (held_) sendTo(backData_, to, *held_);
        held_.reset();
    }

    void run() {
        pollfd fds[5] = {{frontControl_, POLLIN, 0}, {frontData_, POLLIN, 0}, {backControl_, POLLIN, 0},
                         {backData_, POLLIN, 0}, {stop_, POLLIN, 0}};
        Bytes buffer(65536);
        sockaddr_in peerControl{}, peerData{};
        for (;;) {
            if (::poll(fds, 5, -1) < 0) continue;
            if (fds[4].revents) return;
            for (int k = 0; k < 4; ++k) {
                if (!fds[k].revents) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fds[k].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n < 0) continue;
                const Bytes packet(buffer.begin(), buffer.begin() + n);
                switch (k) {
                    case 0: peerControl = from; sendTo(backControl_, loopback(endpointPort_), packet); break;
                    case 1: peerData = from; fromPeerData(packet); break;
                    case 2: sendTo(frontControl_, peerControl, packet); break;
                    case 3: sendTo(frontData_, peerData, packet); break;
                }
            }
        }
    }

    const uint16_t endpointPort_;
    std::function<Fate(size_t)> fate_;
    int frontControl_ = -1, frontData_ = -1, backControl_ = -1, backData_ = -1, stop_ = -1;
    size_t dataCount_ = 0;
    std::optional<Bytes> held_;
    std::thread thread_;
};

class RtpLossyLinkTest : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
        RtpMidiServer::Timing timing;
        timing.clock = &clock;
        server = std::make_unique<RtpMidiServer>(&bus, kServerPort, kBase, "Srv", timing);
        server->setMidiRouteCallback([this](int, const Bytes& bytes) {
            std::lock_guard<std::mutex> lock(routedMutex);
            routed.push_back(bytes);
        });
        ASSERT_TRUE(server->start());
    }

    std::vector<Bytes> takeRouted() {
        std::lock_guard<std::mutex> lock(routedMutex);
        return std::move(routed);
    }
    size_t routedCount() {
        std::lock_guard<std::mutex> lock(routedMutex);
        return routed.size();
    }
    MidiSendTarget::PeerInfo peer() {
        const auto peers = server->peers();
        return peers.size() == 1 ? peers[0] : MidiSendTarget::PeerInfo{};
    }

    size_t warnings(const LogCapture& log, const std::string& text) {
        size_t n = 0;
        for (const auto& line : log.lines())
            n += line.priority == Poco::Message::PRIO_WARNING && line.text.find(text) != std::string::npos;
        return n;
    }

    ManualClock clock{ManualClock::Flow::FollowsRealTime};
    MidiEventBus bus;
    std::unique_ptr<RtpMidiServer> server;
    std::mutex routedMutex;
    std::vector<Bytes> routed;
};

// Every tenth packet held back one place, one sent twice, two lost: what came is
// delivered once each; what never came is counted for the peer.
TEST_F(RtpLossyLinkTest, ReorderedNotesAreAllDeliveredAndNoneTwice) {
    LossyRelay relay(kRelayPort, kServerPort, [](size_t n) {
        if (n == 55 || n == 155) return LossyRelay::Fate::Drop;
        if (n == 77) return LossyRelay::Fate::Twice;
        return n % 10 == 9 && n < 190 ? LossyRelay::Fate::HoldOnePlace : LossyRelay::Fate::Pass;
    });
    BareRtpPeer sender("Sender", kPeerPort);
    ASSERT_TRUE(sender.join(kRelayPort, kWaitDeadline));
    ASSERT_TRUE(waitUntil([&] { return peer().name == "Sender"; }));

    std::map<Bytes, int> sent;
    for (int i = 0; i < 200; ++i) {
        const Bytes note{static_cast<unsigned char>(i % 2 ? 0x80 : 0x90), static_cast<unsigned char>(i / 2), 0x40};
        sender.sendList(note);
        if (i != 55 && i != 155) ++sent[note];
    }
    // Nothing is held behind the last one: once it is in, everything before it was read.
    const Bytes last{0xB0, 0x07, 0x7F};
    sender.sendList(last);
    ++sent[last];
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(routedMutex);
        return !routed.empty() && routed.back() == last;
    })) << routedCount();
    std::map<Bytes, int> got;
    for (const auto& bytes : takeRouted()) ++got[bytes];
    EXPECT_EQ(got, sent);
    EXPECT_EQ(peer().lost, 2u);
    EXPECT_EQ(peer().reusedNumbers, 0u);
    EXPECT_EQ(peer().sysexDropped, 0u);
}

// 1,200 bytes in four segments, the third lost: nothing of it is delivered, the
// loss is counted for the peer, and the note after it arrives.
TEST_F(RtpLossyLinkTest, ASysExWhoseThirdOfFourSegmentsIsLostIsDroppedWhole) {
    LossyRelay relay(kRelayPort, kServerPort,
                     [](size_t n) { return n == 2 ? LossyRelay::Fate::Drop : LossyRelay::Fate::Pass; });
    BareRtpPeer sender("Sender", kPeerPort);
    ASSERT_TRUE(sender.join(kRelayPort, kWaitDeadline));
    ASSERT_TRUE(waitUntil([&] { return peer().name == "Sender"; }));

    Bytes message(1200, 0x11);
    message.front() = 0xF0;
    message.back() = 0xF7;
    sender.sendSysEx(message, 300);
    sender.sendList({0x90, 0x3C, 0x40});
    // The note comes last: once it is in, the segments before it were read.
    ASSERT_TRUE(waitUntil([&] { return routedCount() >= 1; }));
    EXPECT_EQ(takeRouted(), std::vector<Bytes>{Bytes({0x90, 0x3C, 0x40})});
    EXPECT_EQ(peer().sysexDropped, 1u);
    EXPECT_EQ(peer().lost, 1u);
}

// A peer that loses every other packet, and one nothing can be sent to, fill no
// log: one line per kind and interval, the counts stay whole.
TEST_F(RtpLossyLinkTest, WarningsOfOnePeerTakeOneLinePerInterval) {
    LogCapture log("RtpMidiServer");
    LossyRelay relay(kRelayPort, kServerPort,
                     [](size_t n) { return n % 2 ? LossyRelay::Fate::Drop : LossyRelay::Fate::Pass; });
    BareRtpPeer sender("Sender", kPeerPort);
    ASSERT_TRUE(sender.join(kRelayPort, kWaitDeadline));
    ASSERT_TRUE(waitUntil([&] { return peer().name == "Sender"; }));

    for (int i = 0; i <= 40; ++i) sender.sendList({0x90, static_cast<unsigned char>(i), 0x40});
    ASSERT_TRUE(waitUntil([&] { return routedCount() == 21; })) << routedCount();
    EXPECT_EQ(peer().lost, 20u);
    EXPECT_EQ(warnings(log, "from peer \"Sender\""), 1u) << log.dump();

    for (int i = 0; i < 50; ++i) server->sendMidi(kBase, Bytes(5000, 0x01));
    EXPECT_EQ(peer().dropped, 50u);
    EXPECT_EQ(warnings(log, "could not be sent"), 1u) << log.dump();
    clock.advance(RtpMidiServer::kWarnInterval);
    server->sendMidi(kBase, Bytes(5000, 0x01));
    EXPECT_EQ(warnings(log, "could not be sent"), 2u) << log.dump();
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING,
                             "could not be sent; dropped 51 so far (49 not logged one by one)"))
        << log.dump();
}

}  // namespace
