/*
 * Drives an AppleMIDI session through a fixture that gives it fake control and data sockets, a
 * settable platform clock, a log of its callbacks and a MIDI receiver. A test feeds a packet with
 * deliver(socket, bytes, fromPort[, fromHost]), runs timers with read() after moving the clock,
 * and reads what went out with sent() or takeSent(), which drain the socket's queue and show each
 * packet as its destination port and hex bytes; takeLog() drains the callback log the same way.
 * The groups cover accepting invitations, inviting a peer through its control and data phases,
 * clock synchronisation and silence timeouts, ending sessions, keeping each peer in a single slot
 * when invitations cross, and failure to bind.
 */
#include "rtp/SessionFixture.h"

using namespace rtpmidi;
using namespace rtptest;

namespace {

// ---- accepting invitations

TEST_F(SessionTest, AcceptsAnInvitationOnBothPorts) {
    // The control-phase invitation gets its OK on the peer's control port, and the slot becomes an
    // Invited listener.
    deliver(Control, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), kPeerControl);
    EXPECT_EQ(sent(control()), std::vector<std::string>{"6000: FF FF 4F 4B 00 00 00 02 0B AD F0 0D " + own +
                                                         " 4F 75 72 73 00"});
    const auto& p = session->participant(0);
    EXPECT_EQ(p.state, Invited);
    EXPECT_EQ(p.kind, Listener);
    EXPECT_STREQ(p.name, "Peer");
    // Nothing is reported to the owner until the data phase completes.
    EXPECT_TRUE(takeLog().empty());

    // The same invitation on the data socket completes the session: Connected, the data port
    // stored, and one connected callback.
    deliver(Data, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), kPeerData);
    EXPECT_EQ(sent(data()), std::vector<std::string>{"6001: FF FF 4F 4B 00 00 00 02 0B AD F0 0D " + own +
                                                      " 4F 75 72 73 00"});
    EXPECT_EQ(p.state, Connected);
    EXPECT_EQ(p.dataPort, kPeerData);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"connected CA FE 00 01 Peer"});
    EXPECT_EQ(session->participantControlIP(kPeerSsrc), peerIp);
    EXPECT_EQ(session->participantControlPort(kPeerSsrc), kPeerControl);
    // An SSRC with no session gives address 0 and port 0.
    EXPECT_EQ(session->participantControlIP(1234), 0u);
    EXPECT_EQ(session->participantControlPort(1234), 0);
}

TEST_F(SessionTest, InvitationBodyLimits) {
    // This body is one byte short of the sixteen in the next packet, and it takes no slot.
    deliver(Control, hex("FF FF 49 4E 00 00 00 02 00 00 00 01 00 00 00"), kPeerControl);
    EXPECT_FALSE(session->participant(0).inUse());
    // Sixteen bytes with no name bytes are enough: the slot opens with an empty name.
    deliver(Control, hex("FF FF 49 4E 00 00 00 02 00 00 00 01 00 00 00 02"), kPeerControl);
    EXPECT_EQ(session->participant(0).state, Invited);
    EXPECT_STREQ(session->participant(0).name, "");
    std::string longName(70, 'n');
    // A 70-character name is stored cut to 64.
    deliver(Control, ControlPacket::invitation(1, 3, longName.c_str()), 7000);
    EXPECT_EQ(std::string(session->participant(1).name), std::string(64, 'n'));
}

TEST_F(SessionTest, TwentySixthPeerGetsNo) {
    // Fills all 25 slots, each from its own port with SSRC 100 + i.
    for (uint16_t i = 0; i < 25; ++i)
        deliver(Control, ControlPacket::invitation(i + 1, 100 + i, "p"), static_cast<uint16_t>(7000 + 2 * i));
    control().takeSent();
    // The 26th invitation gets a NO carrying its own token, 0x77, and none of the 25 slots
    // changes.
    deliver(Control, ControlPacket::invitation(0x77, 999, "late"), 8000);
    EXPECT_EQ(sent(control()), std::vector<std::string>{"8000: FF FF 4E 4F 00 00 00 02 00 00 00 77 " + own});
    for (size_t i = 0; i < 25; ++i) EXPECT_EQ(session->participant(i).ssrc, 100 + i);
}

