#include "core/FairTurns.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Turn = FairTurns::Turn;

namespace {

constexpr Clock::Micros kHalfLife = 1s;

struct Step {
    // Ask: `address` asks (AskUnrefusable: one that must not be refused), its answer `turn`.
    // Count: `address` asks for nothing. Release: a holder is done.
    // Told: where `address`'s last waiting ask stands now. Leave: it gives up, answered `turn`.
    // Score: `address`'s score is `score`. Soon: whether `address`'s waiter's turn comes with the
    // slots now held is `soon`.
    // Right, Wrong: a check for `address` had that outcome.
    enum Op { Ask, AskUnrefusable, Count, Release, Told, Leave, Score, Soon, Right, Wrong } op;
    std::string address;
    Turn turn = Turn::Refused;
    Clock::Micros at{0};
    double score = 0;
    bool soon = false;
};

struct Case {
    const char* label;
    int slots;
    std::size_t room;
    std::vector<Step> steps;
};

const Turn G = Turn::Granted, W = Turn::Waiting, R = Turn::Refused;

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
};

}  // namespace

TEST(FairTurns, TurnsByCase) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        FairTurns turns(c.slots, c.room, kHalfLife);
        std::map<std::string, FairTurns::Ticket> waiting;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " (" + step.address + ")");
            switch (step.op) {
            case Step::Ask:
            case Step::AskUnrefusable: {
                const auto asked = turns.ask(step.address, step.at, step.op == Step::Ask);
                EXPECT_EQ(asked.turn, step.turn);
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
                ASSERT_TRUE(waiting.count(step.address));
                EXPECT_EQ(turns.turn(waiting[step.address]), step.turn);
                // Told once: a settled ticket is done.
                if (step.turn != Turn::Waiting) waiting.erase(step.address);
                break;
            case Step::Leave:
                ASSERT_TRUE(waiting.count(step.address));
                EXPECT_EQ(turns.leave(waiting[step.address]), step.turn);
                waiting.erase(step.address);
                break;
            case Step::Score:
                EXPECT_DOUBLE_EQ(turns.score(step.address, step.at), step.score);
                break;
            case Step::Right:
            case Step::Wrong:
                turns.checked(step.address, step.op == Step::Right);
                break;
            case Step::Soon:
                ASSERT_TRUE(waiting.count(step.address));
                EXPECT_EQ(turns.soon(waiting[step.address], step.at), step.soon);
                break;
            }
        }
    }
}

// Threads held waiting are bounded whatever the crowd: one per address and the room in all.
TEST(FairTurns, ACrowdOfAddressesWaitsNoMoreThanTheRoom) {
    FairTurns turns(2, 8, kHalfLife);
    ASSERT_EQ(turns.ask("holder1", 0s).turn, Turn::Granted);
    ASSERT_EQ(turns.ask("holder2", 0s).turn, Turn::Granted);
    int refused = 0;
    for (int round = 0; round < 5; ++round)
        for (int host = 0; host < 200; ++host)
            refused += turns.ask("10.77.0." + std::to_string(host), 0s).turn == Turn::Refused;
    EXPECT_EQ(turns.waiting(), 8u);
    EXPECT_EQ(refused, 5 * 200 - 8);
    EXPECT_EQ(turns.freeSlots(), 0);

    // A quiet address still comes in, and next.
    const auto quiet = turns.ask("10.77.1.1", 0s);
    ASSERT_EQ(quiet.turn, Turn::Waiting);
    EXPECT_EQ(turns.waiting(), 8u);
    turns.release(0s);
    EXPECT_EQ(turns.turn(quiet.ticket), Turn::Granted);
}

namespace {

// The login's figures: two derivations at once, eight waiting, a wait of a second, counts
// halving in ten seconds; a derivation takes a quarter second.
struct LoginFlood {
    static constexpr Clock::Micros kStep = 10ms, kDerivation = 250ms, kPatience = 1s, kRetry = 1s;
    FairTurns turns{2, 8, 10s};
    struct Waiting {
        std::string address;
        FairTurns::Ticket ticket;
        Clock::Micros deadline;
    };
    struct Holding {
        std::string address;
        Clock::Micros done;
        bool right;
    };
    std::vector<Waiting> waiting;
    std::vector<Holding> holding;
    std::map<std::string, Clock::Micros> granted;  // the last time each address got a slot

