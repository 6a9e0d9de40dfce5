#include "console/CommandClearance.h"
#include "console/ConsoleSession.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <future>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// ---- the rule: a command goes only on an answer to a probe sent after it ----

struct ClearanceCase {
    const char* name;
    // Acts on the book before the command is marked, and after it.
    std::function<void(CommandClearance&)> before;
    std::function<void(CommandClearance&)> after;
    bool cleared;
};

void PrintTo(const ClearanceCase& c, std::ostream* os) { *os << c.name; }

class CommandClearanceRule : public testing::TestWithParam<ClearanceCase> {};

TEST_P(CommandClearanceRule, OnlyAnAnswerToALaterProbeClearsACommand) {
    const auto& p = GetParam();
    CommandClearance book;
    if (p.before) p.before(book);
    const auto mark = book.mark();
    if (p.after) p.after(book);
    EXPECT_EQ(book.clears(mark), p.cleared);
}

const auto sent = [](int n) {
    return [n](CommandClearance& b) {
        for (int i = 0; i < n; ++i) b.probeSent(Clock::Micros(i));
    };
};

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandClearanceRule,
    testing::Values(
        ClearanceCase{"no_probe_no_answer", nullptr, nullptr, false},
        ClearanceCase{"answer_to_a_later_probe", nullptr,
                      [](CommandClearance& b) { EXPECT_TRUE(b.answered(b.probeSent(0us))); }, true},
        ClearanceCase{"later_probe_unanswered", nullptr, sent(1), false},
        // A pong on its way when the command was given.
        ClearanceCase{"answer_in_flight_before_the_command", sent(1),
                      [](CommandClearance& b) {
                          b.probeSent(1us);
                          EXPECT_TRUE(b.answered(1));
                      },
                      false},
        ClearanceCase{"unasked_answer", nullptr,
                      [](CommandClearance& b) {
                          EXPECT_FALSE(b.answered(1));
                          EXPECT_FALSE(b.answeredOldest());
                          b.probeSent(0us);
                          EXPECT_FALSE(b.answered(2));
                          EXPECT_FALSE(b.answered(0));
                      },
                      false},
        // Keep-alive answers name no probe: two outstanding when the command came, so
        // only a third answer is one to a probe sent after it.
        ClearanceCase{"keep_alives_outstanding_are_counted", sent(2),
                      [](CommandClearance& b) {
                          b.probeSent(5us);
                          EXPECT_TRUE(b.answeredOldest());
                          EXPECT_TRUE(b.answeredOldest());
                      },
                      false},
        ClearanceCase{"an_answer_beyond_those_outstanding", sent(2),
                      [](CommandClearance& b) {
                          b.probeSent(5us);
                          for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.answeredOldest());
                          EXPECT_FALSE(b.answeredOldest()) << "no more than were asked";
                      },
                      true},
        ClearanceCase{"a_later_echo_settles_the_earlier", sent(1),
                      [](CommandClearance& b) {
                          b.probeSent(1us);
                          b.probeSent(2us);
                          EXPECT_TRUE(b.answered(3));
                          EXPECT_EQ(b.outstanding(), 0u);
                      },
                      true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandClearanceProbes, OneProbeServesTheCommandsBeforeItAndTheUnansweredAreBounded) {
    CommandClearance book;
    const auto first = book.mark();
    EXPECT_TRUE(book.needsProbe(first));
    book.probeSent(10us);
    EXPECT_FALSE(book.needsProbe(first));
    EXPECT_EQ(book.oldestUnanswered(), Clock::Micros(10));
    const auto second = book.mark();
    EXPECT_TRUE(book.needsProbe(second));
    for (std::size_t i = 1; i < CommandClearance::kMaxOutstanding; ++i) book.probeSent(Clock::Micros(20 + i));
    EXPECT_FALSE(book.needsProbe(book.mark())) << "a console that answers none gets no more";
    EXPECT_EQ(book.oldestUnanswered(), Clock::Micros(10));
    EXPECT_TRUE(book.answered(1));
    EXPECT_EQ(book.oldestUnanswered(), Clock::Micros(21));
}