TEST_F(SessionTest, ReinvitationFromTheSameAddressStartsOver) {
    acceptPeer();
    // A new invitation from the same control address ends the old session, which is reported
    // disconnected, and reuses the slot with the new SSRC.
    deliver(Control, ControlPacket::invitation(5, 0x0E000002, "New"), kPeerControl);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"disconnected CA FE 00 01"});
    EXPECT_EQ(session->participant(0).state, Invited);
    EXPECT_EQ(session->participant(0).ssrc, 0x0E000002u);
}

TEST_F(SessionTest, RepeatedDataInvitationConfirmsAgain) {
    acceptPeer();
    takeLog();
    // A repeated data-phase invitation on a connected session is answered once more and reported
    // connected again.
    deliver(Data, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), kPeerData);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"connected CA FE 00 01 Peer"});
    EXPECT_EQ(data().takeSent().size(), 1u);
}

// Packets that would steal or break a session are ignored.
TEST_F(SessionTest, InvitationsOnTheWrongSocketOrFromElsewhereAreIgnored) {
    deliver(Control, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), kPeerControl);
    control().takeSent();

    // The data phase arriving on the control port does not complete it.
    deliver(Control, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), kPeerData);
    EXPECT_EQ(session->participant(0).state, Invited);
    EXPECT_EQ(sent(control()), std::vector<std::string>{"6001: FF FF 4E 4F 00 00 00 02 0B AD F0 0D " + own});

    // Nor does a data-port IN from another host.
    deliver(Data, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), kPeerData, ipv4("10.0.0.9"));
    EXPECT_EQ(session->participant(0).state, Invited);
    EXPECT_TRUE(data().takeSent().empty());

    // An unknown SSRC on the data port opens nothing.
    deliver(Data, ControlPacket::invitation(1, 0x0E000009, "X"), 7001);
    EXPECT_FALSE(session->participant(1).inUse());
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(SessionTest, ListenerTimesOutWithoutTheDataInvitation) {
    EXPECT_EQ(session->nextTimerMs(), TestSession::kNoTimer) << "no participant, no timer";
    deliver(Control, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), kPeerControl);
    // The listener's timeout is 13000 ms, exceeded at 13001: at 13000 the slot is still Invited
    // and one millisecond later it is freed.
    EXPECT_EQ(session->nextTimerMs(), platform().now + 13001);
    platform().advance(13000);
    session->read();
    EXPECT_EQ(session->participant(0).state, Invited);
    platform().advance(1);
    session->read();
    EXPECT_FALSE(session->participant(0).inUse());
    EXPECT_EQ(takeLog(), std::vector<std::string>{"exception CA FE 00 01 ListenerTimeOutException"});
}

// A handshake the service gives up on after the peer took its first half ends
// with BY, so the peer holds no half session; one the peer never answered has nothing to end.
TEST_F(SessionTest, AHalfDoneHandshakeTheServiceGivesUpOnEndsWithBy) {
    // A listener that sent OK but never got the data phase times out, and the peer is sent BY on
    // its control port.
    deliver(Control, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), kPeerControl);
    control().takeSent();
    platform().advance(13001);
    session->read();
    EXPECT_FALSE(session->participant(0).inUse());
    EXPECT_EQ(sent(control()), std::vector<std::string>{"6000: FF FF 42 59 00 00 00 02 0B AD F0 0D " + own});

    // Each pass first invites the peer; with controlAnswered the peer accepts the control phase
    // and the data phase is left unanswered.
    for (const bool controlAnswered : {true, false}) {
        session->sendInvite(peerIp, kPeerControl, false);
        const uint32_t token = session->participant(0).token;
        if (controlAnswered) deliver(Control, ControlPacket::accepted(token, kPeerSsrc, "Peer"), kPeerControl);
        // Steps the clock a second at a time, at most 20 times, until the invitation is given up.
        for (int step = 0; step < 20 && session->participant(0).inUse(); ++step) {
            platform().advance(1000);
            session->read();
        }
        EXPECT_FALSE(session->participant(0).inUse());
        std::vector<std::string> byes;
        for (const auto& line : sent(control()))
            if (line.find("42 59") != std::string::npos) byes.push_back(line);
        if (controlAnswered)
            EXPECT_EQ(byes, std::vector<std::string>{"6000: FF FF 42 59 00 00 00 02 " + u32(token) + " " + own});
        else
            EXPECT_TRUE(byes.empty());
    }
}

