#include "rtp/RtpMidiServer.h"

#include "core/MidiEventBus.h"
#include "support/BareRtpPeer.h"
#include "support/LogCapture.h"
#include "support/LossyUdpRelay.h"
#include "support/ManualClock.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr uint16_t kServerPort = 5016;
constexpr uint16_t kRelayPort = 6400;
constexpr uint16_t kPeerPort = 6500;
constexpr int kBase = 256;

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
    LossyUdpRelay relay(kRelayPort, kServerPort, [](size_t n) {
        if (n == 55 || n == 155) return LossyUdpRelay::Fate::Drop;
        if (n == 77) return LossyUdpRelay::Fate::Twice;
        return n % 10 == 9 && n < 190 ? LossyUdpRelay::Fate::HoldOnePlace : LossyUdpRelay::Fate::Pass;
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
    LossyUdpRelay relay(kRelayPort, kServerPort,
                     [](size_t n) { return n == 2 ? LossyUdpRelay::Fate::Drop : LossyUdpRelay::Fate::Pass; });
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
    LossyUdpRelay relay(kRelayPort, kServerPort,
                     [](size_t n) { return n % 2 ? LossyUdpRelay::Fate::Drop : LossyUdpRelay::Fate::Pass; });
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
