/*
 * Drives a FairTurns object through scripted steps and checks every answer it gives, against a
 * table of cases each built with its own slot count, waiting room and half-life. A step names an
 * address and a moment on the test's clock, then calls ask, count, release, checked or
 * answeredBusy, or queries a waiting ticket with turn, leave or soon. Tickets from asks that were
 * told to wait are kept by address, so that later steps can find them. Two further tests check
 * that a crowd of addresses never holds more waiting places than the room, and that a simulated
 * login flood keeps neither a newcomer nor a known user out for long.
 */
#include "core/FairTurns.h"

#include "support/LoginTurnsFlood.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Turn = FairTurns::Turn;

namespace {

// Scores decay by half over this span, so four counts at 0 s score 4, then 2 at 1 s and 0.5 at 3
// s, as the score-halving case expects.
constexpr Clock::Micros kHalfLife = 1s;

// Filled by position in the order op, address, turn, at, score, soon, arrived, so a case gives
// only as many values as its op needs and the rest keep their defaults.
struct Step {
    // Ask: `address` asks (AskUnrefusable: one that must not be refused), its answer `turn`.
    // Count: `address` asks for nothing. Release: a holder is done.
    // Told: where `address`'s last waiting ask stands now. Leave: it gives up, answered `turn`.
    // Score: `address`'s score is `score`. Soon: whether `address`'s waiter's turn comes with the
    // slots now held is `soon`.
    // Right, Wrong: a check for `address` had that outcome. Busy: the busy answer to it went out.
    enum Op { Ask, AskUnrefusable, Count, Release, Told, Leave, Score, Soon, Right, Wrong, Busy } op;
    std::string address;
    // Defaults to Refused because Count, Release, Score and the check steps never read it, and a
    // tuple like {Release, ""} would otherwise need a turn.
    Turn turn = Turn::Refused;
    // Every step without a time happens at 0, which also serves as the moment for Told and Leave,
    // since those calls take no time at all.
    Clock::Micros at{0};
    double score = 0;
    bool soon = false;
    // Ask: when its request reached the door, `at` when not given.
    Clock::Micros arrived = Clock::kNoDeadline;
};

// slots and room go straight to the FairTurns constructor: how many may hold a turn at once, and
// how many may wait for one.
struct Case {
    const char* label;
    int slots;
    std::size_t room;
    std::vector<Step> steps;
};

// Short names keep each step of the table on one line.
const Turn G = Turn::Granted, W = Turn::Waiting, R = Turn::Refused;

// In the busy-retry case, flood is refused at 0 s and again at 900 ms with an arrival of 100 ms.
// It only waits at 1600 ms, arriving at 1500 ms, and at that point the waiter w is refused in its
// favour.
const Case kCases[] = {
    {"a free slot goes at once; the next asker waits for it", 1, 2,
     {{Step::Ask, "h", G}, {Step::Ask, "a", W}, {Step::Told, "a", W}, {Step::Release, ""}, {Step::Told, "a", G}}},
    {"the address that asked least goes first, however many ask more", 1, 8,
     {{Step::Count, "busy1"}, {Step::Count, "busy1"}, {Step::Count, "busy2"}, {Step::Ask, "h", G},
      {Step::Ask, "busy1", W}, {Step::Ask, "busy2", W}, {Step::Ask, "quiet", W},
      {Step::Soon, "quiet", R, 0s, 0, true}, {Step::Soon, "busy1", R, 0s, 0, false}, {Step::Release, ""},
      {Step::Told, "quiet", G}, {Step::Told, "busy1", W}, {Step::Release, ""}, {Step::Told, "busy2", G}}},
    {"with two slots, the first two waiters' turns come with the slots now held", 2, 8,
     {{Step::Ask, "h1", G}, {Step::Ask, "h2", G}, {Step::Ask, "a", W}, {Step::Ask, "b", W}, {Step::Ask, "c", W},
      {Step::Soon, "a", R, 0s, 0, true}, {Step::Soon, "b", R, 0s, 0, true}, {Step::Soon, "c", R, 0s, 0, false},
      {Step::Leave, "a", R}, {Step::Soon, "c", R, 0s, 0, true}}},
    {"equal scores go in the order they asked", 2, 8,
     {{Step::Ask, "h1", G}, {Step::Ask, "h2", G}, {Step::Ask, "b", W}, {Step::Ask, "c", W}, {Step::Release, ""},
      {Step::Told, "b", G}, {Step::Told, "c", W}, {Step::Release, ""}, {Step::Told, "c", G}, {Step::Release, ""},
      {Step::Release, ""}, {Step::Ask, "d", G}}},
    {"an address waits once at a time: its second ask is refused at once", 1, 8,
     {{Step::Ask, "h", G}, {Step::Ask, "a", W}, {Step::Ask, "a", R}, {Step::Told, "a", W}, {Step::Release, ""},
      {Step::Told, "a", G}}},
    {"a full room refuses one that asked more than every waiter", 1, 2,
     {{Step::Count, "c"}, {Step::Ask, "h", G}, {Step::Ask, "a", W}, {Step::Ask, "b", W}, {Step::Ask, "c", R},
      {Step::Told, "a", W}, {Step::Told, "b", W}}},
    {"one that asked less takes the place of the waiter that asked most", 1, 2,
     {{Step::Count, "a"}, {Step::Count, "a"}, {Step::Ask, "h", G}, {Step::Ask, "a", W}, {Step::Ask, "b", W},
      {Step::Ask, "c", W}, {Step::Told, "a", R}, {Step::Release, ""}, {Step::Told, "b", G}, {Step::Release, ""},
      {Step::Told, "c", G}}},
    {"a waiter that leaves is passed over", 1, 8,
     {{Step::Ask, "h", G}, {Step::Ask, "a", W}, {Step::Ask, "b", W}, {Step::Leave, "a", R}, {Step::Release, ""},
      {Step::Told, "b", G}}},
    {"a waiter whose turn came before it left keeps the slot", 1, 8,
     {{Step::Ask, "h", G}, {Step::Ask, "a", W}, {Step::Release, ""}, {Step::Leave, "a", G}, {Step::Ask, "b", W},
      {Step::Release, ""}, {Step::Told, "b", G}}},
    {"one that must not be refused waits beyond a full room and is never put out", 1, 1,
     {{Step::Count, "local"}, {Step::Count, "local"}, {Step::Ask, "h", G}, {Step::Ask, "a", W},
      {Step::AskUnrefusable, "local", W}, {Step::Ask, "b", R}, {Step::Ask, "c", R}, {Step::Told, "local", W},
      {Step::Release, ""}, {Step::Told, "a", G}, {Step::Release, ""}, {Step::Told, "local", G}}},
    {"the last check right goes first, then never checked, then wrong, whatever their scores", 1, 8,
     {{Step::Count, "right"}, {Step::Count, "right"}, {Step::Count, "right"}, {Step::Right, "right"},
      {Step::Count, "wrong"}, {Step::Wrong, "wrong"}, {Step::Count, "fresh"}, {Step::Count, "fresh"},
      {Step::Ask, "h", G}, {Step::Ask, "wrong", W}, {Step::Ask, "fresh", W}, {Step::Ask, "right", W},
      {Step::Release, ""}, {Step::Told, "right", G}, {Step::Release, ""}, {Step::Told, "fresh", G},
      {Step::Release, ""}, {Step::Told, "wrong", G}}},
    {"a right check after wrong ones brings an address forward again", 1, 8,
     {{Step::Count, "a"}, {Step::Wrong, "a"}, {Step::Right, "a"}, {Step::Count, "b"}, {Step::Count, "b"},
      {Step::Count, "b"}, {Step::Wrong, "b"}, {Step::Ask, "h", G}, {Step::Ask, "c", W}, {Step::Ask, "a", W},
      {Step::Release, ""}, {Step::Told, "a", G}}},
    {"a score halves every half-life", 1, 8,
     {{Step::Count, "a"}, {Step::Count, "a"}, {Step::Count, "a"}, {Step::Count, "a"},
      {Step::Score, "a", R, 0s, 4}, {Step::Score, "a", R, kHalfLife, 2}, {Step::Score, "a", R, 3 * kHalfLife, 0.5},
      {Step::Score, "never", R, 0s, 0}}},
    {"an address that asked much long ago goes before one that asks a little now", 1, 8,
     {{Step::Count, "a"}, {Step::Count, "a"}, {Step::Count, "a"}, {Step::Count, "a"}, {Step::Count, "a"},
      {Step::Count, "a"}, {Step::Count, "a"}, {Step::Count, "a"}, {Step::Count, "b", R, 5 * kHalfLife},
      {Step::Count, "b", R, 5 * kHalfLife}, {Step::Ask, "h", G, 5 * kHalfLife}, {Step::Ask, "b", W, 5 * kHalfLife},
      {Step::Ask, "a", W, 5 * kHalfLife}, {Step::Release, "", R, 5 * kHalfLife}, {Step::Told, "a", G},
      {Step::Told, "b", W}}},
    // The flood host's next request came at once but waited for a thread: no trying again.
    {"one that tries again after busy goes first, counted from when its request reached the door", 1, 1,
     {{Step::Ask, "h", G}, {Step::Ask, "w", W}, {Step::Ask, "flood", R},
      {Step::Ask, "flood", R, 900ms, 0, false, 100ms}, {Step::Told, "w", W},
      {Step::Ask, "flood", W, 1600ms, 0, false, 1500ms}, {Step::Told, "w", R}, {Step::Release, "", R, 1600ms},
      {Step::Told, "flood", G}}},
    {"one that asked again and was served is no longer coming back after busy", 1, 1,
     {{Step::Ask, "h", G}, {Step::Ask, "w", W}, {Step::Ask, "flood", R}, {Step::Release, "", R, 100ms},
      {Step::Told, "w", G}, {Step::Ask, "flood", W, 100ms}, {Step::Release, "", R, 200ms}, {Step::Told, "flood", G},
      {Step::Ask, "x", W, 300ms}, {Step::Ask, "flood", R, 1000ms}, {Step::Told, "x", W}}},
    {"a try after busy is counted from when the busy answer went out", 1, 1,
     {{Step::Ask, "h", G}, {Step::Ask, "w", W}, {Step::Ask, "flood", R}, {Step::Busy, "flood", R, 800ms},
      {Step::Ask, "flood", R, 1000ms}, {Step::Told, "w", W}, {Step::Busy, "flood", R, 1000ms},
      {Step::Ask, "flood", W, 1600ms}, {Step::Told, "w", R}}},
};

}  // namespace