// ---- inviting

TEST_F(SessionTest, InvitesAPeerThroughBothPhases) {
    // The third argument is false here; the AutoReconnect test passes true and gets RetryWait
    // after a NO.
    session->sendInvite(peerIp, kPeerControl, false);
    const auto& p = session->participant(0);
    std::string token = u32(p.token);
    EXPECT_EQ(p.state, InvitingControl);
    EXPECT_EQ(sent(control()), std::vector<std::string>{"6000: FF FF 49 4E 00 00 00 02 " + token + " " + own +
                                                         " 4F 75 72 73 00"});

    // The data-phase answer on the control port, and answers from elsewhere, do nothing.
    deliver(Data, ControlPacket::accepted(p.token, kPeerSsrc, "Peer"), kPeerData);
    deliver(Control, ControlPacket::accepted(p.token, kPeerSsrc, "Peer"), kPeerControl, ipv4("10.0.0.9"));
    deliver(Control, ControlPacket::accepted(p.token + 1, kPeerSsrc, "Peer"), kPeerControl);
    EXPECT_EQ(p.state, InvitingControl);
    EXPECT_EQ(p.ssrc, 0u);

    // The right OK on the control socket moves to the data phase with the same token, sent to the
    // data socket.
    deliver(Control, ControlPacket::accepted(p.token, kPeerSsrc, "Peer"), kPeerControl);
    EXPECT_EQ(p.state, InvitingData);
    EXPECT_EQ(sent(data()), std::vector<std::string>{"6001: FF FF 49 4E 00 00 00 02 " + token + " " + own +
                                                      " 4F 75 72 73 00"});

    // A second control-phase OK does not restart the data phase.
    deliver(Control, ControlPacket::accepted(p.token, kPeerSsrc, "Peer"), kPeerControl);
    EXPECT_EQ(p.state, InvitingData);

    platform().clock = 250;  // 2500 ticks after begin
    deliver(Data, ControlPacket::accepted(p.token, kPeerSsrc, "Peer"), kPeerData);
    EXPECT_EQ(p.state, Connected);
    EXPECT_EQ(p.dataPort, kPeerData);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"connected CA FE 00 01 Peer"});
    // The CK sent after connecting carries the time as 09 C4, which is 2500, the tick count from
    // the comment above.
    EXPECT_EQ(sent(data()), std::vector<std::string>{"6001: FF FF 43 4B " + own +
                                                      " 00 00 00 00 00 00 00 00 00 00 09 C4 "
                                                      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"});
}

// Each pass checks that nothing goes out at 999 ms and that the retry comes at 1000 ms.
TEST_F(SessionTest, UnansweredInvitationGivesUpAfterThirteen) {
    session->sendInvite(peerIp, kPeerControl, false);
    size_t ins = control().takeSent().size();
    for (int step = 0; step < 40 && session->participant(0).inUse(); ++step) {
        EXPECT_EQ(session->nextTimerMs(), platform().now + 1000);
        platform().advance(999);
        session->read();
        EXPECT_TRUE(control().takeSent().empty());
        platform().advance(1);
        session->read();
        ins += control().takeSent().size();
    }
    // The first invitation plus twelve retries make 13, after which the slot is freed.
    EXPECT_EQ(ins, 13u);
    EXPECT_FALSE(session->participant(0).inUse());
    // The SSRC in the report is zero because no OK ever arrived to set it.
    EXPECT_EQ(takeLog(), std::vector<std::string>{"exception 00 00 00 00 NoResponseFromConnectionRequestException"});
}

TEST_F(SessionTest, AutoReconnectWaitsAndInvitesAgain) {
    session->sendInvite(peerIp, kPeerControl, true);
    uint32_t first = session->participant(0).token;
    // With auto reconnect a NO moves the slot to RetryWait instead of freeing it.
    deliver(Control, ControlPacket::rejected(first, kPeerSsrc), kPeerControl);
    EXPECT_EQ(session->participant(0).state, RetryWait);
    EXPECT_EQ(session->nextTimerMs(), platform().now + 5000);
    control().takeSent();
    // Nothing is sent at 4999 ms; at 5000 ms a fresh invitation goes out with a new token and
    // nothing is logged.
    platform().advance(4999);
    session->read();
    EXPECT_TRUE(control().takeSent().empty());
    platform().advance(1);
    session->read();
    EXPECT_EQ(session->participant(0).state, InvitingControl);
    EXPECT_NE(session->participant(0).token, first);
    EXPECT_EQ(control().takeSent().size(), 1u);
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(SessionTest, NoFreesOnlyAnInvitationStillWaiting) {
    session->sendInvite(peerIp, kPeerControl, false);
    uint32_t token = session->participant(0).token;
    // A NO from another host or on the data socket does not end the invitation; only one from the
    // peer's control address does.
    deliver(Control, ControlPacket::rejected(token, kPeerSsrc), kPeerControl, ipv4("10.0.0.9"));
    deliver(Data, ControlPacket::rejected(token, kPeerSsrc), kPeerData);
    EXPECT_EQ(session->participant(0).state, InvitingControl);
    deliver(Control, ControlPacket::rejected(token, kPeerSsrc), kPeerControl);
    EXPECT_FALSE(session->participant(0).inUse());
    EXPECT_TRUE(takeLog().empty());

    // A connected participant is not dropped by a NO carrying its token.
    invitePeer();
    // Once connected, a NO with the session's token is ignored, whether we invited or accepted.
    deliver(Control, ControlPacket::rejected(session->participant(0).token, kPeerSsrc), kPeerControl);
    EXPECT_EQ(session->participant(0).state, Connected);
    // acceptPeer with this SSRC and port puts a second session in slot 1.
    acceptPeer(0x0E000005, 7000);
    deliver(Control, ControlPacket::rejected(kPeerToken, 0x0E000005), 7000);
    EXPECT_EQ(session->participant(1).state, Connected);
    EXPECT_TRUE(takeLog().empty());
}

// Until the first OK an initiator slot holds SSRC 0, which must not match
// a packet from a peer whose SSRC really is 0.
TEST_F(SessionTest, AnInvitationAwaitingItsFirstAnswerHasNoSsrc) {
    session->sendInvite(peerIp, kPeerControl, false);
    // A BY with SSRC 0 must not end our invitation, whose slot SSRC is still 0.
    deliver(Control, ControlPacket::endSession(0, 0), kPeerControl);
    EXPECT_EQ(session->participant(0).state, InvitingControl);
    // An invitation with SSRC 0 from another host opens a new slot instead of matching our waiting
    // one.
    deliver(Control, ControlPacket::invitation(kPeerToken, 0, "Zero"), 7000, ipv4("10.0.0.3"));
    EXPECT_EQ(session->participant(1).state, Invited);
    EXPECT_TRUE(takeLog().empty());
}

TEST_F(SessionTest, NoFreeSlotForAnInvite) {
    // 25 invitations, each to a different port, fill every slot; the 26th is reported with our own
    // SSRC as TooManyParticipants.
    for (uint16_t i = 0; i < 25; ++i) session->sendInvite(peerIp, static_cast<uint16_t>(7000 + 2 * i), false);
    session->sendInvite(peerIp, 9000, false);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"exception " + own + " TooManyParticipantsException"});
}

