/*
 * Tests GuessPause, which decides for each attempt from an address whether it is checked at all,
 * and which pauses an address after too many wrong ones. Each attempt is a begin(address, at) that
 * answers whether it is checked, followed by right, wrong or unchecked for that address; wrong
 * reports whether it started a pause for the address or for the crowd. Rule cases run scripted
 * steps against a fresh instance each. Crowd tests fill the table with paused guessers and check
 * that a pause or a right address survives, and that addresses beyond the table share one pause
 * and cannot buy more checks.
 */
#include "core/GuessPause.h"

#include "support/GuessPauseCrowd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;
using Started = GuessPause::Started;

namespace {

// Five wrong attempts start a pause, and the pause lasts 30 s from the last attempt, so an address
// paused at 0 s is refused at 30 s - 1 ms and checked at 30 s.
constexpr int kAttempts = 5;
constexpr Clock::Micros kPause = 30s;

// Filled by position: op, address, at, checked, started. Right, Wrong and Unchecked never read at,
// and only Wrong reads started.
struct Step {
    // Begin: an attempt from `address` is checked (`checked`) or refused unchecked.
    // Right, Wrong, Unchecked: what became of the attempt; Wrong expects `started`.
    enum Op { Begin, Right, Wrong, Unchecked } op;
    std::string address;
    Clock::Micros at{0};
    bool checked = true;
    Started started = Started::None;
};

// `n` wrong attempts from `address` at `at`, the last starting `last`.
std::vector<Step> wrongs(const std::string& address, int n, Clock::Micros at = 0s, Started last = Started::None) {
    // Each wrong attempt is a pair, a Begin expected to be checked and then the Wrong that reports
    // it.
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i) {
        steps.push_back({Step::Begin, address, at});
        // Only the nth Wrong expects `last`, and every earlier one expects None. For example,
        // wrongs("a", 5, 0s, Started::Address) gives ten steps, and only the tenth expects
        // Address.
        steps.push_back({Step::Wrong, address, at, true, i + 1 == n ? last : Started::None});
    }
    return steps;
}

// Concatenates the parts in order, so a case reads as runs of attempts followed by the checks
// after them.
std::vector<Step> join(std::vector<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct Case {
    const char* label;
    std::vector<Step> steps;
};

// Calls happen in the order of the steps; begin is checked against `checked`, while right and
// unchecked return nothing to compare.
void run(GuessPause& pause, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " (" + s.address + ")");
        switch (s.op) {
            case Step::Begin:
                EXPECT_EQ(pause.begin(s.address, s.at), s.checked);
                break;
            case Step::Right:
                pause.right(s.address);
                break;
            case Step::Wrong:
                EXPECT_EQ(pause.wrong(s.address), s.started);
                break;
            case Step::Unchecked:
                pause.unchecked(s.address);
                break;
        }
    }
}

}  // namespace

