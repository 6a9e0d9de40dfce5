#include "console/CommandClearance.h"
#include "console/ConsoleSession.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <functional>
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
    void goLive() {
        session.open();
        ASSERT_TRUE(session.listArrived([] {}));
    }
    ConsoleSession::Ticket give(const std::string& text) {
        return session.give({[text] { return text; }, nullptr});
    }
    // Sends what a fresh probe's answer clears; the texts written.
    std::vector<std::string> clearAndWrite() {
        const auto probe = session.probeSent();
        EXPECT_TRUE(session.answered(probe));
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
    EXPECT_EQ(session.outcome(ticket), Outcome::Sent);
}

TEST_F(ConsoleSessionTest, EachDropSaysWhy) {
    EXPECT_EQ(session.outcome(give("offline")), Outcome::Offline);
    session.open();
    const auto opening = give("opening");
    clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
    EXPECT_EQ(session.outcome(opening), Outcome::Offline) << "no session went live within its window";
    ASSERT_TRUE(session.listArrived([] {}));
    const auto unanswered = give("unanswered");
    clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
    EXPECT_EQ(session.outcome(unanswered), Outcome::NoAnswer);
    const auto ended = give("ended");
    session.end();
    EXPECT_EQ(session.outcome(ended), Outcome::Offline);
    EXPECT_EQ(session.outcome(ConsoleSession::refused(Outcome::NoChannel)), Outcome::NoChannel);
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
    EXPECT_EQ(session.outcome(first), Outcome::NoAnswer) << "expired before anyone asked";
    EXPECT_EQ(session.outcome(moves.front()), Outcome::NoAnswer);
    const auto texts = clearAndWrite();
    ASSERT_EQ(texts.size(), ConsoleSession::kMaxWaiting);
    EXPECT_EQ(texts.front(), "move " + std::to_string(10'000 - ConsoleSession::kMaxWaiting));
    EXPECT_EQ(texts.back(), "move 9999");
    EXPECT_EQ(session.outcome(moves.back()), Outcome::Sent);
}

// A dropped command takes its value back out of the cache, the later undone first.
TEST_F(ConsoleSessionTest, ExpiredCommandsUndoTheirValuesInReverse) {
    goLive();
    int value = 0;
    const auto setTo = [&](int v) {
        return session.give({[] { return std::string("set"); }, [&value, v]() -> std::function<void()> {
                                 const int before = value;
                                 value = v;
                                 return [&value, v, before] {
                                     if (value == v) value = before;
                                 };
                             }});
    };
    setTo(1);
    setTo(2);
    EXPECT_EQ(value, 2);
    clock.advance(Clock::Micros(ConsoleSession::kCommandWindowUs));
    give("next");
    EXPECT_EQ(value, 0);
}

}  // namespace