// ---- clock synchronisation and liveness

TEST_F(SessionTest, AnswersSynchronisation) {
    acceptPeer();
    platform().clock = 100;  // 1000 ticks
    // A count-0 sync is answered with count 1 carrying our time, 1000 ticks.
    deliver(Data, ControlPacket::synchronization(kPeerSsrc, 0, 0x11, 0, 0), kPeerData);
    EXPECT_EQ(sent(data()), std::vector<std::string>{"6001: " + toHex(ControlPacket::synchronization(
                                                                   session->ssrc(), 1, 0x11, 1000, 0))});
    // A count-1 sync is answered with count 2, echoing the peer's second timestamp 0x22 and adding
    // our time 1000.
    deliver(Data, ControlPacket::synchronization(kPeerSsrc, 1, 0x11, 0x22, 0), kPeerData);
    EXPECT_EQ(sent(data()), std::vector<std::string>{"6001: " + toHex(ControlPacket::synchronization(
                                                                   session->ssrc(), 2, 0x11, 0x22, 1000))});
    // A count-2 sync is only taken in, and neither it nor the rest of this test gets a reply.
    deliver(Data, ControlPacket::synchronization(kPeerSsrc, 2, 1, 2, 3), kPeerData);
    // From another port of the peer: not the participant's data address.
    deliver(Data, ControlPacket::synchronization(kPeerSsrc, 0, 1, 0, 0), 6100);
    // Receiver feedback gets no reply either.
    deliver(Data, ControlPacket::receiverFeedback(kPeerSsrc, 1), kPeerData);
    EXPECT_TRUE(data().takeSent().empty());
}

