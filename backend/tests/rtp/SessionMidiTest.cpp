/*
 * Exercises the session's MIDI path from both ends through the fixture's fake sockets, clock and
 * recorded callbacks, with one peer already accepted. Sends go through typed calls or
 * flushMidiPacket, and each test reads the datagrams back with data().takeSent() to check the RTP
 * header, the command section and the journal the session keeps for each participant. Received
 * packets are built by dataPacket and delivered on the data port. They are then checked through
 * the midi recorder, the callbacks, receiveCounts and the participant record. Two parameter tables
 * cover packets that arrive out of order, repeated or lost, and malformed datagrams that must
 * change nothing.
 */
#include "rtp/ByteReader.h"
#include "rtp/SessionFixture.h"

#include <algorithm>

using namespace rtpmidi;
using namespace rtptest;

namespace {

// Each test starts with the peer at kPeerSsrc accepted, so it is participant 0 and the only one
// reached until a test accepts another.
class SessionMidiTest : public SessionTest {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        acceptPeer();
    }

    // Builds a data datagram as the peer would send it: the two fixed RTP bytes, the big-endian
    // sequence number, a zero timestamp and the sender SSRC make twelve bytes, then the hex of the
    // command section and any journal are appended unchanged. Passing another ssrc makes a packet
    // from a stranger.
    Bytes dataPacket(uint16_t seq, const char* sectionAndJournal, uint32_t ssrc = kPeerSsrc) {
        Bytes out = hex("80 61");
        rtpmidi::detail::pushU16be(out, seq);
        rtpmidi::detail::pushU32be(out, 0);
        rtpmidi::detail::pushU32be(out, ssrc);
        auto rest = hex(sectionAndJournal);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }

    // port is the sending port; anything other than kPeerData tests where the session accepts data
    // from.
    void receive(uint16_t seq, const char* section, uint16_t port = kPeerData) {
        deliver(Data, dataPacket(seq, section), port);
    }

    // The command section and journal of each packet sent, after the RTP header.
    std::vector<std::string> payloads() {
        std::vector<std::string> out;
        for (const auto& d : data().takeSent()) {
            // Only datagrams of twelve bytes or more that start with 0x80 are RTP data. This skips
            // control traffic such as receiver feedback, whose first bytes are FF FF, so sends can
            // be compared by payload alone.
            if (d.bytes.size() >= 12 && d.bytes[0] == 0x80)
                out.push_back(toHex(Bytes(d.bytes.begin() + 12, d.bytes.end())));
        }
        return out;
    }
};

TEST_F(SessionMidiTest, TypedSendCarriesItsOwnJournal) {
    // Setting the clock before the send fixes the timestamp bytes expected below.
    platform().clock = 2;
    session->sendNoteOn(60, 100, 1, kPeerSsrc);
    auto out = data().takeSent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kPeerData);
    // Sequence 1, and the section header 43 has the journal flag 0x40 with a length of 3, so the
    // journal follows the three MIDI bytes.
    EXPECT_EQ(toHex(out[0].bytes), "80 61 00 01 00 00 00 14 " + own + " 43 90 3C 64 01 00 01 00 07 08 81 F0 BC 64");
    // SSRC 0 reaches the only participant. The note off keeps velocity 0 as 80 3C 00, and this
    // packet carries its own journal again, with bytes that differ from the first one's.
    session->sendNoteOff(60, 0, 1, 0);
    EXPECT_EQ(payloads(), std::vector<std::string>{"43 80 3C 00 01 00 02 00 06 08 80 77 08"});
}

