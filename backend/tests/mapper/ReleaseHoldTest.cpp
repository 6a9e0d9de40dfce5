/*
 * Table-driven tests for ReleaseHold, which decides what level a motor fader shows after the hand
 * lets go while the console is still reporting levels from the move. Each case calls touched(),
 * passes the move's levels to moved(), calls released(1000), then feeds console reports through
 * show() with absolute times and checks the shown level and, last, holding(). The expected values
 * keep the released level shown while reports match levels of the move. They follow the console
 * once its echoes end with the released level, once it reports a level outside the move, or once
 * kHoldAtMostMs has passed.
 */
#include "mapper/ReleaseHold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One console report: ms is added to the release time of 1000 before show() is called.
struct Report {
    std::int64_t ms;  // after the release
    double console;   // the level the console reports
    double shown;     // the motor's level
};

struct LineOrder {
    const char* name;
    std::vector<double> given;  // the move's levels, the released one last
    std::vector<Report> reports;
    // What holding() must return after the last report of the case.
    bool holdingAtTheEnd;
};

// Lets gtest name a failing case by its name rather than printing the struct's raw bytes.
void PrintTo(const LineOrder& c, std::ostream* os) { *os << c.name; }

class ReleaseHoldOrders : public ::testing::TestWithParam<LineOrder> {};

TEST_P(ReleaseHoldOrders, TheMotorNeverShowsAnEchoOfAnOlderLevel) {
    const auto& c = GetParam();
    ReleaseHold hold;
    hold.touched();
    for (double level : c.given) hold.moved(level);
    // Every report offset in the table is relative to this release time.
    hold.released(1000);
    for (const auto& r : c.reports) EXPECT_EQ(hold.show(r.console, 1000 + r.ms), r.shown) << "at " << r.ms << " ms";
    EXPECT_EQ(hold.holding(), c.holdingAtTheEnd);
}

// A move from -20 up to -10 in steps of 2, released at -10; the levels before it are the ones the
// console may still echo.
const std::vector<double> kUp{-20, -18, -16, -14, -12, -10};

INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseHoldOrders,
    ::testing::Values(
        // The client's own note of the released level comes first, then the console's
        // echoes of the move, the released level's last; then the console is followed.
        LineOrder{"echoes_of_older_levels_then_the_released_one",
                  kUp,
                  {{0, -10, -10}, {100, -16, -10}, {200, -14, -10}, {300, -12, -10}, {400, -10, -10}, {500, -14, -14}},
                  false},
        LineOrder{"older_echoes_read_again_each_tick", kUp,
                  {{0, -10, -10}, {100, -16, -10}, {200, -16, -10}, {300, -10, -10}, {400, -10, -10}}, false},
        LineOrder{"only_the_released_level_held_to_the_bound",
                  kUp,
                  {{0, -10, -10}, {1000, -10, -10}, {ReleaseHold::kHoldAtMostMs - 1, -14, -10},
                   {ReleaseHold::kHoldAtMostMs, -14, -14}},
                  false},
        LineOrder{"no_answer_at_all_within_the_bound",
                  kUp,
                  {{0, -10, -10}, {300, -18, -10}, {ReleaseHold::kHoldAtMostMs - 1, -18, -10},
                   {ReleaseHold::kHoldAtMostMs, -18, -18}},
                  false},
        LineOrder{"the_desk_moves_it_during_the_echoes",
                  kUp,
                  {{0, -10, -10}, {100, -16, -10}, {200, -3, -3}, {300, -12, -12}},
                  false},
        LineOrder{"the_desk_moves_it_after_the_answer",
                  kUp,
                  {{0, -10, -10}, {100, -12, -10}, {200, -10, -10}, {300, -25, -25}},
                  false},
        LineOrder{"echoes_still_coming", kUp, {{0, -10, -10}, {100, -18, -10}, {200, -14, -10}}, true},
        // The hand passed the released level earlier: that pass's echo is no answer.
        LineOrder{"an_earlier_pass_through_the_released_level",
                  {-14, -10, -6, -8, -10},
                  {{0, -10, -10}, {100, -14, -10}, {200, -10, -10}, {300, -6, -10}, {400, -8, -10}, {500, -10, -10},
                   {600, -20, -20}},
                  false},
        // A console that keeps levels at its own resolution echoes them rounded.
        LineOrder{"echoes_rounded_by_the_console",
                  {-20.03, -15.02, -10.01},
                  {{0, -10.01, -10.01}, {100, -20.0, -10.01}, {200, -15.0, -10.01}, {300, -10.0, -10.0}},
                  false},
        LineOrder{"nothing_was_moved", {}, {{0, -7, -7}, {100, -12, -12}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseHold, ATouchEndsTheHoldAndBeginsANewMove) {
    ReleaseHold hold;
    hold.touched();
    for (double level : kUp) hold.moved(level);
    hold.released(0);
    // -16 is a level of the move, so the released -10 is still shown.
    EXPECT_EQ(hold.show(-16, 100), -10);
    hold.touched();
    EXPECT_FALSE(hold.holding());
    EXPECT_EQ(hold.show(-16, 200), -16);
    // After the touch the new move holds only -30, so -18 from the previous move counts as the
    // desk's own level and ends the hold at once.
    hold.moved(-30);
    hold.released(300);
    EXPECT_EQ(hold.show(-18, 400), -18) << "a level of an earlier move is no echo of this one: the desk moved it";
    EXPECT_FALSE(hold.holding());
}

}  // namespace
