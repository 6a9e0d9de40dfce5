/*
 * Checks the USB port-name helpers. isPrimaryUsbPortName and baseUsbPortName classify a name and
 * strip its sub-port wrapper and trailing instance number. pairPrimaryUsbPorts matches primary
 * inputs to primary outputs by base name, in order. resolveUsbPortOut chooses an output index for
 * an input, and scanSurfacePortsByName finds the first ports bearing the surface marker.
 */
#include "core/UsbPortNames.h"

#include <gtest/gtest.h>

namespace {

struct NameCase {
    std::string name;
    bool primary;
    std::string base;
};
// Each PrintTo lets gtest show the case's name or label in parameter output, instead of the
// struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.name); }

class UsbPortNameTable : public ::testing::TestWithParam<NameCase> {};

TEST_P(UsbPortNameTable, PrimaryAndBaseName) {
    const auto& c = GetParam();
    EXPECT_EQ(isPrimaryUsbPortName(c.name), c.primary) << c.name;
    EXPECT_EQ(baseUsbPortName(c.name), c.base) << c.name;
}

// Per these rows, "MIDIIN"/"MIDIOUT" plus digits, in any case, followed by a parenthesised part is
// a sub-port. Its base runs from the first "(" to the last ")", so "MIDIIN2 (Desk A) (B) 3" gives
// "Desk A) (B". A name stays primary and whole when the prefix lacks digits, as in "MIDIIN (Desk
// A)", when a newline is inside, or when a word follows the ")". One whitespace-separated trailing
// number is dropped: "Desk A 2" gives "Desk A", "Desk A 12 3" gives "Desk A 12", and "Desk A2" and
// "Desk A 3 " stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Names, UsbPortNameTable,
    ::testing::Values(NameCase{"MIDIIN2 (Desk A)", false, "Desk A"}, NameCase{"midiout3 (Desk A) 2", false, "Desk A"},
                      NameCase{"MIDIIN (Desk A)", true, "MIDIIN (Desk A)"}, NameCase{"Desk A 2", true, "Desk A"},
                      NameCase{"Desk A2", true, "Desk A2"}, NameCase{"Desk A", true, "Desk A"},
                      NameCase{"", true, ""}, NameCase{"Desk A\t7", true, "Desk A"},
                      NameCase{"MidiOut12 ( Desk (B) ) 3", false, " Desk (B) "},
                      NameCase{"MIDIIN2 (Desk A) x", true, "MIDIIN2 (Desk A) x"},
                      NameCase{"MIDIIN2 ()", true, "MIDIIN2 ()"},
                      NameCase{"MIDIIN2 (Desk A) (B) 3", false, "Desk A) (B"},
                      NameCase{"MIDIOUT2(Desk A)  ", false, "Desk A"},
                      NameCase{"MIDIIN2 (Desk\nA)", true, "MIDIIN2 (Desk\nA)"},
                      NameCase{"MIDI IN2 (Desk A)", true, "MIDI IN2 (Desk A)"},
                      NameCase{"Desk A 12 3", true, "Desk A 12"}, NameCase{"Desk A 3 ", true, "Desk A 3 "}));

TEST(UsbPortPairing, SubPortsAreNeverPairedAndUnpairedInputsKeepTheirIndex) {
    const std::vector<std::string> ins{"Desk A", "MIDIIN2 (Desk A)", "Desk A 2"};
    const std::vector<std::string> outs{"Desk A", "MIDIOUT2 (Desk A)"};
    // Only input 0 pairs. Input 1 is a sub-port. Input 2, "Desk A 2" with base "Desk A", finds no
    // second primary output, because outs[1] is a sub-port.
    EXPECT_EQ(pairPrimaryUsbPorts(ins, outs), (std::map<int, int>{{0, 0}}));
    EXPECT_EQ(resolveUsbPortOut(ins, outs, 0), 0);
    // Input 2 falls back to its own index, since no output has its exact name.
    EXPECT_EQ(resolveUsbPortOut(ins, outs, 2), 2);  // unpaired, no output of that exact name
    EXPECT_EQ(resolveUsbPortOut(ins, outs, 1), 1);  // a sub-port is never paired
}

struct ResolveCase {
    const char* what;
    std::vector<std::string> ins, outs;
    int in;
    int expected;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.what; }

class UsbPortResolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(UsbPortResolve, OutputOfInput) {
    const auto& c = GetParam();
    EXPECT_EQ(resolveUsbPortOut(c.ins, c.outs, c.in), c.expected) << c.what;
}

// In these rows resolution takes the paired output first, then an output with exactly the same
// name (case-sensitive), then the input's own index, even past the end of outs. "Desk 3" (index 2)
// goes to output 1, because output "Desk 3" was paired with input 0 "Desk" by base name.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbPortResolve,
    ::testing::Values(
        ResolveCase{"no ports at all", {}, {}, 3, 3},
        ResolveCase{"two identical devices pair in order", {"Desk A", "Desk A 2"}, {"Desk A", "Desk A 2"}, 1, 1},
        ResolveCase{"pairing follows base name, not index", {"Other", "Desk"}, {"Desk", "Other"}, 0, 1},
        ResolveCase{"extra input falls back to its exact name", {"Desk", "Desk 2", "Desk 3"}, {"X", "Desk 3"}, 2, 1},
        ResolveCase{"exact name when the output is a sub-port",
                    {"MIDIIN2 (Desk)"}, {"Foo", "MIDIIN2 (Desk)"}, 0, 1},
        ResolveCase{"exact name is case-sensitive", {"MIDIIN2 (Desk)"}, {"midiin2 (Desk)"}, 0, 0},
        ResolveCase{"own index when nothing matches", {"A", "B", "C"}, {"X"}, 2, 2}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// All three inputs have base "Desk" and so does the one output "Desk 9"; the single output goes to
// the first input only.
TEST(UsbPortPairing, ExtraPrimaryInputsStayUnpaired) {
    const std::vector<std::string> ins{"Desk", "Desk 2", "Desk 3"};
    const std::vector<std::string> outs{"Desk 9"};
    EXPECT_EQ(pairPrimaryUsbPorts(ins, outs), (std::map<int, int>{{0, 0}}));
}

struct ScanCase {
    const char* what;
    std::vector<std::string> ins, outs;
    int in, out;
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.what; }

class SurfaceScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(SurfaceScan, FindsFirstMarkedPorts) {
    const auto& c = GetParam();
    // scanSurfacePortsByName returns -1 for a side with no marked port.
    const auto scan = scanSurfacePortsByName(c.ins, c.outs);
    EXPECT_EQ(scan.in, c.in) << c.what;
    EXPECT_EQ(scan.out, c.out) << c.what;
}

// In "lower index wins", input 0 "P1X" is taken over "P1-X Pro", while on the output side only
// index 2 is marked. When no output is marked, the result stays -1 rather than borrowing the
// input's index.
INSTANTIATE_TEST_SUITE_P(
    Cases, SurfaceScan,
    ::testing::Values(ScanCase{"no marker", {"Desk", "Keys"}, {"Desk"}, -1, -1},
                      ScanCase{"marked pair", {"Keys", "iCON P1-M"}, {"iCON P1-M", "Keys"}, 1, 0},
                      ScanCase{"lower index wins", {"P1X", "P1-X Pro"}, {"x", "y", "P1-X"}, 0, 2},
                      ScanCase{"no marked output: none, never the output at the input's index",
                               {"a", "b", "iCON"}, {"a", "b", "Synth"}, 2, -1},
                      ScanCase{"marker is case-sensitive", {"icon p1"}, {"icon p1"}, -1, -1}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