TEST_F(SessionMidiTest, TypedSendBytes) {
    session->sendNoteOn(60, 0, 3, 0);
    session->sendPitchBend(-8192, 1, 0);
    session->sendPitchBend(0, 1, 0);
    session->sendPitchBend(8191, 1, 0);
    session->sendControlChange(0x87, 0xFF, 16, 0);
    session->sendProgramChange(5, 2, 0);
    session->sendAfterTouch(64, 2, 0);
    session->sendPolyAfterTouch(1, 2, 2, 0);
    // Section header and MIDI bytes; after a two-byte message comes the journal's channel count.
    std::vector<std::string> firstBytes;
    // Keeps the first 11 characters, four hex bytes with their three spaces: the section header,
    // the MIDI message and, for two-byte messages, one journal byte.
    for (const auto& p : payloads()) firstBytes.push_back(p.substr(0, 11));
    // Channel N becomes status low nibble N-1 (3 gives 92, 16 gives BF). Pitch bend is offset by
    // 8192 and split into seven-bit LSB then MSB: -8192 gives 00 00, 0 gives 8192 = 00 40, and
    // 8191 gives 16383 = 7F 7F. The controller and value 0x87, 0xFF reach the wire as 07 7F, their
    // low seven bits only.
    EXPECT_EQ(firstBytes, (std::vector<std::string>{"43 92 3C 00", "43 E0 00 00", "43 E0 00 40", "43 E0 7F 7F",
                                                    "43 BF 07 7F", "42 C1 05 04", "42 D1 40 04", "43 A1 01 02"}));
    const auto& j = session->journalSender(0).channel(3);
    // A note on with velocity 0 is kept in the journal as a note off for that note.
    EXPECT_EQ(j.noteOffBits[60], 1);
    // The journal holds the last bend on channel 1 in unsigned form, 8191 + 8192 = 16383.
    EXPECT_EQ(session->journalSender(0).channel(1).pitchBend, 16383);
}

// Channels 0 and 17 are refused before anything is built: no datagram is sent and no journal
// channel becomes active.
TEST_F(SessionMidiTest, ChannelOutsideOneToSixteenSendsNothing) {
    session->sendNoteOn(60, 100, 0, 0);
    session->sendControlChange(1, 1, 17, 0);
    EXPECT_TRUE(data().takeSent().empty());
    for (uint8_t ch = 1; ch <= 16; ++ch) EXPECT_FALSE(session->journalSender(0).channel(ch).active());
}

// One raw F8 gives the section 01 F8, length 1 with no journal flag, because no channel message
// has put anything into the journal yet.
TEST_F(SessionMidiTest, RawBytesCarryNoJournalUntilAChannelMessage) {
    Bytes clock = {0xF8};
    session->flushMidiPacket(clock.data(), clock.size(), 0);
    EXPECT_EQ(payloads(), std::vector<std::string>{"01 F8"});
}

TEST_F(SessionMidiTest, SendSizes) {
    std::vector<std::string> dropped;
    session->callbacks.sendDropped = [&](uint32_t ssrc, size_t size) {
        dropped.push_back(std::to_string(ssrc == kPeerSsrc) + " " + std::to_string(size));
    };
    // 15 fits the one-byte section header, 16 needs the two-byte form, and 4095 is the largest
    // length that form is shown to carry.
    for (size_t n : {15, 16, 4095}) {
        Bytes raw(n, 0x01);
        session->flushMidiPacket(raw.data(), raw.size(), 0);
        auto out = data().takeSent();
        ASSERT_EQ(out.size(), 1u);
        // The size is the RTP header, plus the section header, plus the bytes: for n = 16 that is
        // 12 + 2 + 16 = 30.
        EXPECT_EQ(out[0].bytes.size(), 12 + (n <= 15 ? 1 : 2) + n);
    }
    // Only a complete system exclusive message can be cut into segments.
    Bytes tooBig(4096, 0x01);
    // These 5000 bytes start a system exclusive but never end it, so they cannot be segmented
    // either. Both messages are reported through sendDropped with their full sizes.
    Bytes endless(5000, 0x01);
    endless.front() = 0xF0;
    for (const Bytes* message : {&tooBig, &endless}) session->flushMidiPacket(message->data(), message->size(), 0);
    EXPECT_TRUE(data().takeSent().empty());
    EXPECT_EQ(dropped, (std::vector<std::string>{"1 4096", "1 5000"}));
    // A drop goes to the callback only; nothing is logged.
    EXPECT_TRUE(takeLog().empty());
    // A null pointer with a nonzero size sends nothing.
    session->flushMidiPacket(nullptr, 3, 0);
    EXPECT_TRUE(data().takeSent().empty());
}

