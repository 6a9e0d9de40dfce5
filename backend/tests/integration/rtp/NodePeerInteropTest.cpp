/*
 * Runs our AppleMIDI session against a Node rtpmidi peer over loopback, covering a session's whole
 * life from both sides. The fixture starts the peer on 5006 and our session on 5004, and turns
 * each callback into a text event. waitFor pumps both sides, so callbacks fire only inside it and
 * events is touched by the test thread alone. Each test connects one way, waits for the peer's
 * clock sync, then trades MIDI or checks scheduling, loss counting or ending.
 */
#include "rtp/AppleMIDISession.h"
#include "support/NodeRtpMidiPeer.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace rtpmidi;
using qvtest::NodeRtpMidiPeer;

namespace {

using Session = AppleMIDISession<UdpSocket, RtpMidiSettings, Platform>;

class NodePeerInterop : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
        QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
        peer = std::make_unique<NodeRtpMidiPeer>(5006, "NodePeer");
        session = std::make_unique<Session>("Ours", 5004);
        auto& cb = session->callbacks;
        cb.connected = [this](uint32_t, const char* name) { events.push_back(std::string("connected ") + name); };
        cb.disconnected = [this](uint32_t) { events.push_back("disconnected"); };
        cb.noteOn = [this](uint8_t ch, uint8_t n, uint8_t v) { events.push_back(line("on", ch, n, v)); };
        cb.controlChange = [this](uint8_t ch, uint8_t n, uint8_t v) { events.push_back(line("cc", ch, n, v)); };
        ASSERT_TRUE(session->begin());
        ASSERT_TRUE(waitFor([&] { return peer->saw("ready"); })) << dump();
    }

    // Formats an event as "<what> <channel> <data1> <data2>" in decimal, the form the have()
    // checks below look for.
    static std::string line(const char* what, int a, int b, int c) {
        return std::string(what) + " " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c);
    }

    // Reads our session and the peer's output until the condition holds; the
    // peer synchronises its clock about 1.5 s after connecting.
    bool waitFor(const std::function<bool()>& done) {
        return waitUntil([&] {
            // Our session advances only through read(), so without this no packet is handled and
            // no callback fires.
            session->read();
            peer->poll();
            return done();
        });
    }

    bool have(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }

    std::string dump() const {
        std::string out = "peer:";
        for (const auto& l : peer->lines()) out += "\n  " + l;
        out += "\nours:";
        for (const auto& e : events) out += "\n  " + e;
        return out;
    }

    void exchangeMidi() {
        // Channels are given from one: note 60, velocity 100 on channel 1 must reach the peer as
        // 90 3C 64, and controller 7, value 99 on channel 2 as B1 07 63.
        session->sendNoteOn(60, 100, 1, 0);
        session->sendControlChange(7, 99, 2, 0);
        ASSERT_TRUE(waitFor([&] { return peer->saw("midi 90 3C 64") && peer->saw("midi B1 07 63"); })) << dump();
        // Incoming, status B3 is reported as channel 4 and 95 as channel 6, with data in decimal,
        // so 0A 40 becomes 10 64.
        peer->command("send B3 0A 40");
        peer->command("send 95 40 7F");
        ASSERT_TRUE(waitFor([&] { return have("cc 4 10 64") && have("on 6 64 127"); })) << dump();
    }

    std::unique_ptr<NodeRtpMidiPeer> peer;
    std::unique_ptr<Session> session;
    std::vector<std::string> events;
};

TEST_F(NodePeerInterop, WeInviteSyncExchangeMidiAndEnd) {
    // The invite goes to the peer's control port; the data port is then expected one above it, at
    // 5007.
    session->sendInvite(htonl(INADDR_LOOPBACK), 5006, false);
    ASSERT_TRUE(waitFor([&] { return have("connected NodePeer") && peer->saw("synced"); })) << dump();
    EXPECT_EQ(session->participant(0).dataPort, 5007);
    exchangeMidi();
    // Ending from our side, by the participant's SSRC, must reach the peer as a disconnect.
    session->disconnectParticipant(session->participant(0).ssrc);
    EXPECT_TRUE(waitFor([&] { return peer->saw("disconnected"); })) << dump();
}

TEST_F(NodePeerInterop, PeerInvitesSyncExchangeMidiAndEnd) {
    peer->command("connect 127.0.0.1 5004");
    ASSERT_TRUE(waitFor([&] { return have("connected NodePeer") && peer->saw("synced"); })) << dump();
    EXPECT_EQ(session->participant(0).state, Connected);
    EXPECT_EQ(session->participant(0).dataPort, 5007);
    exchangeMidi();
    peer->command("end");
    EXPECT_TRUE(waitFor([&] { return have("disconnected"); })) << dump();
    // The peer's end message must free participant slot 0 again.
    EXPECT_FALSE(session->participant(0).inUse());
}

// The peer writes a delta time of 127 ticks or more with a stray byte before
// its command; every message it schedules ahead still arrives.
TEST_F(NodePeerInterop, MessagesThePeerSchedulesAheadArrive) {
    peer->command("connect 127.0.0.1 5004");
    ASSERT_TRUE(waitFor([&] { return have("connected NodePeer") && peer->saw("synced"); })) << dump();
    peer->command("queue 0 90 3C 40");
    // The second message is scheduled 5000 ahead of the first, the case described above; both must
    // still arrive.
    peer->command("queue 5000 B0 07 10");
    peer->command("flush");
    ASSERT_TRUE(waitFor([&] { return have("on 1 60 64") && have("cc 1 7 16"); })) << dump();
    peer->command("queue 5000 95 41 7F");
    peer->command("flush");
    ASSERT_TRUE(waitFor([&] { return have("on 6 65 127"); })) << dump();
}

// A packet the peer's link lost counts for it; the note after it arrives.
TEST_F(NodePeerInterop, APacketLostOnTheWayCountsForThePeer) {
    peer->command("connect 127.0.0.1 5004");
    ASSERT_TRUE(waitFor([&] { return have("connected NodePeer") && peer->saw("synced"); })) << dump();
    // Read while connected so the loss count below is looked up for this peer.
    const uint32_t ssrc = session->participant(0).ssrc;
    peer->command("send 90 3C 40");
    ASSERT_TRUE(waitFor([&] { return have("on 1 60 64"); })) << dump();
    // The peer's next packet goes missing, leaving a gap in its sequence that must count as
    // exactly one lost packet.
    peer->command("skip");
    peer->command("send 90 3D 40");
    ASSERT_TRUE(waitFor([&] { return have("on 1 61 64"); })) << dump();
    EXPECT_EQ(session->receiveCounts(ssrc).lost, 1u);
}

}  // namespace