// ---- the session: every command is told what became of it ----

class ConsoleSessionTest : public testing::Test {
protected:
    // A session is live with its list and an answered probe.
    void goLive() {
        session.open();
        ASSERT_TRUE(session.answered(session.probeSent()));
        ASSERT_TRUE(session.listArrived([] {}));
    }
    ConsoleSession::Ticket give(const std::string& text) {
        return session.give({[text] { return text; }, nullptr, std::nullopt});
    }
    // outcome() within a few real seconds: a command that never settles fails the test
    // (the clock is then moved past every window so the wait ends) instead of hanging it.
    ConsoleSession::Outcome outcomeOf(const ConsoleSession::Ticket& ticket) {
        auto waiting = std::async(std::launch::async, [&] { return session.outcome(ticket); });
        if (waiting.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the command never settled";
            clock.advance(Clock::Micros(10 * ConsoleSession::kCommandWindowUs));
        }
        return waiting.get();
    }
    // Sends what a fresh probe's answer clears; the texts written.
    std::vector<std::string> clearAndWrite() {
        const auto probe = session.probeSent();
        EXPECT_TRUE(session.answered(probe));
        return writeCleared();
    }
    // Writes what the answers so far cleared; the texts written.
    std::vector<std::string> writeCleared() {
        std::vector<std::string> texts;
        for (auto& out : session.take()) {
            texts.push_back(out.text);
            session.written(out, true);
        }
        return texts;
    }

    ManualClock clock;
    int wakes = 0;
    ConsoleSession session{clock, [this] { ++wakes; }};
};

using Outcome = ConsoleSession::Outcome;

TEST_F(ConsoleSessionTest, ACommandGoesOnlyOnAProbeAnsweredAfterItWasGiven) {
    goLive();
    const auto earlier = session.probeSent();
    const auto ticket = give("a");
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(session.needsProbe()) << "the probe out already was sent before it";
    EXPECT_TRUE(session.answered(earlier));
    EXPECT_TRUE(session.take().empty());
    EXPECT_EQ(clearAndWrite(), std::vector<std::string>{"a"});
    EXPECT_EQ(outcomeOf(ticket), Outcome::Sent);
}

TEST_F(ConsoleSessionTest, EachDropSaysWhy) {
    EXPECT_EQ(outcomeOf(give("offline")), Outcome::Offline);
    session.open();
    const auto opening = give("opening");
    clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
    EXPECT_EQ(outcomeOf(opening), Outcome::Offline) << "no session went live within its window";
    EXPECT_FALSE(session.listArrived([] {})) << "no proof of life yet";
    EXPECT_EQ(session.live(), 0u);
    ASSERT_TRUE(session.answered(session.probeSent()));
    EXPECT_NE(session.live(), 0u);
    const auto unanswered = give("unanswered");
    clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
    EXPECT_EQ(outcomeOf(unanswered), Outcome::NoAnswer);
    const auto ended = give("ended");
    session.end();
    EXPECT_EQ(outcomeOf(ended), Outcome::Offline);
    EXPECT_EQ(outcomeOf(ConsoleSession::refused(Outcome::NoChannel)), Outcome::NoChannel);
    EXPECT_EQ(session.dropped(), 4u);
}