// A system exclusive message goes in one packet while that fits the network,
// else in segments, each packet with its own sequence number and journal.
TEST_F(SessionMidiTest, LongSysExGoesInSegmentsThatFitTheNetwork) {
    // A controller first puts something in the journal, so the segments below have a journal to
    // carry. Its own datagram is discarded.
    session->sendControlChange(7, 100, 1, 0);
    data().takeSent();
    // 1386 bytes still fit in one datagram, one byte more forces segments, and 65536 needs many of
    // them.
    for (size_t size : {1386u, 1387u, 4096u, 65536u}) {
        Bytes message(size, 0x11);
        message.front() = 0xF0;
        message.back() = 0xF7;
        session->flushMidiPacket(message.data(), message.size(), 0);
        const auto sent = data().takeSent();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.size() == 1, size == 1386u) << size;
        // Records what decoding delivers into midi. One StreamState shared across the packets lets
        // the segments join into a single message.
        midi.install(session->callbacks);
        RtpMidiPacket::StreamState stream;
        // Segments take consecutive sequence numbers, starting at the first datagram's.
        uint16_t seq = static_cast<uint16_t>(sent[0].bytes[2] << 8 | sent[0].bytes[3]);
        for (const auto& d : sent) {
            EXPECT_LE(d.bytes.size(), RtpMidiPacket::kMaxDatagramBytes) << size;
            EXPECT_EQ(static_cast<uint16_t>(d.bytes[2] << 8 | d.bytes[3]), seq++);
            auto r = RtpMidiPacket::decodeCommandSection(d.bytes.data() + 12, d.bytes.size() - 12, stream, session->callbacks);
            // A segment leaves room for the journal; a message that fills its packet does not.
            EXPECT_EQ(r.journal, sent.size() > 1) << size;
        }
        const auto got = midi.take();
        ASSERT_EQ(got.size(), 1u) << size;
        // Whatever the size, exactly one sysex arrives, its bytes given without the F0 and F7 that
        // frame it.
        EXPECT_EQ(got[0], "sysex " + toHex(Bytes(message.begin() + 1, message.end() - 1))) << size;
    }
}

// The peer holds the segments that went out: a segment the socket refuses ends
// the message with RFC 6295's cancel, and the message counts as not sent.
TEST_F(SessionMidiTest, ASegmentThatCannotBeSentEndsTheSysExWithTheCancel) {
    std::vector<size_t> dropped;
    session->callbacks.sendDropped = [&](uint32_t, size_t bytes) { dropped.push_back(bytes); };
    int segments = 0;
    // Only packets over 100 bytes are counted, so the second segment of the 3000-byte message is
    // refused while the small cancel that follows is let through.
    data().refuse = [&](const Bytes& packet) { return packet.size() > 100 && ++segments == 2; };
    Bytes message(3000, 0x11);
    message.front() = 0xF0;
    message.back() = 0xF7;
    session->flushMidiPacket(message.data(), message.size(), 0);
    const auto sent = data().takeSent();
    ASSERT_EQ(sent.size(), 2u);
    // The first segment's MIDI bytes start at offset 14, after the RTP header and the two-byte
    // section header. It ends in F0, which marks that more follows.
    EXPECT_EQ(sent[0].bytes[14], 0xF0);
    EXPECT_EQ(sent[0].bytes.back(), 0xF0);
    // The cancel is a two-byte section: F7 continues the open message and F4 ends it.
    EXPECT_EQ(toHex(Bytes(sent[1].bytes.begin() + 12, sent[1].bytes.end())), "02 F7 F4");
    EXPECT_EQ(static_cast<uint16_t>(sent[1].bytes[2] << 8 | sent[1].bytes[3]),
              static_cast<uint16_t>((sent[0].bytes[2] << 8 | sent[0].bytes[3]) + 2))
        << "the refused segment took its number: the peer sees the gap too";
    // The drop reports the size of the whole message, not the size of the segment.
    EXPECT_EQ(dropped, std::vector<size_t>{3000});

    // A receiver of ours drops what it had: nothing reaches the callbacks.
    RtpMidiPacket::StreamState stream;
    for (const auto& d : sent)
        RtpMidiPacket::decodeCommandSection(d.bytes.data() + 12, d.bytes.size() - 12, stream, session->callbacks);
    EXPECT_TRUE(midi.take().empty());
    // The cancel also leaves the decoder with no message in progress.
    EXPECT_FALSE(stream.sysexInProgress);

    // A first segment refused started nothing at the peer: no cancel.
    segments = 1;
    data().refuse = [&](const Bytes& packet) { return packet.size() > 100 && ++segments == 2; };
    session->flushMidiPacket(message.data(), message.size(), 0);
    // No datagram goes out at all: neither the segment nor a cancel.
    EXPECT_TRUE(data().takeSent().empty());
}