TEST_F(SessionTest, SilentParticipantIsDroppedAfterNinetySeconds) {
    acceptPeer();
    takeLog();
    platform().advance(60000);
    // The count-2 sync at 60000 ms counts as life, restarting the 90-second silence limit.
    deliver(Data, ControlPacket::synchronization(kPeerSsrc, 2, 1, 2, 3), kPeerData);
    platform().advance(60000);
    // A count of 3 is not a synchronisation and does not count as life.
    Bytes ck3 = ControlPacket::synchronization(kPeerSsrc, 2, 1, 2, 3);
    // Byte 8 is the count field, the same byte the initiator test reads as count 0.
    ck3[8] = 3;
    deliver(Data, ck3, kPeerData);
    // Last life at 60000 plus 90000 is 150000, which is now + 30001 at 120000; a listener sends no
    // syncs, so no earlier timer is set.
    EXPECT_EQ(session->nextTimerMs(), platform().now + 30001) << "a listener has only the silence timer";
    platform().advance(30000);
    session->read();
    EXPECT_EQ(session->participant(0).state, Connected);
    platform().advance(1);
    session->read();
    EXPECT_FALSE(session->participant(0).inUse());
    EXPECT_EQ(takeLog(), std::vector<std::string>{"disconnected CA FE 00 01"});
    // Ending for silence sends BY to the peer's control port.
    EXPECT_EQ(sent(control()), std::vector<std::string>{"6000: FF FF 42 59 00 00 00 02 0B AD F0 0D " + own})
        << "a session the service ends is ended with BY";
}

// Any packet proves the peer alive: data, feedback, a clock sync. A peer that
// synchronised once and then only plays keeps its session as long as it plays.
TEST_F(SessionTest, APeerThatOnlyPlaysAfterOneClockSyncStaysIn) {
    acceptPeer();
    deliver(Data, ControlPacket::synchronization(kPeerSsrc, 0, 1, 0, 0), kPeerData);
    data().takeSent();
    int notes = 0;
    // Advances 5000 ms per packet until 120000, 24 packets from a start at 0, each giving one MIDI
    // event.
    for (uint16_t seq = 1; platform().now < 120000; ++seq) {
        platform().advance(5000);
        Bytes packet = hex("80 61 00 00 00 00 00 00 CA FE 00 01 03 90 3C 40");
        // Byte 3 takes the sequence number's low byte, and byte 13 alternates note on 0x90 and
        // note off 0x80.
        packet[3] = static_cast<uint8_t>(seq);
        packet[13] = static_cast<uint8_t>(seq & 1 ? 0x90 : 0x80);
        deliver(Data, packet, kPeerData);
        notes += static_cast<int>(midi.take().size());
    }
    EXPECT_EQ(notes, 24);
    EXPECT_EQ(session->participant(0).state, Connected);
    EXPECT_TRUE(takeLog().empty());

    // Feedback at 80000 ms of silence restarts the limit, so 80000 more is still under 90000 and
    // 10001 more passes it.
    platform().advance(80000);
    deliver(Data, ControlPacket::receiverFeedback(kPeerSsrc, 0), kPeerData);
    platform().advance(80000);
    session->read();
    EXPECT_EQ(session->participant(0).state, Connected) << "feedback proves it alive too";
    platform().advance(10001);
    session->read();
    EXPECT_FALSE(session->participant(0).inUse());
}