    void ask(const std::string& address, Clock::Micros now) {
        const auto asked = turns.ask(address, now);
        if (asked.turn == Turn::Granted) {
            holding.push_back({address, now + kDerivation, false});
            granted[address] = now;
        }
        if (asked.turn == Turn::Waiting) waiting.push_back({address, asked.ticket, now + kPatience});
    }
    // Settles the waiters and the derivations due at `now`; `right` addresses show the password.
    void settle(Clock::Micros now, const std::vector<std::string>& right) {
        for (auto it = holding.begin(); it != holding.end();) {
            if (it->done > now) {
                ++it;
                continue;
            }
            turns.checked(it->address, std::find(right.begin(), right.end(), it->address) != right.end());
            turns.release(now);
            it = holding.erase(it);
        }
        for (auto it = waiting.begin(); it != waiting.end();) {
            Turn t = turns.turn(it->ticket);
            if (t == Turn::Waiting && now >= it->deadline) t = turns.leave(it->ticket);
            if (t == Turn::Waiting) {
                ++it;
                continue;
            }
            if (t == Turn::Granted) {
                holding.push_back({it->address, now + kDerivation, false});
                granted[it->address] = now;
            }
            it = waiting.erase(it);
        }
    }
    bool waits(const std::string& address) const {
        return std::any_of(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.address == address; }) ||
               std::any_of(holding.begin(), holding.end(), [&](const Holding& h) { return h.address == address; });
    }
};

}  // namespace

// 1,500 addresses each guessing now and then (about 80 logins a second in all): a user
// who logged in right before the flood gets in at once, one who tries again every second
// after "busy" within five seconds, and the table stays bounded.
TEST(FairTurns, ALoginFloodFromManyAddressesKeepsNeitherUserOut) {
    constexpr int kCrowd = 1500;
    const std::string known = "192.168.1.10", newcomer = "192.168.1.20";
    LoginFlood flood;
    std::vector<Clock::Micros> next;
    std::vector<std::string> crowd;
    for (int i = 0; i < kCrowd; ++i) {
        crowd.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        next.push_back(1s + (13ms * i) % 18s);
    }
    // The known user logs in right before the flood.
    flood.ask(known, 0s);
    flood.settle(flood.kDerivation, {known});
    ASSERT_TRUE(flood.waiting.empty() && flood.holding.empty());

    const Clock::Micros newcomerFrom = 20s, knownAt = 40s;
    Clock::Micros newcomerNext = newcomerFrom;
    bool knownAsked = false;
    for (Clock::Micros now = 1s; now < 60s; now += flood.kStep) {
        for (int i = 0; i < kCrowd; ++i)
            if (next[i] <= now) {
                flood.ask(crowd[i], now);
                next[i] = now + 12500ms + 250ms * (i % 50);
            }
        if (!flood.granted.count(newcomer) && now >= newcomerNext && !flood.waits(newcomer)) {
            flood.ask(newcomer, now);
            newcomerNext = now + flood.kRetry;
        }
        if (!knownAsked && now >= knownAt) {
            flood.ask(known, now);
            knownAsked = true;
        }
        flood.settle(now, {known, newcomer});
        if (flood.waits(newcomer)) newcomerNext = now + flood.kRetry;
    }
    const auto waited = [&](const std::string& address, Clock::Micros from) {
        const auto it = flood.granted.find(address);
        return it == flood.granted.end() || it->second < from ? Clock::kNoDeadline : it->second - from;
    };
    EXPECT_LE(waited(newcomer, newcomerFrom), 5s) << "the newcomer";
    EXPECT_LE(waited(known, knownAt), flood.kDerivation + flood.kStep) << "the user known to be right";
    EXPECT_LE(flood.turns.tracked(), FairTurns::kMaxTracked + FairTurns::kMaxRight);
}