// A peer that reports what it received gets a journal of only what came after;
// one that never does still gets packets that fit the network.
TEST_F(SessionMidiTest, JournalKeepsWhatThePeerHasNotConfirmed) {
    // Sends every controller on every channel, 2048 packets. The journal grows with each one until
    // the last packets are large, and each must still fit kMaxDatagramBytes.
    for (uint8_t ch = 1; ch <= 16; ++ch)
        for (uint8_t cc = 0; cc < 128; ++cc) session->sendControlChange(cc, 64, ch, 0);
    for (const auto& d : data().takeSent()) ASSERT_LE(d.bytes.size(), RtpMidiPacket::kMaxDatagramBytes);
    session->sendNoteOn(60, 100, 16, 0);
    auto before = data().takeSent();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_LE(before[0].bytes.size(), RtpMidiPacket::kMaxDatagramBytes);
    EXPECT_GT(before[0].bytes.size(), 1000u) << "no feedback yet: the journal is kept";
    // last is the note's sequence number, the highest sent so far.
    const uint16_t last = static_cast<uint16_t>(before[0].bytes[2] << 8 | before[0].bytes[3]);

    // Feedback from elsewhere or for packets never sent trims nothing.
    deliver(Control, ControlPacket::receiverFeedback(kPeerSsrc, last), kPeerControl, ipv4("10.0.0.9"));
    // last + 1 names a packet not yet sent, so it is ignored and channel 1's controllers stay.
    deliver(Control, ControlPacket::receiverFeedback(kPeerSsrc, static_cast<uint16_t>(last + 1)), kPeerControl);
    EXPECT_TRUE(session->journalSender(0).channel(1).controllersPresent);

    // Confirming last - 1 covers every controller packet but not the note. Channels 1 and 16 lose
    // their controllers, and the note on channel 16 stays.
    deliver(Control, ControlPacket::receiverFeedback(kPeerSsrc, static_cast<uint16_t>(last - 1)), kPeerControl);
    // This controller goes out as last + 1 and is then the only one channel 3 holds.
    session->sendControlChange(7, 1, 3, 0);
    // Left: the note of the last packet and this controller.
    const auto& j = session->journalSender(0);
    EXPECT_FALSE(j.channel(1).active());
    EXPECT_TRUE(j.channel(16).notesOn);
    EXPECT_FALSE(j.channel(16).controllersPresent);
    EXPECT_TRUE(j.channel(3).controllerPresent[7]);
    EXPECT_EQ(std::count_if(j.channel(3).controllerPresent.begin(), j.channel(3).controllerPresent.end(), [](bool b) { return b; }), 1);
    auto after = data().takeSent();
    ASSERT_EQ(after.size(), 1u);
    // With the old controllers trimmed, the packet falls from over 1000 bytes to at most 40.
    EXPECT_LE(after[0].bytes.size(), 40u);

    // Feedback is accepted on the data port too. Confirming last + 1 empties the journal.
    deliver(Data, ControlPacket::receiverFeedback(kPeerSsrc, static_cast<uint16_t>(last + 1)), kPeerData);
    EXPECT_FALSE(j.channel(16).active());
    EXPECT_FALSE(j.channel(3).active());
    session->sendControlChange(7, 2, 3, 0);
    // The new controller goes out as last + 2, and the expected bytes are built from that number
    // rather than written out.
    EXPECT_EQ(payloads(), std::vector<std::string>{"43 B2 07 02 01 " +
                                                   toHex(Bytes{static_cast<uint8_t>((last + 2) >> 8),
                                                               static_cast<uint8_t>(last + 2)}) +
                                                   " 10 06 40 81 87 02"});
}