// An app restarted without BY invites again from a new port with its old SSRC:
// the stale session ends at once (with BY to where it was) and the new one starts.
TEST_F(SessionTest, TheSameSsrcFromANewPortReplacesTheStaleSessionAtOnce) {
    acceptPeer();
    // The same SSRC invites from a new control port: BY goes to the old port 6000, then OK to
    // 6100.
    deliver(Control, ControlPacket::invitation(0x51, kPeerSsrc, "Peer"), 6100);
    EXPECT_EQ(sent(control()), (std::vector<std::string>{
                                   "6000: FF FF 42 59 00 00 00 02 0B AD F0 0D " + own,
                                   "6100: FF FF 4F 4B 00 00 00 02 00 00 00 51 " + own + " 4F 75 72 73 00",
                               }));
    deliver(Data, ControlPacket::invitation(0x51, kPeerSsrc, "Peer"), 6101);
    // The data phase from 6101 reports the old session disconnected before the new one connected,
    // and the stored control port becomes 6100.
    EXPECT_EQ(takeLog(), (std::vector<std::string>{"disconnected CA FE 00 01", "connected CA FE 00 01 Peer"}));
    EXPECT_EQ(session->participantControlPort(kPeerSsrc), 6100);
    deliver(Data, hex("80 61 00 01 00 00 00 00 CA FE 00 01 03 90 3C 40"), 6101);
    // Note data from the new data port reaches MIDI as note on, channel 1, note 60 (0x3C),
    // velocity 64 (0x40).
    EXPECT_EQ(midi.take(), std::vector<std::string>{"on 1 60 64"});

    // Our own invitation still waiting for its answer keeps the SSRC: a stranger gets NO.
    session->sendInvite(peerIp, 7000, false);
    const uint32_t token = session->participant(1).token;
    // Our invitation to 7000 gets its control-phase OK, which sets that slot's SSRC to 0x0E000005.
    deliver(Control, ControlPacket::accepted(token, 0x0E000005, "Other"), 7000);
    control().takeSent();
    deliver(Control, ControlPacket::invitation(0x52, 0x0E000005, "Other"), 7100);
    // A new invitation with that SSRC from port 7100 gets a NO, since the waiting invitation keeps
    // it.
    EXPECT_EQ(sent(control()), std::vector<std::string>{"7100: FF FF 4E 4F 00 00 00 02 00 00 00 52 " + own});
}

TEST_F(SessionTest, InitiatorSynchronisesEveryTenSeconds) {
    invitePeer();
    // The initiator's first sync is due 10001 ms after connecting; at 10000 nothing is sent yet.
    EXPECT_EQ(session->nextTimerMs(), platform().now + 10001);
    platform().advance(10000);
    session->read();
    EXPECT_TRUE(data().takeSent().empty());
    platform().advance(1);
    session->read();
    auto out = data().takeSent();
    ASSERT_EQ(out.size(), 1u);
    // The sync opens with count 0 and goes to the peer's data port.
    EXPECT_EQ(out[0].bytes[8], 0);  // count 0
    EXPECT_EQ(out[0].port, kPeerData);
}

// ---- ending

TEST_F(SessionTest, EndOfSessionFromThePeer) {
    acceptPeer();
    takeLog();
    // A BY from another host or from another port of the peer leaves the session; only the peer's
    // control address ends it.
    deliver(Control, ControlPacket::endSession(0, kPeerSsrc), kPeerControl, ipv4("10.0.0.9"));
    deliver(Control, ControlPacket::endSession(0, kPeerSsrc), 6100);
    EXPECT_EQ(session->participant(0).state, Connected);
    deliver(Control, ControlPacket::endSession(0, kPeerSsrc), kPeerControl);
    EXPECT_FALSE(session->participant(0).inUse());
    EXPECT_EQ(takeLog(), std::vector<std::string>{"disconnected CA FE 00 01"});

    // A listener still waiting for its data phase is also reported disconnected when the peer
    // sends BY.
    deliver(Control, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), kPeerControl);
    deliver(Control, ControlPacket::endSession(0, kPeerSsrc), kPeerControl);
    EXPECT_EQ(takeLog(), std::vector<std::string>{"disconnected CA FE 00 01"});
}

TEST_F(SessionTest, DisconnectParticipantSendsByeAndReports) {
    acceptPeer();
    takeLog();
    // Disconnecting sends BY to the peer's control port, reports the session and frees the slot.
    session->disconnectParticipant(kPeerSsrc);
    EXPECT_EQ(sent(control()), std::vector<std::string>{"6000: FF FF 42 59 00 00 00 02 0B AD F0 0D " + own});
    EXPECT_EQ(takeLog(), std::vector<std::string>{"disconnected CA FE 00 01"});
    EXPECT_FALSE(session->participant(0).inUse());
    // A second call for the same SSRC finds no session and sends nothing.
    session->disconnectParticipant(kPeerSsrc);
    EXPECT_TRUE(control().takeSent().empty());
}

