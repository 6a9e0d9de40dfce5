/*
 * Checks the MCU codec against byte strings written in spaced hex. decode turns one incoming
 * message into an Input, and its kind decides which of index, value, pressed and payload carry
 * meaning. The encoders, displayText and normaliseTimecode build outgoing messages and strip text.
 * Input is parsed with hexBytes and encoder output is compared through toHex, so every expectation
 * reads as upper-case hex pairs.
 */
#include "midi/McuCodec.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

namespace {

// One decode expectation; index, value and pressed are compared only when kind is not Ignored, so
// Ignored rows just carry zeros.
struct DecodeCase {
    const char* name;
    const char* bytes;
    mcu::Input::Kind kind;
    int index;
    int value;
    bool pressed;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, Decodes) {
    const DecodeCase& c = GetParam();
    const mcu::Input in = mcu::decode(hexBytes(c.bytes));
    EXPECT_EQ(in.kind, c.kind);
    // Skipping the remaining fields for Ignored lets short, empty and foreign messages share the
    // same row shape.
    if (c.kind == mcu::Input::Kind::Ignored) return;
    EXPECT_EQ(in.index, c.index);
    EXPECT_EQ(in.value, c.value);
    EXPECT_EQ(in.pressed, c.pressed);
}

using K = mcu::Input::Kind;
// Note-on with velocity 0 counts as a release. A fader value is 14 bits, low byte first: E3 01 02
// gives channel 3 and 0x02*128+0x01 = 0x101, and E8 7F 7F gives 16383, while channel 9 comes back
// as FaderOutOfRange. A VPot index is the controller minus 0x10, and bit 0x40 of the value is the
// sign, so 0x41 is -1 and 0x05 is +5. Controller 0x3C is the jog, where 0x45 gives -5.
INSTANTIATE_TEST_SUITE_P(
    Mcu, DecodeTest,
    ::testing::Values(DecodeCase{"NoteOn", "90 5E 7F", K::Button, 0x5E, 0, true},
                      DecodeCase{"NoteOnZeroIsRelease", "91 5E 00", K::Button, 0x5E, 0, false},
                      DecodeCase{"NoteOff", "80 68 40", K::Button, 104, 0, false},
                      DecodeCase{"ShortNote", "90 10", K::Ignored, 0, 0, false},
                      DecodeCase{"FaderLowHigh", "E3 01 02", K::Fader, 3, 0x101, false},
                      DecodeCase{"MasterFader", "E8 7F 7F", K::Fader, 8, 16383, false},
                      DecodeCase{"FaderChannel9", "E9 00 40", K::FaderOutOfRange, 9, 0, false},
                      DecodeCase{"VPotLeft", "B3 10 41", K::VPot, 0, -1, false},
                      DecodeCase{"VPotRight", "B0 17 05", K::VPot, 7, 5, false},
                      DecodeCase{"Jog", "B0 3C 45", K::Jog, 0, -5, false},
                      DecodeCase{"OtherController", "B0 40 40", K::Ignored, 0, 0, false},
                      DecodeCase{"DeviceReady", "F0 00 00 66 14 03 F7", K::DeviceReady, 0, 0, false},
                      DecodeCase{"OtherDevice", "F0 00 00 66 15 01 00 F7", K::Ignored, 0, 0, false},
                      DecodeCase{"SysExTooShort", "F0 00 00 66 14 01", K::Ignored, 0, 0, false},
                      DecodeCase{"OtherCommand", "F0 00 00 66 14 02 F7", K::Ignored, 0, 0, false},
                      DecodeCase{"ProgramChange", "C0 05 00", K::Ignored, 0, 0, false},
                      DecodeCase{"Empty", "", K::Ignored, 0, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A hello keeps only the bytes after the command byte and before the closing F7.
TEST(McuDecode, HelloCarriesPayloadWithoutCommandAndEnd) {
    const mcu::Input in = mcu::decode(hexBytes("F0 00 00 66 14 01 AA BB F7"));
    ASSERT_EQ(in.kind, K::DeviceHello);
    EXPECT_EQ(toHex(in.payload), "AA BB");
}

// What a strip's seven places show of a name: accents dropped, one mark for
// every other character whatever its length in bytes.
TEST(McuText, DisplayTextShowsEachCharacterInWhatTheDisplayHas) {
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"Abcdefghij", "Abcdefg"},
        {"Abc", "Abc    "},
        {"M\u00fcller Mikro", "Muller "},
        {"G\u00e4ste \u00df 2", "Gaste s"},
        {"\u00df\u00e9\u00c5\u0141\u0153", "sseALoe"},
        {"\u0412\u0435\u0434\u0443\u0449\u0438\u0439", "???????"},
        {"\u65e5\u672c\u8a9e Mic", "??? Mic"},
        {"\U0001F3A4 Host", "? Host "},
        {"a\tb\xC3\xA9z", "a bez  "},
        {"~\x7F", "~      "},
        {"\xFF\xC3z", "??z    "},  // bytes that are no character: one mark each
    };
    // Each result fills exactly seven places: longer names are cut, shorter ones are padded with
    // spaces, and a tab turns into a space.
    for (const auto& c : cases) EXPECT_EQ(mcu::displayText(c.name, 7), c.shown) << c.name;
}

// Twelve digits keep their last ten, so 123456789012 becomes 3456789012; shorter input is
// right-aligned with leading spaces, and empty input gives ten spaces.
TEST(McuText, TimecodeKeepsLastTenOrPadsInFront) {
    EXPECT_EQ(mcu::normaliseTimecode("123456789012"), "3456789012");
    EXPECT_EQ(mcu::normaliseTimecode("1:02"), "      1:02");
    EXPECT_EQ(mcu::normaliseTimecode(""), std::string(10, ' '));
}

TEST(McuEncode, LedClearNotesAreTheThreeRanges) {
    const auto& notes = mcu::ledClearNotes();
    // 0x00 to 0x3D is 62 notes, 0x4A to 0x56 is 13 and 0x5B to 0x65 is 11, 86 in all; indices
    // 61/62 and 74/75 sit on the seams between the ranges.
    ASSERT_EQ(notes.size(), 86u);
    EXPECT_EQ(notes.front(), 0x00);
    EXPECT_EQ(notes[61], 0x3D);
    EXPECT_EQ(notes[62], 0x4A);
    EXPECT_EQ(notes[74], 0x56);
    EXPECT_EQ(notes[75], 0x5B);
    EXPECT_EQ(notes.back(), 0x65);
}

// Bytes between the status byte and the end are held to seven bits: 0xFF becomes 0x7F in led and
// sysEx, and a display byte that is no character goes out as 0x20 after command 0x12 and the
// offset.
TEST(McuEncode, DataBytesNeverExceedSevenBits) {
    EXPECT_EQ(toHex(mcu::led(0xFF, true)), "90 7F 7F");
    EXPECT_EQ(toHex(mcu::ring(0, 9, 11)), "B0 30 1B");
    EXPECT_EQ(toHex(mcu::sysEx({0x20, 0x03, 0xFF})), "F0 00 00 66 14 20 03 7F F7");
    EXPECT_EQ(toHex(mcu::displayLine(0x38, "\xFF")), "F0 00 00 66 14 12 38 20 F7");
}

}  // namespace

// The expected probe is built byte by byte rather than through hexBytes, so its ASCII text stays
// readable in the source.
TEST(McuProbe, ProbeMessageIsTheMcuDeviceQuery) {
    const std::vector<unsigned char> expected = {0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 'Q', 'u', 'o',
                                                 'r',  'v',  'a',  'n',  0x01, 0x02, 0x03, 0x04, 0xF7};
    EXPECT_EQ(mcu::identityProbe(), expected);
}

// An answer needs F0, then 00 00 66, any device byte and command 02; the closing F7 and bytes
// after the command are not checked, and a message cut off before the command is no answer.
TEST(McuProbe, AnswerIsCommand02FromAnyDevice) {
    const struct {
        const char* bytes;
        bool answer;
    } cases[] = {
        {"F0 00 00 66 14 02 F7", true},
        {"F0 00 00 66 15 02 01 02 F7", true},
        {"F0 00 00 66 14 02", true},
        {"F0 00 00 66 14 01 F7", false},
        {"F0 00 00 67 14 02 F7", false},
        {"F0 00 00 66 14", false},
        {"90 00 00 66 14 02", false},
    };
    for (const auto& c : cases) EXPECT_EQ(mcu::isProbeAnswer(hexBytes(c.bytes)), c.answer) << c.bytes;
}