TEST_F(SessionMidiTest, SsrcZeroReachesEveryParticipantWithItsOwnSequence) {
    // Addressed to the peer alone, this send takes the peer's sequence number 1.
    session->sendControlChange(7, 1, 1, kPeerSsrc);
    acceptPeer(0x0E000002, 7000);
    // SSRC 0 sends one datagram per participant, each with its own counter: 2 for the peer and 1
    // for the newcomer.
    session->sendControlChange(7, 2, 1, 0);
    auto out = data().takeSent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].port, kPeerData);
    EXPECT_EQ(toHex(Bytes(out[0].bytes.begin() + 2, out[0].bytes.begin() + 4)), "00 02");
    // The newcomer's data goes to 7001, one above the port given to acceptPeer.
    EXPECT_EQ(out[1].port, 7001);
    EXPECT_EQ(toHex(Bytes(out[1].bytes.begin() + 2, out[1].bytes.begin() + 4)), "00 01");
    // Each participant also has its own journal sender; the newcomer's is at index 1.
    EXPECT_EQ(session->journalSender(1).channel(1).controllerValue[7], 2);
}

TEST_F(SessionMidiTest, ReceivedMidiReachesTheCallbacksWithTheSender) {
    std::vector<uint32_t> senders;
    // The callback reads the sender while it runs.
    session->callbacks.noteOff = [&](uint8_t, uint8_t, uint8_t) { senders.push_back(session->currentSenderSsrc()); };
    // A note on with velocity 0 reaches noteOff.
    receive(1, "03 90 3C 00");
    EXPECT_EQ(senders, std::vector<uint32_t>{kPeerSsrc});
    // Outside a callback the sender reads 0.
    EXPECT_EQ(session->currentSenderSsrc(), 0u);

    midi.install(session->callbacks);
    // Queued in the inbox instead of delivered, so read() has to pull it itself.
    data().inbox.push_back({peerIp, kPeerData, dataPacket(2, "03 E0 00 40")});
    EXPECT_TRUE(session->read());
    // Bend bytes 00 40 are the centre, 8192, reported as 0.
    EXPECT_EQ(midi.take(), std::vector<std::string>{"pb 1 0"});
    // With the inbox empty, read() returns false.
    EXPECT_FALSE(session->read());
}

TEST_F(SessionMidiTest, DataFromStrangersIsIgnored) {
    // Three strangers are each dropped: an unknown SSRC, the peer's SSRC from another source port,
    // and the peer's SSRC from another address.
    deliver(Data, dataPacket(1, "03 90 3C 40", 0x0E000009), kPeerData);
    receive(1, "03 90 3C 40", 6100);
    deliver(Data, dataPacket(1, "03 90 3C 40"), kPeerData, ipv4("10.0.0.9"));
    EXPECT_TRUE(midi.take().empty());
    EXPECT_TRUE(data().takeSent().empty());  // and no feedback
}

TEST_F(SessionMidiTest, JournalIsReadOnlyAfterAGapAndLatePacketsAreDropped) {
    // Every packet carries the same controller command and the same journal.
    const char* withJournal = "43 B0 07 64 01 00 05 00 06 40 81 87 64";
    receive(1, withJournal);
    EXPECT_EQ(midi.take(), std::vector<std::string>{"cc 1 7 100"});
    receive(2, withJournal);
    EXPECT_EQ(midi.take(), std::vector<std::string>{"cc 1 7 100"});
    receive(2, withJournal);  // repeated
    receive(1, withJournal);  // late
    EXPECT_TRUE(midi.take().empty());
    receive(5, withJournal);  // gap: the command, then the journal
    EXPECT_EQ(midi.take(), (std::vector<std::string>{"cc 1 7 100", "cc 1 7 100"}));
    receive(6, withJournal);
    EXPECT_EQ(midi.take(), std::vector<std::string>{"cc 1 7 100"});
    // recvSeq follows the highest number taken; the late and repeated packets leave it alone.
    EXPECT_EQ(session->participant(0).recvSeq, 6);
}

// Packets in order, late, repeated or lost, as bytes on the wire: what reaches
// the callbacks and what the participant's counts say.
struct ArrivalCase {
    const char* name;
    std::vector<std::pair<uint16_t, const char*>> packets;  // sequence number, command section
    std::vector<std::string> delivered;
    ReceiveCounts counts;
    std::vector<std::string> losses;  // told to receiveLoss, in order
};
// Lets gtest print a case by its name.
void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

class SessionArrivals : public SessionMidiTest, public testing::WithParamInterface<ArrivalCase> {};