TEST_F(SessionTest, EndSaysByeOnlyToConnectedParticipants) {
    acceptPeer();
    // Adds a listener still waiting for its data phase in slot 1.
    deliver(Control, ControlPacket::invitation(1, 0x0E000002, "Half"), 7000);
    control().takeSent();
    takeLog();
    session->end();
    // End sends one BY, to the connected peer, none to the half-done one, reports nothing and
    // closes both sockets.
    EXPECT_EQ(sent(control()).size(), 1u);
    EXPECT_TRUE(takeLog().empty());
    EXPECT_FALSE(control().isOpen());
    EXPECT_FALSE(data().isOpen());
}

// ---- one session per peer

// The peer's own invitation and ours cross, in some order; the peer may answer
// from another control port. Whatever the order, the peer ends up in one slot:
// a message to it goes out once, and the owner hears of one session.
class SecondSlotRace;
// A named order of events; run drives the fixture through it.
struct CrossingCase {
    const char* name;
    void (*run)(SecondSlotRace& race);
};
void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

// Gives the lambdas public access to deliver and session and adds helpers for the peer's second
// control port.
class SecondSlotRace : public SessionTest, public ::testing::WithParamInterface<CrossingCase> {
public:
    // The peer's other control port; its data port is one above it.
    static constexpr uint16_t kOtherControl = 6010;
    using SessionTest::deliver;
    using SessionTest::session;

    // The peer's invitation, from its usual control or data port according to phase.
    void peerInvites(amPortType phase) {
        deliver(phase, ControlPacket::invitation(kPeerToken, kPeerSsrc, "Peer"), phase == Control ? kPeerControl : kPeerData);
    }
    // Our invitation to the peer's other control port; its token.
    uint32_t weInviteTheOtherPort() {
        session->sendInvite(peerIp, kOtherControl, false);
        for (size_t i = 0; i < TestSession::kSlots; ++i)
            if (session->participant(i).state == InvitingControl) return session->participant(i).token;
        return 0;
    }
    // The peer's OK to our invitation, from the other control port or the data port one above it.
    void peerAccepts(uint32_t token, amPortType phase) {
        deliver(phase, ControlPacket::accepted(token, kPeerSsrc, "Peer"),
                phase == Control ? kOtherControl : static_cast<uint16_t>(kOtherControl + 1));
    }
    // Drains the socket's queue and returns how many packets had gone out.
    size_t sentOn(amPortType socket) { return (socket == Control ? control() : data()).takeSent().size(); }
};