TEST(FairTurns, TurnsByCase) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        // A new FairTurns for every case, so that no scores, waiters or held slots carry over from
        // one case to the next.
        FairTurns turns(c.slots, c.room, kHalfLife);
        // One ticket per address is enough, because an address only ever waits once at a time; a
        // second ask from it is refused and stores nothing.
        std::map<std::string, FairTurns::Ticket> waiting;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " (" + step.address + ")");
            switch (step.op) {
            case Step::Ask:
            case Step::AskUnrefusable: {
                // The third argument is true for a plain Ask and false for AskUnrefusable.
                // step.arrived stays kNoDeadline unless the case gives when the request reached
                // the door.
                const auto asked = turns.ask(step.address, step.at, step.op == Step::Ask, step.arrived);
                EXPECT_EQ(asked.turn, step.turn);
                // Only Waiting answers carry a ticket worth keeping; a Granted or Refused ask is
                // settled at once.
                if (asked.turn == Turn::Waiting) waiting[step.address] = asked.ticket;
                break;
            }
            case Step::Count:
                turns.count(step.address, step.at);
                break;
            case Step::Release:
                turns.release(step.at);
                break;
            case Step::Told:
                // A failed ASSERT returns from the whole test body, so the remaining cases are
                // skipped instead of querying a ticket that does not exist.
                ASSERT_TRUE(waiting.count(step.address));
                EXPECT_EQ(turns.turn(waiting[step.address]), step.turn);
                // Told once: a settled ticket is done.
                if (step.turn != Turn::Waiting) waiting.erase(step.address);
                break;
            case Step::Leave:
                ASSERT_TRUE(waiting.count(step.address));
                EXPECT_EQ(turns.leave(waiting[step.address]), step.turn);
                // Whatever leave answers, the ticket is done with, so it is dropped even when the
                // turn had already come.
                waiting.erase(step.address);
                break;
            case Step::Score:
                // Halving is exact in floating point, so 4, 2 and 0.5 can be compared for
                // equality; an address that never counted scores 0.
                EXPECT_DOUBLE_EQ(turns.score(step.address, step.at), step.score);
                break;
            case Step::Right:
            case Step::Wrong:
                // Right and Wrong share one call, told apart by the bool. The fairness case
                // expects right, then never checked, then wrong to go first regardless of score.
                turns.checked(step.address, step.op == Step::Right);
                break;
            case Step::Busy:
                turns.answeredBusy(step.address, step.at);
                break;
            case Step::Soon:
                ASSERT_TRUE(waiting.count(step.address));
                // soon is asked at step.at, and its answer depends on the slots held at that
                // moment, not on a release that comes later.
                EXPECT_EQ(turns.soon(waiting[step.address], step.at), step.soon);
                break;
            }
        }
    }
}

