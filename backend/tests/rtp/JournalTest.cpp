/*
 * Tests the recovery journal for RTP-MIDI. `JournalSender` accumulates per-channel MIDI state and
 * `build` serialises it with a sequence number. `JournalReceiver` turns journal bytes back into
 * events, either through `parseJournal` with callbacks or through `decode`, which returns an
 * optional event list. The tests fix exact byte vectors for each chapter and the chapter order.
 * They also check round trips of random states against the sender's own channel state. A table of
 * malformed or foreign journals must be rejected as a whole.
 */
#include "rtp/JournalReceiver.h"
#include "rtp/JournalSender.h"

#include "rtp/RtpTestSupport.h"

#include <gtest/gtest.h>

#include <random>

using rtpmidi::journal::JournalReceiver;
using rtpmidi::journal::JournalSender;
using namespace rtptest;

namespace {

// Replays a journal through `MidiRecorder`'s callbacks and returns the recorded event strings,
// such as "on 1 60 100".
std::vector<std::string> replay(const Bytes& journal) {
    MidiRecorder rec;
    JournalReceiver::parseJournal(journal.data(), journal.size(), rec.journalCallbacks());
    return rec.events;
}

}  // namespace

// Channels 0 and 17 are outside 1..16, so these changes leave the state empty and `build` still
// returns nothing.
TEST(JournalSender, EmptyStateBuildsNoJournal) {
    JournalSender j;
    EXPECT_TRUE(j.build(1).empty());
    j.noteOn(0, 60, 100);
    j.controlChange(17, 7, 1);
    EXPECT_TRUE(j.build(1).empty());
}

TEST(JournalSender, NoteOnThenNoteOffVectors) {
    JournalSender j;
    j.noteOn(1, 60, 100);
    // The `build` argument shows up big-endian after the first byte: 0x0102 as "01 02" here, and 9
    // as "00 09" in the vectors below.
    EXPECT_EQ(toHex(j.build(0x0102)), "01 01 02 00 07 08 81 F0 BC 64");
    j.noteOff(1, 60);
    EXPECT_EQ(toHex(j.build(0x0103)), "01 01 03 00 06 08 80 77 08");
}