TEST_P(SessionArrivals, DeliveredAndCounted) {
    std::vector<std::string> losses;
    session->callbacks.receiveLoss = [&](uint32_t ssrc, ReceiveLoss what) {
        EXPECT_EQ(ssrc, kPeerSsrc);
        losses.push_back(what == ReceiveLoss::Gap             ? "gap"
                         : what == ReceiveLoss::SysEx        ? "sysex"
                         : what == ReceiveLoss::ReusedNumber ? "reused"
                                                             : "unreadable");
    };
    // Each pair goes through receive in order, from the peer's address and data port.
    for (const auto& [seq, section] : GetParam().packets) receive(seq, section);
    EXPECT_EQ(midi.take(), GetParam().delivered);
    const auto counts = session->receiveCounts(kPeerSsrc);
    const auto& want = GetParam().counts;
    EXPECT_EQ(counts.lost, want.lost);
    EXPECT_EQ(counts.sysexDropped, want.sysexDropped);
    EXPECT_EQ(counts.reusedNumbers, want.reusedNumbers);
    EXPECT_EQ(counts.repeats, want.repeats);
    EXPECT_EQ(counts.unreadable, want.unreadable);
    EXPECT_EQ(losses, GetParam().losses);
    // No arrival pattern in the table drops the participant.
    EXPECT_EQ(session->participant(0).state, Connected);
}

