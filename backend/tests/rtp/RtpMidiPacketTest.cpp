/*
 * Tests RtpMidiPacket. build() writes a 12-byte RTP header, a MIDI command section header, the
 * MIDI list and an optional journal. parseHeader accepts only version 2 and payload type 97.
 * decodeCommandSection walks a MIDI list and dispatches each command through MidiCallbacks into a
 * MidiRecorder. A StreamState carries running status and SysEx reassembly from one section to the
 * next. A fixture feeds several sections into one StreamState to check SysEx split across packets.
 */
#include "rtp/RtpMidiPacket.h"

#include "rtp/RtpTestSupport.h"

#include <gtest/gtest.h>

namespace packet = rtpmidi::RtpMidiPacket;
using namespace rtptest;

// Expected bytes: 80 is version 2, 61 is payload type 97, then sequence 0x0102, the 32-bit
// timestamp and SSRC, then 03 for a short-form header of length 3. With a journal the header
// becomes 43: 0x40 marks a journal, whose bytes follow the list.
TEST(RtpMidiPacket, BuildsHeaderSectionAndJournal) {
    Bytes midi = hex("90 3C 64");
    auto out = packet::build(0x0102, 0xA0B0C0D0, 0x11223344, midi.data(), midi.size(), {});
    EXPECT_EQ(toHex(out), "80 61 01 02 A0 B0 C0 D0 11 22 33 44 03 90 3C 64");
    out = packet::build(1, 0, 1, midi.data(), midi.size(), hex("01 00 01"));
    EXPECT_EQ(toHex(out), "80 61 00 01 00 00 00 00 00 00 00 01 43 90 3C 64 01 00 01");
}

// length is the MIDI list size, journal says whether one is appended, and header is the expected
// section header in hex.
struct HeaderForm {
    size_t length;
    bool journal;
    const char* header;
};

// Prints only the length so parameterised failures stay short.
std::ostream& operator<<(std::ostream& o, const HeaderForm& c) { return o << c.length; }

class CommandSectionHeader : public testing::TestWithParam<HeaderForm> {};

TEST_P(CommandSectionHeader, ShortAndLongForms) {
    const auto& c = GetParam();
    // The content is irrelevant; only the list length decides the header form.
    Bytes midi(c.length, 0x01);
    Bytes journal = c.journal ? hex("01 00 01") : Bytes{};
    auto out = packet::build(1, 0, 1, midi.data(), midi.size(), journal);
    auto expected = hex(c.header);
    // Offset 12 skips the RTP header; the section header starts right after it.
    ASSERT_GE(out.size(), 12 + expected.size());
    EXPECT_EQ(Bytes(out.begin() + 12, out.begin() + 12 + expected.size()), expected);
    EXPECT_EQ(out.size(), 12 + expected.size() + c.length + journal.size());
}

// Up to 15 bytes fit the four-bit short form (0F, or 4F with a journal). From 16 the long form
// sets 0x80 and spreads twelve bits over two bytes, so 16 gives 80 10 and 4095 gives 8F FF, the
// largest.
INSTANTIATE_TEST_SUITE_P(Table, CommandSectionHeader,
                         testing::Values(HeaderForm{0, false, "00"}, HeaderForm{15, false, "0F"},
                                         HeaderForm{15, true, "4F"}, HeaderForm{16, false, "80 10"},
                                         HeaderForm{16, true, "C0 10"}, HeaderForm{4095, false, "8F FF"}));

// 4096 needs thirteen bits; build returns an empty vector rather than a packet.
TEST(RtpMidiPacket, RefusesToBuildMoreThan4095Bytes) {
    Bytes midi(4096, 0);
    EXPECT_TRUE(packet::build(1, 0, 1, midi.data(), midi.size(), {}).empty());
}

// The version is the top two bits of byte 0, so 0x80 is 2 and 0x40 is 1. The payload type is the
// low seven bits of byte 1, so 0x61 and 0xE1 both give 97 while 0x60 does not. Eleven bytes or
// none are shorter than the header.
TEST(RtpMidiPacket, HeaderAcceptsVersionTwoAndPayloadType97Only) {
    struct Case {
        const char* bytes;
        bool ok;
    };
    for (const Case& c : {Case{"80 61 00 05 00 00 00 00 01 02 03 04", true},
                          Case{"BF E1 00 05 00 00 00 00 01 02 03 04", true},  // flags and marker ignored
                          Case{"40 61 00 05 00 00 00 00 01 02 03 04", false},
                          Case{"80 60 00 05 00 00 00 00 01 02 03 04", false},
                          Case{"80 61 00 05 00 00 00 00 01 02 03", false}, Case{"", false}}) {
        auto b = hex(c.bytes);
        // For accepted headers, sequence comes from bytes 2–3 and the SSRC from bytes 8–11.
        auto h = packet::parseHeader(b.data(), b.size());
        EXPECT_EQ(h.has_value(), c.ok) << c.bytes;
        if (h) {
            EXPECT_EQ(h->sequence, 5);
            EXPECT_EQ(h->ssrc, 0x01020304u);
        }
    }
}

