/*
 * Checks how RtMidiPortLayer turns raw port names into stable names and which raw names it treats
 * as its own ports. Under JACK the stable name is what follows the first colon; otherwise only a
 * trailing space followed by digits, a colon and digits is taken off, and every other ending is
 * left untouched.
 */
#include "midi/ports/RtMidiPortLayer.h"

#include <gtest/gtest.h>

namespace {

// One raw name, whether it came from JACK, the name expected for display, and whether the port is
// the program's own.
struct NameCase {
    std::string raw;
    bool jack;
    std::string shown;
    bool own;
};
// Failures print the raw name quoted, which shows trailing spaces and tabs.
void PrintTo(const NameCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.raw); }

class RtMidiNames : public ::testing::TestWithParam<NameCase> {};

// stableName and isOwnPort are static and checked on the same raw name; the cases marked own all
// share one client prefix, under JACK and otherwise.
TEST_P(RtMidiNames, StableNamesAndOwnPorts) {
    const auto& c = GetParam();
    EXPECT_EQ(RtMidiPortLayer::stableName(c.raw, c.jack), c.shown);
    EXPECT_EQ(RtMidiPortLayer::isOwnPort(c.raw), c.own);
}

// The later non-JACK cases take off only " 24:0" at the very end; a trailing space, a missing port
// number, a colon instead of a space before it, or a tab leaves the name as it is.
INSTANTIATE_TEST_SUITE_P(
    Names, RtMidiNames,
    ::testing::Values(NameCase{"iCON P1-M:iCON P1-M", true, "iCON P1-M", false},
                      NameCase{"iCON P1-M-01:iCON P1-M", true, "iCON P1-M", false},
                      NameCase{"system:midi_capture_1", true, "midi_capture_1", false},
                      NameCase{"QuorMidiSvc-03:iCON P1-M", true, "iCON P1-M", true},
                      NameCase{"iCON P1-M:iCON P1-M MIDI 1 24:0", false, "iCON P1-M:iCON P1-M MIDI 1", false},
                      NameCase{"Midi Through:Midi Through Port-0 14:0", false, "Midi Through:Midi Through Port-0",
                               false},
                      NameCase{"QuorMidiSvc:QuorMidi-Route 130:0", false, "QuorMidiSvc:QuorMidi-Route", true},
                      NameCase{"Desk 2", false, "Desk 2", false},
                      NameCase{"Desk 20:1 24:0", false, "Desk 20:1", false},
                      NameCase{"Desk 24:0 ", false, "Desk 24:0 ", false},
                      NameCase{"Desk 24:", false, "Desk 24:", false},
                      NameCase{"Desk 2:4:0", false, "Desk 2:4:0", false},
                      NameCase{"Desk\t24:0", false, "Desk\t24:0", false}));

}  // namespace
