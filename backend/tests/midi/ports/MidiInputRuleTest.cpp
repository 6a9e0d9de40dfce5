/*
 * Feeds byte streams, delivery by delivery, to a MidiInputRule that allows eight bytes per
 * message, and checks the messages it hands on and its two counters. Each case lists the
 * deliveries as hex text, the messages expected in order, how many SysEx messages were cut by a
 * following status byte, and how many were dropped for length. Together the cases set the rules:
 * real-time bytes go out alone and at once wherever they appear, running status repeats the last
 * channel status until SysEx or system common ends it, stray data and incomplete messages are
 * dropped, and a message over the length limit counts as too long rather than cut.
 */
#include "midi/ports/MidiInputRule.h"

#include "support/HexBytes.h"

#include <gtest/gtest.h>

namespace {

// What one input delivers, piece by piece, and the messages a reader must get from it.
struct Reading {
    // Case name, used for the test name and in failure output.
    const char* name;
    // Each string is one read call; a message may span several of them.
    std::vector<const char*> deliveries;
    std::vector<std::string> messages;
    // SysEx messages ended by another status byte instead of F7.
    std::uint64_t cut = 0;
    // Messages dropped for passing the length limit; such a message counts here and never in cut
    // as well.
    std::uint64_t tooLong = 0;
};
// gtest prints only the case name for a failing parameter.
void PrintTo(const Reading& c, std::ostream* os) { *os << c.name; }

class MidiInputRuleCases : public ::testing::TestWithParam<Reading> {};

TEST_P(MidiInputRuleCases, EndsEachMessageWhereItEnds) {
    const Reading& c = GetParam();
    // The limit includes the F0 and F7 bytes, so "F0 01 02 03 04 05 06 F7" fits and one more data
    // byte does not.
    MidiInputRule rule(8);
    std::vector<std::string> got;
    for (const char* delivery : c.deliveries)
        rule.read(hexBytes(delivery), [&](const std::vector<unsigned char>& m) { got.push_back(toHex(m)); });
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(rule.cutSysEx(), c.cut);
    EXPECT_EQ(rule.tooLong(), c.tooLong);
}

// The case name becomes the test name, so every name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Input, MidiInputRuleCases,
    ::testing::Values(
        // Whole messages, as JACK and ALSA hand most of them on.
        Reading{"WholeMessagesPass", {"90 3C 64", "F0 01 F7", "C0 05", "F6"}, {"90 3C 64", "F0 01 F7", "C0 05", "F6"}},
        Reading{"SeveralInOneDelivery", {"90 3C 64 80 3C 00 F0 01 F7"}, {"90 3C 64", "80 3C 00", "F0 01 F7"}},
        // A SysEx that lost its end: the device's later messages are themselves.
        Reading{"CutSysExThenNotesThenAWholeOne",
                {"F0 01 02 03", "90 3C 64", "90 3E 64", "F0 01 F7"},
                {"90 3C 64", "90 3E 64", "F0 01 F7"},
                1},
        Reading{"CutSysExGluedToANoteInOneDelivery", {"F0 01 02 03 90 3C 64"}, {"90 3C 64"}, 1},
        Reading{"CutSurfaceDisplayThenTouchAndFader",
                {"F0 00 00 66 14 12 41", "90 68 7F", "E0 00 40", "90 68 00"},
                {"90 68 7F", "E0 00 40", "90 68 00"},
                1},
        Reading{"SysExCutByANewSysEx", {"F0 01 02", "F0 03 F7"}, {"F0 03 F7"}, 1},
        Reading{"SysExCutBySystemCommon", {"F0 01 F3 05"}, {"F3 05"}, 1},
        Reading{"SysExCutByATuneRequest", {"F0 01 F6 90 3C 64"}, {"F6", "90 3C 64"}, 1},
        // Continuation across reads, as a long one arrives in parts.
        Reading{"PartsAreJoined", {"F0 01", "02 03", "04 F7"}, {"F0 01 02 03 04 F7"}},
        Reading{"ChannelMessageAcrossReads", {"90", "3C", "64"}, {"90 3C 64"}},
        // Real-time bytes: on their own, in place, whatever they stand in.
        Reading{"ClockBetweenPartsGoesFirstOnItsOwn", {"F0 01", "F8", "02 F7"}, {"F8", "F0 01 02 F7"}},
        Reading{"RealTimeInsideAPartIsTakenOut", {"F0 01 FE", "02 F8 F7"}, {"FE", "F8", "F0 01 02 F7"}},
        Reading{"RealTimeInsideACutSysExKeepsItOpenUntilTheCut", {"F0 01 FA 02 90 3C 64"}, {"FA", "90 3C 64"}, 1},
        Reading{"ClockInsideAWholeSysEx", {"F0 00 00 F8 66 14 03 F7"}, {"F8", "F0 00 00 66 14 03 F7"}},
        Reading{"ClockInsideAChannelMessage", {"E0 F8 00 FE 40"}, {"F8", "FE", "E0 00 40"}},
        Reading{"UndefinedRealTimeBytesToo", {"F0 F9 01 FD F7"}, {"F9", "FD", "F0 01 F7"}},
        // Running status.
        Reading{"RunningStatusPitchBend", {"E0 00 40 7F 7F"}, {"E0 00 40", "E0 7F 7F"}},
        Reading{"RunningStatusNotes", {"90 68 7F 68 00"}, {"90 68 7F", "90 68 00"}},
        Reading{"RunningStatusAcrossReads", {"B0 10 01", "10 41"}, {"B0 10 01", "B0 10 41"}},
        Reading{"ChannelPressureIsTwoBytes", {"D0 35 36"}, {"D0 35", "D0 36"}},
        Reading{"ClockKeepsRunningStatus", {"E0 00 40 F8 01 02"}, {"E0 00 40", "F8", "E0 01 02"}},
        Reading{"SysExEndsRunningStatus", {"90 10 7F F0 01 F7 10 00"}, {"90 10 7F", "F0 01 F7"}},
        Reading{"SystemCommonEndsRunningStatus", {"90 10 7F F3 01 10 00"}, {"90 10 7F", "F3 01"}},
        // What belongs to nothing.
        Reading{"StrayDataDropped", {"10 20 30"}, {}},
        Reading{"MessageCutShortByAStatusDropped", {"90 10 E0 00 40"}, {"E0 00 40"}},
        Reading{"LoneSysExEndDropped", {"F7 90 10 7F"}, {"90 10 7F"}},
        // Length: eight bytes at most here.
        Reading{"LongestThatFits", {"F0 01 02 03 04 05 06 F7"}, {"F0 01 02 03 04 05 06 F7"}},
        Reading{"TooLongIsDroppedAndCounted", {"F0 01 02 03", "04 05 06 07", "08 F7", "90 01 02"}, {"90 01 02"}, 0, 1},
        Reading{"OneByteTooLong", {"F0 01 02 03 04 05 06 07 F7"}, {}, 0, 1},
        Reading{"ClockInsideATooLongOneStillGoes", {"F0 01 02 03 04 05 06 07", "F8", "08 F7"}, {"F8"}, 0, 1},
        Reading{"TooLongAndCutCountsOnce", {"F0 01 02 03 04 05 06 07 08 90 01 02"}, {"90 01 02"}, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
