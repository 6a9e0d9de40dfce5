/*
 * Runs the full RtpMidiServer against the Node rtpmidi peer over loopback and checks the MIDI path
 * through it. The fixture starts the peer on 5008 and the server on 5006, with virtual ports from
 * 256. It records every routed message under a mutex, since routedHas reads the list while the
 * server adds to it. table() renders the peer list, so one string comparison checks number, name
 * and state. The tests cover a peer that invites us, an outgoing peer that is invited again after
 * ending, and surface frames sent to a peer's port.
 */
#include "rtp/RtpMidiServer.h"

#include "core/MidiEventBus.h"
#include "midi/IconControl.h"
#include "midi/McuCodec.h"
#include "support/HexBytes.h"
#include "support/BusLines.h"
#include "support/NodeRtpMidiPeer.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qvtest::NodeRtpMidiPeer;

namespace {

using Bytes = std::vector<unsigned char>;

// Our server against the npm rtpmidi peer, on loopback in a private network.
class NodePeerServer : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
        QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
        peer = std::make_unique<NodeRtpMidiPeer>(5008, "NodePeer");
        RtpMidiServer::Timing timing;
        // A short retry wait lets a lost outgoing peer be invited again quickly. It also makes the
        // 300 ms pause in the first test three waits long.
        timing.retryWaitMs = 100;
        server = std::make_unique<RtpMidiServer>(bus.get(), 5006, 256, "Ours", timing);
        server->setMidiRouteCallback([this](int port, const Bytes& bytes) {
            std::lock_guard<std::mutex> lock(routedMutex);
            routed.emplace_back(port, bytes);
        });
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(waitFor([&] { return peer->saw("ready"); })) << dump();
    }

    bool waitFor(const std::function<bool()>& done) {
        return waitUntil([&] {
            peer->poll();
            return done();
        });
    }

    std::string table() const {
        std::string out;
        // One peer renders as "256 NodePeer connected;", and no peers as an empty string.
        for (const auto& p : server->peers()) out += std::to_string(p.virtPort) + " " + p.name + " " + std::string(peerStateText(p.status)) + ";";
        return out;
    }

    std::string dump() const {
        std::string out = "peers: " + table() + "\nnode:";
        for (const auto& l : peer->lines()) out += "\n  " + l;
        return out;
    }

    bool routedHas(int port, const Bytes& bytes) {
        std::lock_guard<std::mutex> lock(routedMutex);
        for (const auto& r : routed)
            if (r.first == port && r.second == bytes) return true;
        return false;
    }

    // MIDI both ways once the peer has synchronised its clock.
    void exchange(int virtPort) {
        BusLines lines(bus);
        peer->command("send 91 3C 64");
        ASSERT_TRUE(waitFor([&] { return routedHas(virtPort, {0x91, 0x3C, 0x64}); })) << dump();
        // The bus carries the same bytes in decimal: 91 3C 64 is 145,60,100. The matching line
        // must name the port and the peer.
        const auto got = lines.upTo("\"bytes\":[145,60,100]");
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got.back().find("\"port\":" + std::to_string(virtPort) + ",\"name\":\"NodePeer\""),
                  std::string::npos)
            << got.back();
        // Outgoing bytes are expected unchanged, so the peer must print the same hex.
        server->sendMidi(virtPort, {0xB0, 0x07, 0x63});
        server->sendMidi(virtPort, {0xE2, 0x00, 0x40});
        EXPECT_TRUE(waitFor([&] { return peer->saw("midi B0 07 63") && peer->saw("midi E2 00 40"); })) << dump();
    }

    std::shared_ptr<MidiEventBus> bus = std::make_shared<MidiEventBus>();
    std::unique_ptr<NodeRtpMidiPeer> peer;
    std::unique_ptr<RtpMidiServer> server;
    std::mutex routedMutex;
    std::vector<std::pair<int, Bytes>> routed;
};

}  // namespace

TEST_F(NodePeerServer, PeerConnectsExchangesMidiAndIsNotCalledBack) {
    peer->command("connect 127.0.0.1 5006");
    ASSERT_TRUE(waitFor([&] { return table() == "256 NodePeer connected;" && peer->saw("synced"); })) << dump();
    // The address shows the peer's own port, 5008, not the port it connected to.
    EXPECT_EQ(server->peers()[0].address, "127.0.0.1:5008");
    exchange(256);
    peer->command("end");
    ASSERT_TRUE(waitFor([&] { return table().empty(); })) << dump();
    // Three retry waits; a re-invite of a peer that came to us would show here.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(table(), "") << "a peer that invited us is never invited back";
}

TEST_F(NodePeerServer, LostOutgoingPeerIsInvitedAgainOnItsNumber) {
    // A connection started from our side; only this kind of peer is invited again after it ends.
    server->connectToAsync("127.0.0.1", 5008);
    ASSERT_TRUE(waitFor([&] { return table() == "256 NodePeer connected;" && peer->saw("synced"); })) << dump();
    peer->command("end");
    ASSERT_TRUE(waitFor([&] { return peer->saw("disconnected"); })) << dump();
    // Back on the same virtual number, 256, rather than a new one.
    ASSERT_TRUE(waitFor([&] { return table() == "256 NodePeer connected;"; })) << dump();
    ASSERT_TRUE(waitFor([&] {
        int synced = 0;
        // A second synced line shows the peer synchronised again after the re-invite, not just
        // that the table entry returned.
        for (const auto& l : peer->lines()) synced += l == "synced";
        return synced == 2;
    })) << dump();
    exchange(256);
    server->stop();
    EXPECT_TRUE(waitFor([&] {
        int gone = 0;
        for (const auto& l : peer->lines()) gone += l == "disconnected";
        return gone == 2;
    })) << "stop sends the end-session message\n" << dump();
}

// A surface driven on a peer's virtual port: its display and colour frames are
// system-exclusive messages, which the endpoint sends raw, and they reach the
// peer whole, in the order they were sent.
TEST_F(NodePeerServer, DisplayAndColourFramesOfAnRtpSurfaceReachThePeerWhole) {
    peer->command("connect 127.0.0.1 5006");
    ASSERT_TRUE(waitFor([&] { return table() == "256 NodePeer connected;" && peer->saw("synced"); })) << dump();
    IconControl surface(-1, nullptr);
    // The surface's output goes to virtual port 256 on this server.
    surface.setRtpOutput(server.get(), 256);
    ASSERT_TRUE(surface.openOutput());

    surface.setDisplayLine(0, "Mic 1 Mic 2");
    IconControl::TrackColor red{};
    red.r = 0x7F;
    surface.setTrackColors({red, {}, red, {}, red, {}, red, {}});
    // Expected frames are built with the mcu codec helpers, so each frame must arrive as one
    // message, byte for byte.
    const std::string display =
        "midi " + toHex(mcu::displayLine(mcu::kLowerLineOffset, mcu::displayText("Mic 1 Mic 2", mcu::kLineWidth)));
    const std::string colours = "midi " + toHex(mcu::trackColours({red, {}, red, {}, red, {}, red, {}}));
    ASSERT_TRUE(waitFor([&] { return peer->saw(display) && peer->saw(colours); })) << dump();
    const auto& lines = peer->lines();
    // Display must come before colours, the order in which they were set.
    EXPECT_LT(std::find(lines.begin(), lines.end(), display), std::find(lines.begin(), lines.end(), colours));
}