// Each case starts from a fresh sender, applies its changes and compares the built journal for
// sequence 9 with `journal`.
TEST(JournalSender, ChapterVectors) {
    struct Case {
        const char* what;
        std::function<void(JournalSender&)> change;
        const char* journal;
    };
    const std::vector<Case> cases = {
        {"control change 7 = 100 on channel 2", [](JournalSender& j) { j.controlChange(2, 7, 100); },
         "01 00 09 08 06 40 81 87 64"},
        {"pitch bend 0", [](JournalSender& j) { j.pitchBend(1, 0); }, "01 00 09 00 05 10 80 C0"},
        {"program 5", [](JournalSender& j) { j.programChange(1, 5); }, "01 00 09 00 04 80 85"},
        {"channel pressure 64", [](JournalSender& j) { j.channelPressure(1, 64); }, "01 00 09 00 04 02 C0"},
        {"chapters in the order P C W N T",
         [](JournalSender& j) {
             j.channelPressure(16, 1);
             j.noteOn(16, 0, 2);
             j.pitchBend(16, -8192);
             j.controlChange(16, 127, 3);
             j.programChange(16, 4);
         },
         "01 00 09 78 0E DA 84 81 FF 03 80 80 81 F0 80 02 81"},
        {"note on, off, on again has a log and no off bit",
         [](JournalSender& j) {
             j.noteOn(1, 60, 100);
             j.noteOff(1, 60);
             j.noteOn(1, 60, 90);
         },
         "01 00 09 00 07 08 81 F0 BC 5A"},
        {"note on with velocity 0 is a note off", [](JournalSender& j) { j.noteOn(1, 9, 0); },
         "01 00 09 00 06 08 80 11 40"},
        {"off bits span groups", [](JournalSender& j) {
             j.noteOff(1, 0);
             j.noteOff(1, 127);
         },
         "01 00 09 00 15 08 80 0F 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
        {"channels 1 and 3 chain with bit 7", [](JournalSender& j) {
             j.programChange(3, 1);
             j.programChange(1, 2);
         },
         "02 00 09 80 04 80 82 10 04 80 81"},
    };
    for (const auto& c : cases) {
        JournalSender j;
        c.change(j);
        EXPECT_EQ(toHex(j.build(9)), c.journal) << c.what;
    }
}

// With 128 controllers, the chapter C count byte at index 6 (after the 3-byte journal header and
// the 3-byte channel header) is 127 with its marker bit set. The size is 3 + 3 + 1 header bytes
// plus two bytes for each of 127 logs. The last log's controller is 126.
TEST(JournalSender, ChaptersHoldAtMost127Logs) {
    JournalSender j;
    for (int n = 0; n < 128; ++n) j.controlChange(1, static_cast<uint8_t>(n), 1);
    auto out = j.build(1);
    ASSERT_GT(out.size(), 7u);
    EXPECT_EQ(out[6], 0x80 | 127);
    EXPECT_EQ(out.size(), 3 + 3 + 1 + 127 * 2u);
    EXPECT_EQ(out[out.size() - 2], 0x80 | 126);  // controller 127 is left out
}

// Sixteen channels wrap the count in the low four bits of the first byte to 0, so the receiver
// sees no channel journals and replays nothing.
TEST(JournalSender, AllSixteenChannelsWrapTheCountAndReadAsNothing) {
    JournalSender j;
    for (int ch = 1; ch <= 16; ++ch) j.programChange(static_cast<uint8_t>(ch), 1);
    auto out = j.build(1);
    EXPECT_EQ(out[0] & 0x0F, 0);
    EXPECT_TRUE(replay(out).empty());
}

// The receiver must turn the sender's vectors back into events. Chapters replay in stored order
// (program, control, wheel, note, pressure), and channels replay in ascending order.
TEST(JournalReceiver, ReplaysTheSendersVectors) {
    EXPECT_EQ(replay(hex("01 01 02 00 07 08 81 F0 BC 64")), std::vector<std::string>{"on 1 60 100"});
    EXPECT_EQ(replay(hex("01 01 03 00 06 08 80 77 08")), std::vector<std::string>{"off 1 60 0"});
    EXPECT_EQ(replay(hex("01 00 09 78 0E DA 84 81 FF 03 80 80 81 F0 80 02 81")),
              (std::vector<std::string>{"pc 16 4", "cc 16 127 3", "pb 16 -8192", "on 16 0 2", "at 16 1"}));
    EXPECT_EQ(replay(hex("02 00 09 80 04 80 82 10 04 80 81")), (std::vector<std::string>{"pc 1 2", "pc 3 1"}));
}

// A first byte with bit 7 set announces a system journal after the channel journals. The third
// vector combines a channel program change with a system reset.
TEST(JournalReceiver, SystemJournalFromAPeer) {
    EXPECT_EQ(replay(hex("80 00 01 40 03 80")), std::vector<std::string>{"reset"});
    EXPECT_EQ(replay(hex("80 00 01 60 04 00 00")), std::vector<std::string>{"sensing"});
    EXPECT_EQ(replay(hex("81 00 01 80 04 80 85 40 03 80")), (std::vector<std::string>{"pc 1 5", "reset"}));
}

// A fixed seed makes the 200 rounds repeatable. Each decoded event is checked against the state
// the sender holds for that channel and field.
TEST(JournalReceiver, RoundTripsRandomStates) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        JournalSender j;
        std::vector<std::string> expected;
        // At most 15 channels are used, so the count never wraps to zero as it does in the
        // sixteen-channel test.
        int channels = 1 + static_cast<int>(rng() % 15);
        for (int ch = 1; ch <= channels; ++ch) {
            if (rng() % 2) j.programChange(static_cast<uint8_t>(ch), static_cast<uint8_t>(rng() % 128));
            for (int i = 0, n = static_cast<int>(rng() % 5); i < n; ++i)
                j.controlChange(static_cast<uint8_t>(ch), static_cast<uint8_t>(rng() % 128),
                                static_cast<uint8_t>(rng() % 128));
            if (rng() % 2) j.pitchBend(static_cast<uint8_t>(ch), static_cast<int16_t>(rng() % 16384) - 8192);
            for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
                auto note = static_cast<uint8_t>(rng() % 128);
                if (rng() % 2) j.noteOn(static_cast<uint8_t>(ch), note, static_cast<uint8_t>(1 + rng() % 127));
                else j.noteOff(static_cast<uint8_t>(ch), note);
            }
            if (rng() % 2) j.channelPressure(static_cast<uint8_t>(ch), static_cast<uint8_t>(rng() % 128));
        }
        auto bytes = j.build(static_cast<uint16_t>(round));
        // A round can randomly leave every channel untouched, and an empty state builds no
        // journal.
        if (bytes.empty()) continue;
        auto events = JournalReceiver::decode(bytes.data(), bytes.size());
        ASSERT_TRUE(events) << toHex(bytes);
        for (const auto& e : *events) {
            const auto& s = j.channel(e.channel);
            using K = rtpmidi::journal::JournalEvent::Kind;
            switch (e.kind) {
                case K::NoteOn: EXPECT_EQ(s.noteVelocity[e.a], e.b); break;
                case K::NoteOff: EXPECT_EQ(s.noteOffBits[e.a], 1); break;
                case K::ControlChange: EXPECT_EQ(s.controllerValue[e.a], e.b); break;
                case K::ProgramChange: EXPECT_EQ(s.program, e.a); break;
                // The sender stores pitch bend offset by 8192, while the event carries the signed
                // value, so -8192 corresponds to a stored 0.
                case K::PitchBend: EXPECT_EQ(s.pitchBend, e.bend + 8192); break;
                case K::ChannelPressure: EXPECT_EQ(s.pressure, e.a); break;
                // The sender only produces channel chapters, so any other event kind is a failure.
                default: ADD_FAILURE();
            }
        }
    }
}