// The IPv6 case counts 2 + 2 + 1 wrongs inside one /64, which reaches five, so another host in
// that /64 is refused while the neighbouring /64 is still checked.
TEST(GuessPause, RulesByCase) {
    const Case cases[] = {
        {"five wrong pause the address; even the right one is then refused unchecked until the pause ends",
         join({wrongs("10.0.0.1", kAttempts, 0s, Started::Address),
               {{Step::Begin, "10.0.0.1", 1s, false}, {Step::Begin, "10.0.0.1", kPause - 1ms, false},
                {Step::Begin, "10.0.0.2", 1s}, {Step::Begin, "10.0.0.1", kPause}, {Step::Right, "10.0.0.1"},
                {Step::Begin, "10.0.0.1", kPause}}})},
        {"after a pause one more wrong pauses again, and says so once",
         join({wrongs("10.0.0.1", kAttempts, 0s, Started::Address), wrongs("10.0.0.1", 1, kPause, Started::Address),
               {{Step::Begin, "10.0.0.1", kPause + 1s, false}}})},
        {"a right attempt starts the count afresh",
         join({wrongs("10.0.0.1", kAttempts - 1), {{Step::Begin, "10.0.0.1"}, {Step::Right, "10.0.0.1"}},
               wrongs("10.0.0.1", kAttempts - 1), {{Step::Begin, "10.0.0.1"}}})},
        {"an attempt not checked after all does not count",
         join({wrongs("10.0.0.1", kAttempts - 1), {{Step::Begin, "10.0.0.1"}, {Step::Unchecked, "10.0.0.1"}},
               {{Step::Begin, "10.0.0.1"}, {Step::Wrong, "10.0.0.1", 0s, true, Started::Address}}})},
        {"loopback is never paused by its own guesses",
         join({wrongs("127.0.0.1", 3 * kAttempts), wrongs("127.8.9.10", 3 * kAttempts), wrongs("::1", 3 * kAttempts),
               wrongs("::ffff:127.0.0.1", 3 * kAttempts), {{Step::Begin, "127.0.0.1"}}})},
        {"an IPv6 host counts by its /64",
         join({wrongs("2001:db8:0:1::1", 2), wrongs("2001:db8:0:1::2", 2), wrongs("2001:db8:0:1:abcd::3", 1, 0s,
                                                                                    Started::Address),
               {{Step::Begin, "2001:db8:0:1::99", 1s, false}, {Step::Begin, "2001:db8:0:2::1", 1s}}})},
        {"an IPv4 address mapped into IPv6 is that address",
         join({wrongs("::ffff:10.0.0.1", kAttempts, 0s, Started::Address), {{Step::Begin, "10.0.0.1", 1s, false}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh instance per case, so pauses and counts from one case cannot leak into the next.
        GuessPause pause(kAttempts, kPause);
        run(pause, c.steps);
    }
}

namespace {

std::string address(int i) { return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256); }

// Fills the table with guessers `first`.. that are paused at `at`.
void pauseGuessers(GuessPause& pause, int first, int count, Clock::Micros at) {
    // wrong is only reported for an attempt that begin checked, as the pairing of begin and wrong
    // requires.
    for (int i = first; i < first + count; ++i)
        for (int n = 0; n < kAttempts; ++n)
            if (pause.begin(address(i), at)) pause.wrong(address(i));
}

}  // namespace

// What protects users stays, whatever the number of addresses guessing.
TEST(GuessPause, ACrowdPushesOutNeitherAPauseNorARightAddress) {
    GuessPause pause(kAttempts, kPause);
    const std::string user = "192.168.1.20", guesser = "192.168.1.66";
    // The user is right once before the crowd comes, and the test expects that address to stay
    // checked however many guessers follow.
    ASSERT_TRUE(pause.begin(user, 0s));
    pause.right(user);
    for (int n = 0; n < kAttempts; ++n) {
        ASSERT_TRUE(pause.begin(guesser, 0s));
        pause.wrong(guesser);
    }
    // 3000 guessers, each paused at 1 s, far more than the table holds.
    pauseGuessers(pause, 0, 3000, 1s);
    // The bound allows one entry beyond the table's cap.
    EXPECT_LE(pause.tracked(), GuessPause::kMaxTracked + 1) << "bounded in memory";
    EXPECT_FALSE(pause.begin(address(2999), 2s)) << "the crowd beyond the table is paused as one";
    EXPECT_FALSE(pause.begin(guesser, 2s)) << "the paused guesser is still paused";
    EXPECT_TRUE(pause.begin(user, 2s)) << "the address that was right is still checked";
    pause.right(user);
    // The guesser's fifth wrong came at 0 s, so its pause ends exactly at kPause; the crowd's
    // later attempts at 1 s do not lengthen it.
    EXPECT_FALSE(pause.begin(guesser, kPause - 1ms));
    EXPECT_TRUE(pause.begin(guesser, kPause));
}

TEST(GuessPause, BeyondTheTableAddressesShareOnePause) {
    GuessPause pause(kAttempts, kPause);
    // Fills the table exactly with addresses paused at 0 s, so every address asking after this is
    // beyond the table.
    pauseGuessers(pause, 0, GuessPause::kMaxTracked, 0s);
    int checked = 0;
    int started = 0;
    // 1000 new addresses at 1 s: together they get kCrowdShare * kAttempts checks, and the wrong
    // that uses up the last one starts the crowd's pause.
    for (int i = 0; i < 1000; ++i) {
        const std::string from = address(100000 + i);
        if (!pause.begin(from, 1s)) continue;
        ++checked;
        started += pause.wrong(from) == Started::Crowd;
    }
    EXPECT_EQ(checked, GuessPause::kCrowdShare * kAttempts);
    EXPECT_EQ(started, 1) << "the crowd's pause is told once";
    // The crowd's last attempt came at 1 s, so at kPause (30 s) it is still paused, and at 31 s it
    // is checked.
    EXPECT_FALSE(pause.begin(address(100000), kPause)) << "the pause runs from the crowd's last attempt";
    EXPECT_TRUE(pause.begin(address(100000), kPause + 1s));
    // Guessers quiet for two pauses make room: newcomers are counted one by one again.
    for (int n = 0; n < kAttempts; ++n) {
        // At 61 s the table's guessers have been quiet since 0 s, over two pauses, so a newcomer
        // gets an entry of its own and its five wrongs pause only itself.
        ASSERT_TRUE(pause.begin(address(200000), 2 * kPause + 1s)) << n;
        pause.wrong(address(200000));
    }
    EXPECT_FALSE(pause.begin(address(200000), 2 * kPause + 1s));
    // A neighbour of the newly paused address is still checked, which shows the pause belongs to
    // that one entry and not to the crowd.
    EXPECT_TRUE(pause.begin(address(200001), 2 * kPause + 1s));
}

// Addresses each guessing five times a second for 100 s: beyond the table, more addresses
// buy no more checks, and the right token from a guessing address is refused while paused.
TEST(GuessPause, ChecksStayBoundedWhateverTheNumberOfAddresses) {
    // The baseline is a crowd that exactly fills the table; larger crowds may exceed it only by
    // the crowd's burst and its pauses.
    const int table = GuessPauseCrowd::run(static_cast<int>(GuessPause::kMaxTracked)).checked;
    for (const int addresses : {1100, 3000}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses");
        const GuessPauseCrowd crowd = GuessPauseCrowd::run(addresses);
        // The crowd beyond the table: one burst, then one check a pause.
        EXPECT_LE(crowd.checked, table + GuessPause::kCrowdShare * kAttempts +
                                     static_cast<int>(GuessPauseCrowd::kRun / kPause) + 1);
        // After the first second, no second checks more than one attempt per table entry plus one
        // for the crowd.
        EXPECT_LE(crowd.worstSecondAfterTheFirst(), static_cast<int>(GuessPause::kMaxTracked) + 1);
        EXPECT_FALSE(crowd.firstChecked) << "a guessing address in the table is paused";
        EXPECT_FALSE(crowd.lastChecked) << "a guessing address beyond the table is paused";
    }
}