// runningStatusBefore seeds the state as if an earlier packet had left it. size is the bytes
// consumed including the section header, and is 0 when the section cannot be read at all.
struct DecodeCase {
    const char* what;
    uint8_t runningStatusBefore;
    const char* section;
    std::vector<std::string> events;
    size_t size;
    bool cut = false;  // the decoder says the list ended early
};

std::ostream& operator<<(std::ostream& o, const DecodeCase& c) { return o << c.what; }

class CommandSectionDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(CommandSectionDecode, Dispatches) {
    const auto& c = GetParam();
    MidiRecorder rec;
    rtpmidi::MidiCallbacks cb;
    rec.install(cb);
    packet::StreamState state;
    // Seeded before decoding, so P-bit rows can test a running status inherited from a previous
    // packet.
    state.runningStatus = c.runningStatusBefore;
    auto b = hex(c.section);
    auto r = packet::decodeCommandSection(b.data(), b.size(), state, cb);
    EXPECT_EQ(rec.events, c.events) << c.what;
    EXPECT_EQ(r.size, c.size) << c.what;
    EXPECT_EQ(r.cut, c.cut) << c.what;
}

// The first byte is the section header. For "24 05 90 3C 40", 0x20 says the first command has a
// delta time and the length is 4, so 05 is skipped and the note read. For "12 3C 40", 0x10 says
// the stored status applies. Recorder channels count from 1, so 0x95 is channel 6. Pitch bend
// subtracts 8192 from the fourteen-bit value: 00 00 gives -8192, and 7F 7F gives 16383 - 8192 =
// 8191.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandSectionDecode,
    testing::Values(
        DecodeCase{"note on", 0, "03 90 3C 64", {"on 1 60 100"}, 4},
        DecodeCase{"note on with velocity 0 is a note off", 0, "03 95 3C 00", {"off 6 60 0"}, 4},
        DecodeCase{"every channel message", 0,
                   "80 15 80 01 02 00 A1 03 04 00 B2 07 64 00 C3 05 00 D4 06 00 E5 00 40",
                   {"off 1 1 2", "poly 2 3 4", "cc 3 7 100", "pc 4 5", "at 5 6", "pb 6 0"}, 23},
        DecodeCase{"commands need a delta time between them", 0, "06 90 3C 40 90 3E 41", {"on 1 60 64"}, 7, true},
        DecodeCase{"pitch bend limits", 0, "07 E0 00 00 00 E0 7F 7F", {"pb 1 -8192", "pb 1 8191"}, 8},
        DecodeCase{"running status after a delta time", 0, "06 90 3C 40 00 3E 41",
                   {"on 1 60 64", "on 1 62 65"}, 7},
        DecodeCase{"delta time of several bytes", 0, "07 90 3C 40 81 80 00 3E",
                   {"on 1 60 64"}, 8, true},  // the list ends inside the second command
        DecodeCase{"Z set: the first command has a delta time", 0, "24 05 90 3C 40", {"on 1 60 64"}, 5},
        DecodeCase{"clock between running-status notes", 0, "08 90 3C 40 00 F8 00 3E 41",
                   {"on 1 60 64", "clock", "on 1 62 65"}, 9},
        DecodeCase{"P clear: a leading data byte is skipped", 0x90, "02 3C 40", {}, 3},
        DecodeCase{"P set: the stored running status applies", 0x90, "12 3C 40", {"on 1 60 64"}, 3},
        DecodeCase{"real-time bytes", 0, "0B F8 00 FA 00 FB 00 FC 00 FE 00 FF",
                   {"clock", "start", "continue", "stop", "sensing", "reset"}, 12},
        DecodeCase{"F9 and FD fire nothing", 0, "03 F9 00 FD", {}, 4},
        DecodeCase{"system common", 0, "0B F1 25 00 F2 01 02 00 F3 07 00 F6",
                   {"mtc 37", "spp 257", "song 7", "tune"}, 12},
        DecodeCase{"cut-short song position", 0, "02 F2 01", {}, 3, true},
        DecodeCase{"sysex with real time inside", 0, "05 F0 01 F8 02 F7", {"clock", "sysex 01 02"}, 6},
        DecodeCase{"sysex cancelled by F4", 0, "03 F0 01 F4", {}, 4},
        DecodeCase{"a middle segment whose start was lost starts nothing", 0, "07 F7 01 F0 00 90 3C 40",
                   {"on 1 60 64"}, 8},
        DecodeCase{"a last segment whose start was lost", 0, "03 F7 01 F7", {}, 4},
        DecodeCase{"a cancel whose start was lost", 0, "03 F7 01 F4", {}, 4},
        DecodeCase{"status byte inside sysex discards it", 0, "06 F0 01 90 3C 40 00", {}, 7},
        DecodeCase{"channel message cut short", 0, "02 90 3C", {}, 3, true},
        DecodeCase{"status byte where the first data byte belongs", 0, "03 90 90 40", {}, 4, true},
        DecodeCase{"status byte where the second data byte belongs", 0, "03 B0 07 F8", {}, 4, true},
        DecodeCase{"status byte in the data of a running-status command", 0, "06 90 3C 40 00 3E 90",
                   {"on 1 60 64"}, 7, true},
        DecodeCase{"a status byte inside a command begins the next one", 0, "0A 90 3C 40 00 B0 07 80 00 C0 05",
                   {"on 1 60 64", "pc 1 5"}, 11},
        DecodeCase{"a long first delta time written with a stray byte", 0, "25 00 82 90 3C 40", {"on 1 60 64"}, 6},
        DecodeCase{"a long later delta time written with a stray byte", 0, "08 90 3C 40 00 81 80 3C 00",
                   {"on 1 60 64", "off 1 60 0"}, 9},
        DecodeCase{"a real-time byte where data belongs ends the list", 0, "07 B0 07 F8 00 90 3C 40", {}, 8, true},
        DecodeCase{"status byte as time code data", 0, "04 F1 90 00 F8", {}, 5, true},
        DecodeCase{"status byte in a song position", 0, "03 F2 01 F0", {}, 4},
        DecodeCase{"status byte as a song number", 0, "02 F3 C0", {}, 3, true},
        DecodeCase{"one-byte command with a status byte for data", 0, "02 D0 A0", {}, 3, true},
        DecodeCase{"section longer than the datagram", 0, "05 90 3C 40", {}, 0},
        DecodeCase{"long header without its second byte", 0, "80", {}, 0},
        DecodeCase{"empty section", 0, "", {}, 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// One StreamState and one recorder persist across decode calls, so each call acts as the next
// packet of the same stream. decode returns what rec.take() yields after that section.
class SysExAcrossPackets : public testing::Test {
protected:
    std::vector<std::string> decode(const char* section) {
        auto b = hex(section);
        packet::decodeCommandSection(b.data(), b.size(), state, cb);
        return rec.take();
    }
    void SetUp() override { rec.install(cb); }

    MidiRecorder rec;
    rtpmidi::MidiCallbacks cb;
    packet::StreamState state;
};

// F0 opening and F0 closing a segment leaves the message open. The next segment opens with F7 and
// ends with F7, which closes it and joins 01 02 03.
TEST_F(SysExAcrossPackets, SegmentsJoinIntoOneMessage) {
    EXPECT_TRUE(decode("04 F0 01 02 F0").empty());
    EXPECT_TRUE(state.sysexInProgress);
    EXPECT_EQ(decode("03 F7 03 F7"), std::vector<std::string>{"sysex 01 02 03"});
    EXPECT_FALSE(state.sysexInProgress);
}

// A continuation segment may begin straight with data bytes instead of F7.
TEST_F(SysExAcrossPackets, ContinuationMayStartWithDataBytes) {
    decode("02 F0 01");
    EXPECT_EQ(decode("02 02 F7"), std::vector<std::string>{"sysex 01 02"});
}

// The channel status throws away the open 01. The later 02 F7 then has nothing to finish, so no
// SysEx is delivered.
TEST_F(SysExAcrossPackets, ChannelMessageDiscardsOpenMessage) {
    decode("02 F0 01");
    EXPECT_EQ(decode("03 90 3C 40"), std::vector<std::string>{"on 1 60 64"});
    EXPECT_TRUE(decode("02 02 F7").empty());
}

// 8F FF is the long-form header for 4095 list bytes. The first section is F0 plus 4094 data bytes,
// then 300 sections of 4095 data bytes each. That is well past kMaxSysExBytes, so the buffer must
// stop at the cap.
TEST_F(SysExAcrossPackets, ReassemblyStopsAtOneMebibyte) {
    // Long-form sections of 4095 list bytes: F0 then data, then data only.
    Bytes section(2 + 4095, 0x11);
    section[0] = 0x8F;
    section[1] = 0xFF;
    section[2] = 0xF0;
    packet::decodeCommandSection(section.data(), section.size(), state, cb);
    std::fill(section.begin() + 2, section.end(), 0x22);
    for (int i = 0; i < 300; ++i) packet::decodeCommandSection(section.data(), section.size(), state, cb);
    EXPECT_EQ(state.sysexBuffer.size(), packet::kMaxSysExBytes);
    auto end = hex("02 F7 F7");
    size_t count = 0;
    // The callback is swapped in only to read the length of what the final F7 delivers.
    cb.systemExclusive = [&](const uint8_t*, size_t n) { count = n; };
    packet::decodeCommandSection(end.data(), end.size(), state, cb);
    EXPECT_EQ(count, packet::kMaxSysExBytes);
}