struct Foreign {
    const char* what;
    const char* journal;
};

// Lets gtest print the case description when a parameter is reported.
std::ostream& operator<<(std::ostream& o, const Foreign& c) { return o << c.what; }

class JournalReceiverIgnores : public testing::TestWithParam<Foreign> {};

// Rejection is all or nothing. `decode` must fail, and the callback path must emit no events
// either, even where a valid channel journal comes before the fault, as in the trailing-bytes
// case.
TEST_P(JournalReceiverIgnores, WholeJournal) {
    auto bytes = hex(GetParam().journal);
    EXPECT_FALSE(JournalReceiver::decode(bytes.data(), bytes.size())) << GetParam().what;
    EXPECT_TRUE(replay(bytes).empty()) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JournalReceiverIgnores,
    testing::Values(
        Foreign{"under three bytes", "01 00"},
        // A standard journal: A flag (0x20) set, channel count stored minus one.
        Foreign{"standard journal header", "20 00 05 00 07 08 81 F0 BC 64"},
        Foreign{"standard journal with the Y flag", "40 00 05 00 03 80"},
        Foreign{"count says two, only one chained", "02 00 01 00 04 80 85 10 04 80 81"},
        Foreign{"count says one, two present", "01 00 01 80 04 80 85 10 04 80 81"},
        Foreign{"channel length under 3", "01 00 01 00 02 00"},
        Foreign{"channel length past the end", "01 00 01 00 08 80 85"},
        Foreign{"channel length short of its chapters", "01 00 01 00 04 C0 85 81 87 64"},
        Foreign{"trailing bytes", "01 00 01 00 04 80 85 00"},
        Foreign{"channels out of order", "02 00 01 90 04 80 81 00 04 80 82"},
        Foreign{"reserved channel-journal bit", "01 00 01 04 04 80 85"},
        Foreign{"chapter M", "01 00 01 00 05 A0 85 00"},
        Foreign{"chapter E with T", "01 00 01 00 05 06 80 C0"},
        Foreign{"chapter A", "01 00 01 00 04 01 80"},
        Foreign{"program byte without its marker", "01 00 01 00 04 80 05"},
        Foreign{"standard chapter C count (minus one, no marker)", "01 00 01 00 06 40 00 07 64"},
        Foreign{"controller value above 127", "01 00 01 00 06 40 81 87 E4"},
        Foreign{"controllers not ascending", "01 00 01 00 08 40 82 88 01 87 01"},
        Foreign{"empty chapter C", "01 00 01 00 04 40 80"},
        Foreign{"note log with velocity 0", "01 00 01 00 07 08 81 F0 BC 00"},
        Foreign{"note range LOW above HIGH", "01 00 01 00 05 08 80 71"},
        Foreign{"off-bit bytes missing", "01 00 01 00 06 08 80 78 08"},
        Foreign{"system journal length past the end", "80 00 01 40 05 80"},
        Foreign{"system journal shorter than the rest", "80 00 01 40 03 80 00"},
        Foreign{"system flag but last channel journal says no more", "81 00 01 00 04 80 85 40 03 80"},
        Foreign{"bit 7 chained without a system journal", "01 00 01 80 04 80 85"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A note chapter whose range byte is F0 is read as an empty range, so no off-bit bytes follow and
// only the log is replayed.
TEST(JournalReceiver, OffBitsIgnoredForEmptyRanges) {
    EXPECT_EQ(replay(hex("01 00 01 00 07 08 81 F0 BC 64")), std::vector<std::string>{"on 1 60 100"});
    // F1 (LOW 15, HIGH 1) is not this format's empty range.
    EXPECT_TRUE(replay(hex("01 00 01 00 07 08 81 F1 BC 64")).empty());
}