// Whatever the order, exactly one slot is in use, connected reports minus disconnected reports
// come to one, and a MIDI packet to the peer's SSRC leaves once.
TEST_P(SecondSlotRace, ThePeerHoldsOneSlot) {
    GetParam().run(*this);
    size_t inUse = 0;
    for (size_t i = 0; i < TestSession::kSlots; ++i) inUse += session->participant(i).inUse();
    EXPECT_EQ(inUse, 1u);
    int liveReports = 0;
    for (const auto& line : takeLog())
        liveReports += (line.rfind("connected ", 0) == 0) - (line.rfind("disconnected ", 0) == 0);
    EXPECT_EQ(liveReports, 1) << "the owner hears of one live session";
    data().takeSent();
    const uint8_t note[] = {0x90, 0x3C, 0x40};
    // Flushing to the peer's SSRC must find one session, so a second slot would show up as two
    // packets.
    session->flushMidiPacket(note, sizeof note, kPeerSsrc);
    EXPECT_EQ(data().takeSent().size(), 1u) << "a message goes out once";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SecondSlotRace,
    ::testing::Values(
        CrossingCase{"our_invitation_while_the_peers_is_half_done",
                     [](SecondSlotRace& race) {
                         race.peerInvites(Control);
                         race.sentOn(Control);
                         // Inviting a peer whose own invitation is half done sends nothing.
                         race.session->sendInvite(peerIp, kPeerControl, false);
                         EXPECT_EQ(race.sentOn(Control), 0u) << "no invitation to a peer on its way in";
                         race.peerInvites(Data);
                     }},
        CrossingCase{"an_answer_from_a_peer_already_connected",
                     [](SecondSlotRace& race) {
                         race.peerInvites(Control);
                         race.peerInvites(Data);
                         const uint32_t token = race.weInviteTheOtherPort();
                         race.sentOn(Data);
                         // An OK from a peer already connected gets no data-phase invitation.
                         race.peerAccepts(token, Control);
                         EXPECT_EQ(race.sentOn(Data), 0u) << "no data phase for a second session";
                     }},
        CrossingCase{"our_data_phase_answered_after_the_peers_session_connected",
                     [](SecondSlotRace& race) {
                         race.peerInvites(Control);
                         const uint32_t token = race.weInviteTheOtherPort();
                         // The peer's session connects while our invitation is in its data phase,
                         // and our data-phase OK comes after.
                         race.peerAccepts(token, Control);
                         race.peerInvites(Data);
                         race.peerAccepts(token, Data);
                     }},
        CrossingCase{"the_peers_data_phase_after_our_session_connected",
                     [](SecondSlotRace& race) {
                         race.peerInvites(Control);
                         const uint32_t token = race.weInviteTheOtherPort();
                         // Our session connects first, and then the peer's own data phase arrives.
                         race.peerAccepts(token, Control);
                         race.peerAccepts(token, Data);
                         race.peerInvites(Data);
                     }},
        CrossingCase{"the_peers_invitation_from_elsewhere_while_connected",
                     [](SecondSlotRace& race) {
                         race.peerInvites(Control);
                         race.peerInvites(Data);
                         // A connected peer invites again from its other control port and then its
                         // data port.
                         race.deliver(Control, ControlPacket::invitation(7, kPeerSsrc, "Peer"),
                                      SecondSlotRace::kOtherControl);
                         race.deliver(Data, ControlPacket::invitation(7, kPeerSsrc, "Peer"),
                                      SecondSlotRace::kOtherControl + 1);
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionBegin, FailureToBindIsReportedOnce) {
    // Fails binding the control socket on the first pass and the data socket on the second.
    for (int which = 0; which < 2; ++which) {
        auto s = std::make_unique<TestSession>("x", 5004);
        int reports = 0;
        // Counts only UdpBeginPacketFailed reports, so other exceptions do not affect the single
        // report expected.
        s->callbacks.exception = [&](uint32_t, Exception kind) { reports += kind == UdpBeginPacketFailed; };
        (which == 0 ? s->controlSocket() : s->dataSocket()).failBegin = true;
        EXPECT_FALSE(s->begin());
        EXPECT_EQ(reports, 1);
        // After either failure, neither socket is left open.
        EXPECT_FALSE(s->controlSocket().isOpen());
        EXPECT_FALSE(s->dataSocket().isOpen());
    }
}

TEST(SessionName, IsCutAt64Characters) {
    std::string longName(80, 'a');
    auto s = std::make_unique<TestSession>(longName.c_str(), 5004);
    EXPECT_EQ(s->name(), std::string(64, 'a'));
    // A null name gives an empty name.
    s->setName(nullptr);
    EXPECT_EQ(s->name(), "");
    // The session's own SSRC is never below 0x01000000.
    EXPECT_GE(s->ssrc(), 0x01000000u);
}

}  // namespace

// An invitation given up by its owner: a late answer in either phase opens no session.
TEST_F(SessionTest, CancelledInvitationIgnoresLateAnswers) {
    // The first pass cancels before any answer; the second cancels after the peer accepted the
    // control phase.
    for (bool dataPhase : {false, true}) {
        session->sendInvite(peerIp, kPeerControl, false);
        uint32_t token = session->participant(0).token;
        if (dataPhase) deliver(Control, ControlPacket::accepted(token, kPeerSsrc, "Peer"), kPeerControl);
        control().takeSent();
        session->cancelInvite(peerIp, kPeerControl);
        EXPECT_FALSE(session->participant(0).inUse());
        // The peer had accepted the control phase: it is told the session is off.
        EXPECT_EQ(control().takeSent().size(), dataPhase ? 1u : 0u);
        // Late OKs in either phase open no slot and report nothing.
        deliver(Control, ControlPacket::accepted(token, kPeerSsrc, "Peer"), kPeerControl);
        deliver(Data, ControlPacket::accepted(token, kPeerSsrc, "Peer"), kPeerData);
        EXPECT_TRUE(takeLog().empty()) << "no connected callback";
        EXPECT_FALSE(session->participant(0).inUse());
        control().takeSent();
        data().takeSent();
    }
}