// A number seen before with different bytes counts as reused and is still delivered; the same
// bytes again count as a repeat and are dropped. A missing place is reported as a gap, and the
// packet is still delivered when it arrives later, but without the running status of the packets
// around it. A system exclusive that misses a middle segment, or gets one out of order, is dropped
// whole. Continuation segments whose start never came are ignored and counted nowhere.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionArrivals,
    testing::Values(
        ArrivalCase{"a_note_off_held_back_one_place",
                    {{1, "03 90 3C 40"}, {3, "03 90 3D 40"}, {2, "03 80 3C 00"}, {4, "03 80 3D 00"}},
                    {"on 1 60 64", "on 1 61 64", "off 1 60 0", "off 1 61 0"},
                    {},
                    {"gap"}},
        ArrivalCase{"a_datagram_twice_and_a_late_one_twice",
                    {{1, "03 90 3C 40"}, {1, "03 90 3C 40"}, {3, "03 90 3E 40"}, {2, "03 90 3D 40"}, {2, "03 90 3D 40"}},
                    {"on 1 60 64", "on 1 62 64", "on 1 61 64"},
                    {0, 0, 0, 2},
                    {"gap"}},
        ArrivalCase{"one_number_for_every_packet",
                    {{9, "03 90 3C 40"}, {9, "03 80 3C 00"}, {9, "03 90 3D 40"}, {9, "03 90 3D 40"}},
                    {"on 1 60 64", "off 1 60 0", "on 1 61 64"},
                    {0, 0, 2, 1},
                    {"reused", "reused"}},
        ArrivalCase{"a_late_packet_takes_no_running_status",
                    {{1, "03 90 3C 40"}, {3, "12 3E 40"}, {2, "12 3D 40"}},
                    {"on 1 60 64", "on 1 62 64"},
                    {},
                    {"gap"}},
        ArrivalCase{"sysex_in_four_segments_the_third_lost",
                    {{1, "03 F0 01 F0"}, {2, "03 F7 02 F0"}, {4, "03 F7 04 F7"}, {5, "03 90 3C 40"}},
                    {"on 1 60 64"},
                    {1, 1, 0, 0},
                    {"sysex", "gap"}},
        ArrivalCase{"sysex_in_three_segments_the_second_lost",
                    {{1, "03 F0 01 F0"}, {3, "03 F7 03 F7"}, {4, "03 90 3C 40"}},
                    {"on 1 60 64"},
                    {1, 1, 0, 0},
                    {"sysex", "gap"}},
        ArrivalCase{"sysex_segments_reordered_go_whole_or_not_at_all",
                    {{1, "03 F0 01 F0"}, {2, "03 F7 02 F0"}, {4, "03 F7 04 F7"}, {3, "03 F7 03 F0"}, {5, "03 90 3C 40"}},
                    {"on 1 60 64"},
                    {0, 1, 0, 0},
                    {"sysex", "gap"}},
        ArrivalCase{"sysex_in_four_segments_the_first_lost",
                    {{2, "03 F7 02 F0"}, {3, "03 F7 03 F0"}, {4, "03 F7 04 F7"}, {5, "03 90 3C 40"}},
                    {"on 1 60 64"},
                    {},
                    {}},
        ArrivalCase{"sysex_first_segment_lost",
                    {{2, "03 F7 02 F0"}, {3, "03 F7 03 F7"}, {4, "03 90 3C 40"}},
                    {"on 1 60 64"},
                    {},
                    {}},
        ArrivalCase{"a_whole_sysex_arriving_late",
                    {{1, "03 90 3C 40"}, {3, "03 90 3E 40"}, {2, "04 F0 01 02 F7"}},
                    {"on 1 60 64", "on 1 62 64", "sysex 01 02"},
                    {},
                    {"gap"}},
        ArrivalCase{"a_long_delta_time_written_with_a_stray_byte",
                    {{1, "25 00 82 90 3C 40"}, {2, "08 90 3C 40 00 81 80 3C 00"}},
                    {"on 1 60 64", "on 1 60 64", "off 1 60 0"},
                    {},
                    {}},
        ArrivalCase{"a_list_that_cannot_be_read_to_its_end",
                    {{1, "07 B0 07 F8 00 90 3C 40"}, {2, "03 90 3D 40"}},
                    {"on 1 61 64"},
                    {0, 0, 0, 0, 1},
                    {"unreadable"}},
        ArrivalCase{"a_late_segment_joins_nothing",
                    {{1, "03 F0 01 F0"}, {3, "03 90 3C 40"}, {2, "03 F7 02 F7"}},
                    {"on 1 60 64"},
                    {0, 1, 0, 0},
                    {"sysex", "gap"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionMidiTest, SequenceNumbersWrap) {
    // 0 follows 0xFFFF as the next number, so 0xFFFF again counts as old and is dropped.
    receive(0xFFFF, "03 90 3C 40");
    receive(0x0000, "03 90 3D 40");
    receive(0xFFFF, "03 90 3C 40");
    EXPECT_EQ(midi.take(), (std::vector<std::string>{"on 1 60 64", "on 1 61 64"}));
}

TEST_F(SessionMidiTest, ForeignJournalAfterAGapIsIgnored) {
    receive(1, "03 90 3C 40");
    midi.take();
    // A standard journal: its header sets the A flag and counts channels minus one.
    receive(9, "43 90 3D 40 20 00 08 00 07 08 81 F0 BC 64");
    // Only the command is delivered; a journal in this other form adds nothing after the gap.
    EXPECT_EQ(midi.take(), std::vector<std::string>{"on 1 61 64"});
}

TEST_F(SessionMidiTest, FeedbackAtMostOncePerSecond) {
    // Advancing 5000 first makes the first feedback due at once.
    platform().advance(5000);
    receive(1, "03 90 3C 40");
    receive(2, "03 90 3C 40");
    auto rs = data().takeSent();
    // Two packets within one interval give one feedback packet, sent for the first of them and
    // naming the session's own SSRC.
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(toHex(rs[0].bytes), "FF FF 52 53 " + own + " 00 01 00 00");
    platform().advance(1000);
    receive(3, "03 90 3C 40");
    // After 1000 more, packet 3 triggers the next one.
    EXPECT_EQ(data().takeSent().size(), 1u);
}

TEST_F(SessionMidiTest, SysExRunsAcrossPacketsOfOneParticipant) {
    receive(1, "04 F0 01 02 F0");
    receive(2, "03 F7 03 F7");
    // A packet ending in F0 leaves the message open. The next packet's F7 continues it, and its
    // closing F7 completes 01 02 03.
    EXPECT_EQ(midi.take(), std::vector<std::string>{"sysex 01 02 03"});
}

TEST_F(SessionMidiTest, CallbackMayEndTheSessionWhileItsPacketIsRead) {
    // The callback removes the peer while read is still inside its packet, which holds a second
    // note on after the first.
    session->callbacks.noteOn = [&](uint8_t, uint8_t, uint8_t) { session->disconnectParticipant(kPeerSsrc); };
    // Feedback would be due, so its absence below shows that none goes to a removed participant.
    platform().advance(5000);
    receive(1, "06 90 3C 40 00 3D 40");
    EXPECT_FALSE(session->participant(0).inUse());
    EXPECT_TRUE(data().takeSent().empty());  // no feedback to a participant that is gone
}

TEST_F(SessionMidiTest, CallbackExceptionLeavesRead) {
    session->callbacks.noteOn = [](uint8_t, uint8_t, uint8_t) { throw std::runtime_error("boom"); };
    data().inbox.push_back({peerIp, kPeerData, dataPacket(1, "03 90 3C 40")});
    EXPECT_THROW(session->read(), std::runtime_error);
    // The sender is reset even though the callback threw.
    EXPECT_EQ(session->currentSenderSsrc(), 0u);
    session->sendNoteOn(1, 1, 1, 0);  // the lock was released
    EXPECT_EQ(data().takeSent().size(), 1u);
}

}  // namespace

namespace {

struct Junk {
    const char* what;
    amPortType on;
    const char* bytes;
    bool counted = false;  // a sound RTP header: its sequence number is taken
};

// Lets gtest print a case by its label.
std::ostream& operator<<(std::ostream& o, const Junk& j) { return o << j.what; }

class SessionRejects : public SessionTest, public testing::WithParamInterface<Junk> {
protected:
    void SetUp() override {
        SessionTest::SetUp();
        acceptPeer();
    }
};

// Nothing fires, nothing is sent, the participant stays as it was (but for
// the sequence number of a packet whose RTP header was sound).
TEST_P(SessionRejects, MalformedDatagram) {
    // A copy, so the comparison is against the state before delivery.
    auto before = session->participant(0);
    // Control cases arrive from the peer's control port and data cases from its data port.
    deliver(GetParam().on, hex(GetParam().bytes), GetParam().on == Control ? kPeerControl : kPeerData);
    EXPECT_TRUE(midi.take().empty());
    EXPECT_TRUE(takeLog().empty());
    EXPECT_TRUE(control().takeSent().empty());
    EXPECT_TRUE(data().takeSent().empty());
    const auto& after = session->participant(0);
    EXPECT_EQ(after.state, before.state);
    EXPECT_EQ(after.ssrc, before.ssrc);
    // The counted cases all carry sequence 1, so recvSeq becomes 1; the others leave it unchanged.
    EXPECT_EQ(after.recvSeq, GetParam().counted ? 1 : before.recvSeq);
}

// The labels hold spaces, which gtest names cannot, so cases are named by index.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionRejects,
    testing::Values(
        Junk{"one byte", Data, "80"}, Junk{"FF FF alone", Data, "FF FF"},
        Junk{"control packet on control port, too short", Control, "FF FF 42 59 00 00 00 02 00 00"},
        Junk{"BY with version 3", Control, "FF FF 42 59 00 00 00 03 0B AD F0 0D CA FE 00 01"},
        Junk{"unknown command", Control, "FF FF 5A 5A 00 00 00 02 0B AD F0 0D CA FE 00 01"},
        Junk{"CK count 3", Data,
             "FF FF 43 4B CA FE 00 01 03 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 "
             "00 00 00 00 00 00 00 00"},
        Junk{"CK cut short", Data, "FF FF 43 4B CA FE 00 01 00 00 00 00 00 00 00 00"},
        Junk{"RTP header cut short", Data, "80 61 00 01 00 00 00 00 CA FE 00"},
        Junk{"RTP version 1", Data, "40 61 00 01 00 00 00 00 CA FE 00 01 03 90 3C 40"},
        Junk{"payload type 96", Data, "80 60 00 01 00 00 00 00 CA FE 00 01 03 90 3C 40"},
        Junk{"data on the control port", Control, "80 61 00 01 00 00 00 00 CA FE 00 01 03 90 3C 40"},
        Junk{"section longer than the datagram", Data, "80 61 00 01 00 00 00 00 CA FE 00 01 8F FF 90 3C 40", true},
        Junk{"long header cut short", Data, "80 61 00 01 00 00 00 00 CA FE 00 01 80", true},
        Junk{"data packet without a section", Data, "80 61 00 01 00 00 00 00 CA FE 00 01", true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
