/*
 * Tests ReceiveWindow, which judges each arrival by its 16-bit sequence number and a digest of its
 * content. Each arrival is in order, after a gap, late, a reused number or a repeat, and the
 * window keeps counts of lost, reused and repeated packets. Rows are given as arrival strings that
 * feed() turns into accept calls. The joined verdict words and the final counts are then compared.
 * Separate tests cover recovered() after a journal restores a gap, and that digestOf depends on
 * every byte.
 */
#include "rtp/ReceiveWindow.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using rtpmidi::ReceiveWindow;

namespace {

// Arrivals as "number+content" words ("3c": number 3, content 'c'); the verdict of each.
struct WindowCase {
    const char* name;
    const char* arrivals;
    const char* verdicts;
    // The counts default to zero, so most rows name only their arrivals and verdicts.
    uint64_t lost = 0;
    uint64_t reused = 0;
    uint64_t repeats = 0;
};

// gtest prints the case by its name instead of dumping the struct's bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// Short words keep the verdict strings in the table readable; "?" covers a value outside the
// enumeration.
const char* verdictName(ReceiveWindow::Verdict v) {
    switch (v) {
        case ReceiveWindow::Verdict::InOrder: return "in";
        case ReceiveWindow::Verdict::AfterGap: return "gap";
        case ReceiveWindow::Verdict::Late: return "late";
        case ReceiveWindow::Verdict::Reused: return "reused";
        case ReceiveWindow::Verdict::Repeat: return "repeat";
    }
    return "?";
}

// Feeds the arrivals; the verdicts joined by spaces.
std::string feed(ReceiveWindow& window, const std::string& arrivals) {
    std::istringstream in(arrivals);
    std::string word, out;
    while (in >> word) {
        // Everything but the last character is the number: "65535a" gives 65535. The cast to
        // uint16_t keeps it in the sequence range that wraps.
        const auto sequence = static_cast<uint16_t>(std::stoul(word.substr(0, word.size() - 1)));
        // The trailing letter is a one-byte content, so "7a" and "7b" share number 7 but differ in
        // digest (reused), while "7c" twice matches exactly (repeat).
        const uint8_t content = static_cast<uint8_t>(word.back());
        if (!out.empty()) out += ' ';
        out += verdictName(window.accept(sequence, ReceiveWindow::digestOf(&content, 1)));
    }
    return out;
}

class ReceiveWindowCases : public testing::TestWithParam<WindowCase> {};

TEST_P(ReceiveWindowCases, VerdictsAndCounts) {
    const auto& c = GetParam();
    ReceiveWindow window;
    EXPECT_EQ(feed(window, c.arrivals), c.verdicts);
    const auto counts = window.counts();
    EXPECT_EQ(counts.lost, c.lost);
    EXPECT_EQ(counts.reused, c.reused);
    EXPECT_EQ(counts.repeats, c.repeats);
}

// "1a 200b" loses 2 through 199, which is 198. In "1a 3c 67d", 2 is missing and 67 also skips 4
// through 66, so 1 + 63 = 64 lost. "65535a 0b" is in order because the numbers wrap.
INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveWindowCases,
    testing::Values(
        WindowCase{"in_order", "1a 2b 3c", "in in in"},
        WindowCase{"one_held_back_a_place", "1a 3c 2b 4d", "in gap late in"},
        WindowCase{"held_back_several_places", "1a 3c 4d 5e 2b", "in gap in in late"},
        WindowCase{"lost_and_never_came", "1a 3c 4d", "in gap in", 1},
        WindowCase{"a_datagram_twice", "1a 2b 2b 1a", "in in repeat repeat", 0, 0, 2},
        WindowCase{"a_late_one_twice", "1a 3c 2b 2b", "in gap late repeat", 0, 0, 1},
        WindowCase{"one_number_for_every_packet", "7a 7b 7c 7c", "in reused reused repeat", 0, 2, 1},
        WindowCase{"numbers_wrap", "65535a 0b 65535a 1c", "in in repeat in", 0, 0, 1},
        WindowCase{"a_gap_across_the_wrap", "65534a 1d 65535b 0c", "in gap late late"},
        WindowCase{"before_the_first_seen", "10a 9b", "in late"},
        WindowCase{"a_jump_beyond_the_window", "1a 200b", "in gap", 198},
        WindowCase{"a_missing_number_pushed_out_stays_lost", "1a 3c 67d", "in gap gap", 64},
        WindowCase{"numbers_started_again", "1000a 10b 11c", "in late late"}),
    [](const auto& info) { return std::string(info.param.name); });

// After "1a 4d", numbers 2 and 3 count as lost. recovered() clears that count and treats them as
// received, so when they do arrive they are repeats and are not delivered a second time.
TEST(ReceiveWindow, AJournalThatRestoredAGapLeavesNothingLostAndNothingToDeliverTwice) {
    ReceiveWindow window;
    EXPECT_EQ(feed(window, "1a 4d"), "in gap");
    EXPECT_EQ(window.counts().lost, 2u);
    window.recovered();
    EXPECT_EQ(window.counts().lost, 0u);
    EXPECT_EQ(feed(window, "2b 3c 5e"), "repeat repeat in");
}

// A change in the last byte and a shorter input must each give a different digest.
TEST(ReceiveWindow, DigestSeesEveryByte) {
    const uint8_t a[] = {0x90, 0x3C, 0x40}, b[] = {0x90, 0x3C, 0x41}, c[] = {0x90, 0x3C};
    EXPECT_NE(ReceiveWindow::digestOf(a, 3), ReceiveWindow::digestOf(b, 3));
    EXPECT_NE(ReceiveWindow::digestOf(a, 3), ReceiveWindow::digestOf(c, 2));
}

}  // namespace
