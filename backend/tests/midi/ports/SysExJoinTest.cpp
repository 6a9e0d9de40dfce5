/*
 * Feeds SysEx parts to a SysExJoin with an eight-byte limit and checks what it delivers and how
 * many messages it drops. Parts are joined until F7, real-time bytes found between or inside parts
 * are delivered alone before the joined message, and a message that passes the limit is dropped
 * whole and counted while any real-time bytes inside it still go out.
 */
#include "midi/ports/SysExJoin.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

struct Joining {
    // Case name, used for the test name.
    const char* name;
    // Each entry is passed to one add call.
    std::vector<Bytes> parts;
    // Complete messages in the order the callback must receive them.
    std::vector<Bytes> delivered;
    // Messages dropped for length; in TooLongIsDroppedAndCounted the parts add up to ten bytes,
    // past the limit of eight.
    std::uint64_t dropped;
};
void PrintTo(const Joining& c, std::ostream* os) { *os << c.name; }

class SysExJoinCases : public ::testing::TestWithParam<Joining> {};

TEST_P(SysExJoinCases, DeliversWholeMessagesAndRealTimeBytesOnTheirOwn) {
    const Joining& c = GetParam();
    // The limit counts F0 and F7 too, as in MidiInputRule.
    SysExJoin join(8);
    std::vector<Bytes> got;
    // One callback collects every delivery across all add calls, so order across parts is checked
    // as well.
    for (const auto& part : c.parts) join.add(part, [&](const Bytes& m) { got.push_back(m); });
    EXPECT_EQ(got, c.delivered);
    EXPECT_EQ(join.dropped(), c.dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SysExJoinCases,
    ::testing::Values(
        Joining{"WholeMessagesPass", {{0x90, 1, 2}, {0xF0, 1, 0xF7}}, {{0x90, 1, 2}, {0xF0, 1, 0xF7}}, 0},
        Joining{"PartsAreJoined", {{0xF0, 1}, {2, 3}, {4, 0xF7}}, {{0xF0, 1, 2, 3, 4, 0xF7}}, 0},
        Joining{"ClockBetweenPartsGoesFirstOnItsOwn",
                {{0xF0, 1}, {0xF8}, {2, 0xF7}},
                {{0xF8}, {0xF0, 1, 2, 0xF7}},
                0},
        Joining{"RealTimeInsideAPartIsTakenOut",
                {{0xF0, 1, 0xFE}, {2, 0xF8, 0xF7}},
                {{0xFE}, {0xF8}, {0xF0, 1, 2, 0xF7}},
                0},
        Joining{"TooLongIsDroppedAndCounted",
                {{0xF0, 1, 2, 3}, {4, 5, 6, 7}, {8, 0xF7}, {0x90, 1, 2}},
                {{0x90, 1, 2}},
                1},
        Joining{"ClockInsideATooLongOneStillGoes", {{0xF0, 1, 2, 3, 4, 5, 6, 7}, {0xF8}, {8, 0xF7}}, {{0xF8}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