// Nobody waits for a mapped surface's command: each new one clears the queue of the
// expired, and the queue never holds more than its bound, however many come.
TEST_F(ConsoleSessionTest, CommandsNobodyWaitsForExpireAndTheQueueIsBounded) {
    goLive();
    const auto first = give("first");
    clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
    std::vector<ConsoleSession::Ticket> moves;
    for (int i = 0; i < 10'000; ++i) moves.push_back(give("move " + std::to_string(i)));
    EXPECT_EQ(session.dropped(), 10'000u - ConsoleSession::kMaxWaiting + 1u);
    EXPECT_EQ(outcomeOf(first), Outcome::NoAnswer) << "expired before anyone asked";
    EXPECT_EQ(outcomeOf(moves.front()), Outcome::NoAnswer);
    const auto texts = clearAndWrite();
    ASSERT_EQ(texts.size(), ConsoleSession::kMaxWaiting);
    EXPECT_EQ(texts.front(), "move " + std::to_string(10'000 - ConsoleSession::kMaxWaiting));
    EXPECT_EQ(texts.back(), "move 9999");
    EXPECT_EQ(outcomeOf(moves.back()), Outcome::Sent);
}

// A dropped command takes its value back out of the cache, the later undone first.
TEST_F(ConsoleSessionTest, ExpiredCommandsUndoTheirValuesInReverse) {
    goLive();
    int value = 0;
    const auto setTo = [&](int v) {
        return session.give({[] { return std::string("set"); },
                             [&value, v]() -> std::function<void()> {
                                 const int before = value;
                                 value = v;
                                 return [&value, v, before] {
                                     if (value == v) value = before;
                                 };
                             },
                             std::nullopt});
    };
    setTo(1);
    setTo(2);
    EXPECT_EQ(value, 2);
    clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
    give("next");
    EXPECT_EQ(value, 0);
}

// The session asks for a probe whenever a command needs one not yet sent, also while an
// earlier probe still waits for its answer: each command waits one round trip, not two.
TEST_F(ConsoleSessionTest, EveryCommandThatNeedsAProbeNotYetSentWakesTheClient) {
    goLive();
    give("first");
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(session.needsProbe());
    const auto first = session.probeSent();
    give("second");
    EXPECT_EQ(wakes, 2) << "the first probe is out, unanswered: the second command needs its own";
    give("third");
    EXPECT_EQ(wakes, 2) << "one probe not yet sent serves both";
    const auto second = session.probeSent();
    EXPECT_FALSE(session.needsProbe());
    EXPECT_TRUE(session.answered(first));
    EXPECT_EQ(writeCleared(), std::vector<std::string>{"first"});
    EXPECT_TRUE(session.answered(second));
    EXPECT_EQ(writeCleared(), (std::vector<std::string>{"second", "third"}));
}

// A session is live only with its list and a proof of life, in either order; commands
// given before wait for both.
TEST_F(ConsoleSessionTest, LiveOnlyWithTheListAndAProofOfLife) {
    for (const bool proofFirst : {false, true}) {
        session.open();
        const auto early = give("early");
        EXPECT_EQ(session.live(), 0u);
        const auto probe = session.probeSent();
        if (proofFirst) {
            EXPECT_TRUE(session.answered(probe));
            EXPECT_EQ(session.live(), 0u) << "no list yet";
            EXPECT_TRUE(session.listArrived([] {}));
        } else {
            EXPECT_FALSE(session.listArrived([] {}));
            EXPECT_TRUE(session.listed());
            EXPECT_EQ(session.live(), 0u) << "no proof of life yet";
            EXPECT_TRUE(session.answered(probe));
        }
        EXPECT_NE(session.live(), 0u) << proofFirst;
        EXPECT_EQ(writeCleared(), std::vector<std::string>{"early"}) << proofFirst;
        EXPECT_EQ(session.settled(early), Outcome::Sent);
        session.end();
        EXPECT_FALSE(session.listed());
    }
}

// ---- newest value wins: one control's waiting command gives way to a newer one ----

// One step of a case, on the control (channel, control) or, with no key, on none.
struct Step {
    // Write: a probe goes out and its answer clears what it may. Probe: a probe goes out;
    // Answer: the console answers the oldest outstanding one, and what it clears is written.
    enum Kind { Give, Write, Expire, ConsoleSays, End, Probe, Answer, Wait } kind;
    int value = 0;
    std::optional<ControlKey> key = ControlKey{1, ConsoleControl::Level};
};

struct ReplaceCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> written;
    std::vector<Outcome> outcomes;  // of each Give, in order
    int cacheAtTheEnd;              // the cached value of control {1, Level}
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class NewestValueWins : public testing::TestWithParam<ReplaceCase> {};

TEST_P(NewestValueWins, InTheQueueAndInTheCache) {
    const auto& p = GetParam();
    ManualClock clock;
    ConsoleSession session(clock, [] {});
    session.open();
    ASSERT_TRUE(session.answered(session.probeSent()));
    // What the console last said of each control.
    std::map<int, int> cache;
    const auto slot = [](const ControlKey& k) { return k.channel * 100 + static_cast<int>(k.control); };
    ASSERT_TRUE(session.listArrived([] {}));
    std::vector<ConsoleSession::Ticket> tickets;
    std::vector<std::string> written;
    for (const auto& step : p.steps) {
        const int at = step.key ? slot(*step.key) : -1;
        switch (step.kind) {
            case Step::Give:
                tickets.push_back(session.give(
                    {[v = step.value] { return std::to_string(v); },
                     [&cache, at, v = step.value]() -> std::function<void()> {
                         const int before = cache[at];
                         cache[at] = v;
                         return [&cache, at, v, before] {
                             if (cache[at] == v) cache[at] = before;
                         };
                     },
                     step.key}));
                break;
            case Step::Write: {
                EXPECT_TRUE(session.answered(session.probeSent()));
                for (auto& out : session.take()) {
                    written.push_back(out.text);
                    session.written(out, true);
                }
                break;
            }
            case Step::Expire:
                clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
                EXPECT_TRUE(session.take().empty());
                break;
            case Step::ConsoleSays:
                cache[at] = step.value;
                break;
            case Step::End:
                session.end();
                break;
            case Step::Probe:
                session.probeSent();
                break;
            case Step::Answer:
                EXPECT_TRUE(session.answeredOldest());
                for (auto& out : session.take()) {
                    written.push_back(out.text);
                    session.written(out, true);
                }
                break;
            case Step::Wait:
                clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs / 2));
                break;
        }
    }
    EXPECT_EQ(written, p.written);
    std::vector<Outcome> outcomes;
    for (const auto& t : tickets) outcomes.push_back(session.settled(t).value_or(Outcome::Offline));
    EXPECT_EQ(outcomes, p.outcomes);
    EXPECT_EQ(cache[slot({1, ConsoleControl::Level})], p.cacheAtTheEnd);
}

using S = Step;
const ControlKey kOtherFader{2, ConsoleControl::Level};
const ControlKey kSameFadersOn{1, ConsoleControl::On};

INSTANTIATE_TEST_SUITE_P(
    Cases, NewestValueWins,
    testing::Values(
        ReplaceCase{"a_newer_value_replaces_one_waiting",
                    {{S::Give, 1}, {S::Give, 2}, {S::Write}},
                    {"2"},
                    {Outcome::Superseded, Outcome::Sent},
                    2},
        ReplaceCase{"the_newest_of_many_goes_alone",
                    {{S::Give, 1}, {S::Give, 2}, {S::Give, 3}, {S::Give, 4}, {S::Write}},
                    {"4"},
                    {Outcome::Superseded, Outcome::Superseded, Outcome::Superseded, Outcome::Sent},
                    4},
        // The newer value takes the waiting one's place, not the back of the queue.
        ReplaceCase{"other_controls_keep_their_commands_in_order",
                    {{S::Give, 1}, {S::Give, 5, kOtherFader}, {S::Give, 6, kSameFadersOn}, {S::Give, 2}, {S::Write}},
                    {"2", "5", "6"},
                    {Outcome::Superseded, Outcome::Sent, Outcome::Sent, Outcome::Sent},
                    2},
        // A move faster than the round trip: the probe sent for the first value clears the
        // newest one, so a value goes out every round trip while the hand moves.
        ReplaceCase{"a_newer_value_keeps_the_probe_sent_for_the_one_it_replaces",
                    {{S::Give, 1}, {S::Probe}, {S::Give, 2}, {S::Give, 3}, {S::Answer}, {S::Give, 4}, {S::Probe},
                     {S::Give, 5}, {S::Answer}},
                    {"3", "5"},
                    {Outcome::Superseded, Outcome::Superseded, Outcome::Sent, Outcome::Superseded, Outcome::Sent},
                    5},
        // A proof the console gave before the oldest waiting value was given clears none.
        ReplaceCase{"an_answer_to_a_probe_before_the_oldest_value_clears_none",
                    {{S::Probe}, {S::Give, 1}, {S::Give, 2}, {S::Answer}, {S::Expire}},
                    {},
                    {Outcome::Superseded, Outcome::NoAnswer},
                    0},
        // A console that stops answering gets nothing: the chain of values lives no longer
        // than the window of its oldest, and the next value needs a probe of its own.
        ReplaceCase{"a_chain_of_values_ends_with_the_window_of_its_oldest",
                    {{S::Give, 1}, {S::Probe}, {S::Wait}, {S::Give, 2}, {S::Wait}, {S::Give, 3}, {S::Answer}, {S::Expire}},
                    {},
                    {Outcome::Superseded, Outcome::NoAnswer, Outcome::NoAnswer},
                    0},
        ReplaceCase{"commands_without_a_control_are_never_replaced",
                    {{S::Give, 1, std::nullopt}, {S::Give, 2, std::nullopt}, {S::Write}},
                    {"1", "2"},
                    {Outcome::Sent, Outcome::Sent},
                    0},
        ReplaceCase{"a_value_already_written_stays_sent",
                    {{S::Give, 1}, {S::Write}, {S::Give, 2}, {S::Write}},
                    {"1", "2"},
                    {Outcome::Sent, Outcome::Sent},
                    2},
        // The replaced value never reached the console: undoing the newest goes back past it.
        ReplaceCase{"a_dropped_newest_value_undoes_to_what_the_console_has",
                    {{S::ConsoleSays, 7}, {S::Give, 1}, {S::Give, 2}, {S::Expire}},
                    {},
                    {Outcome::Superseded, Outcome::NoAnswer},
                    7},
        ReplaceCase{"a_dropped_newest_value_undoes_to_the_last_one_written",
                    {{S::Give, 1}, {S::Write}, {S::Give, 2}, {S::Give, 3}, {S::Expire}},
                    {"1"},
                    {Outcome::Sent, Outcome::Superseded, Outcome::NoAnswer},
                    1},
        ReplaceCase{"what_the_console_said_meanwhile_is_kept",
                    {{S::Give, 1}, {S::Give, 2}, {S::ConsoleSays, 9}, {S::Expire}},
                    {},
                    {Outcome::Superseded, Outcome::NoAnswer},
                    9},
        ReplaceCase{"an_ended_session_undoes_the_newest_to_what_the_console_has",
                    {{S::ConsoleSays, 3}, {S::Give, 1}, {S::Give, 2}, {S::End}},
                    {},
                    {Outcome::Superseded, Outcome::Offline},
                    3}),
    [](const auto& info) { return std::string(info.param.name); });

// A caller that must not block follows its command: it is told once it settles, whoever
// settles it, and a command whose window ended settles when asked.
TEST_F(ConsoleSessionTest, ACallerThatMustNotBlockIsToldWhenItsCommandSettles) {
    goLive();
    int told = 0;
    const auto replaced = session.give({[] { return std::string("1"); }, nullptr, ControlKey{1, ConsoleControl::On}});
    const auto waiting = give("waiting");
    session.whenSettled(replaced, [&] { ++told; });
    session.whenSettled(waiting, [&] { ++told; });
    EXPECT_EQ(session.left(waiting), Clock::Micros(ConsoleSession::kCommandWindowUs));
    EXPECT_FALSE(session.settled(waiting));
    const auto newer = session.give({[] { return std::string("2"); }, nullptr, ControlKey{1, ConsoleControl::On}});
    EXPECT_EQ(told, 1);
    EXPECT_EQ(session.settled(replaced), Outcome::Superseded);
    clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
    EXPECT_EQ(session.left(waiting), Clock::Micros(0));
    EXPECT_EQ(session.settled(waiting), Outcome::NoAnswer);
    EXPECT_EQ(told, 2);
    EXPECT_EQ(session.settled(newer), Outcome::NoAnswer);
    session.whenSettled(newer, [&] { ++told; });
    EXPECT_EQ(told, 3) << "one settled before it was asked is told at once";
    EXPECT_FALSE(session.left(newer));
}

}  // namespace