// Threads held waiting are bounded whatever the crowd: one per address and the room in all.
TEST(FairTurns, ACrowdOfAddressesWaitsNoMoreThanTheRoom) {
    // Two slots and a room of eight: both holders are granted at once, so every later ask either
    // waits or is refused.
    FairTurns turns(2, 8, kHalfLife);
    ASSERT_EQ(turns.ask("holder1", 0s).turn, Turn::Granted);
    ASSERT_EQ(turns.ask("holder2", 0s).turn, Turn::Granted);
    int refused = 0;
    // 200 addresses asking five times each means 1000 asks, but only 8 fit in the room. Repeat
    // asks are refused because an address waits once at a time, and the rest because the room is
    // full, so 992 are refused.
    for (int round = 0; round < 5; ++round)
        for (int host = 0; host < 200; ++host)
            refused += turns.ask("10.77.0." + std::to_string(host), 0s).turn == Turn::Refused;
    EXPECT_EQ(turns.waiting(), 8u);
    EXPECT_EQ(refused, 5 * 200 - 8);
    EXPECT_EQ(turns.freeSlots(), 0);

    // A quiet address still comes in, and next.
    const auto quiet = turns.ask("10.77.1.1", 0s);
    // This address has asked only once, less than every waiter, so it takes a place from one of
    // them and the room stays at eight.
    ASSERT_EQ(quiet.turn, Turn::Waiting);
    EXPECT_EQ(turns.waiting(), 8u);
    // Releasing one slot hands it to the quiet address first, ahead of the 8 waiters from the
    // crowd.
    turns.release(0s);
    EXPECT_EQ(turns.turn(quiet.ticket), Turn::Granted);
}

// 600 to 1,500 addresses each guessing now and then (up to about 80 logins a second in
// all): a user who logged in right before the flood gets in at once, one who tries again
// every second after "busy" within five seconds, and the table stays bounded.
TEST(FairTurns, ALoginFloodFromManyAddressesKeepsNeitherUserOut) {
    // Three crowd sizes from the flood helper, each run separately and held to the same bounds.
    for (const int crowd : {600, 1100, 1500}) {
        SCOPED_TRACE(std::to_string(crowd) + " addresses");
        const LoginTurnsFlood::Result r = LoginTurnsFlood::run(crowd);
        EXPECT_LE(r.newcomerWaited, 5s) << "the newcomer";
        EXPECT_LE(r.knownWaited, LoginTurnsFlood::kDerivation + LoginTurnsFlood::kStep) << "the user known to be right";
        // The tracking table stays bounded at its cap plus the extra entries kept for addresses
        // whose checks were right, whatever the crowd size.
        EXPECT_LE(r.tracked, FairTurns::kMaxTracked + FairTurns::kMaxRight);
    }
}
