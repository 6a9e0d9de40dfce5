#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// A hand moving one control steadily, as a controller, a surface or a bridge client moves a
// fader, and what a console behind a slow link received of it. While the hand moves faster
// than the round trip, the console must still receive the newest value of each round trip.
class SteadyMove {
public:
    using Time = std::chrono::steady_clock::time_point;
    struct Value {
        Time at;
        double value;
    };

    // `roundTrip`: the link's; the move gives `perSecond` values for `length`.
    explicit SteadyMove(std::chrono::milliseconds roundTrip, int perSecond = 50,
                        std::chrono::milliseconds length = std::chrono::milliseconds(3000));

    // Moves: give(n) at the hand's pace from now (n = 0 .. count-1), each returning the value
    // it gave. `alsoAt(n)` runs right after step n (a test's fault in the middle of a move).
    void run(const std::function<double(int)>& give, const std::function<void(int)>& alsoAt = nullptr);

    int count() const { return steps; }
    const std::vector<Value>& given() const { return values; }
    Time lastGiven() const { return values.back().at; }
    // The longest a console may go without a value while the hand moves: two round trips
    // (at least 100 ms) and the few milliseconds a busy machine takes to wake the threads
    // between them, which the link's own delay does not include.
    std::chrono::milliseconds window() const;
    // How soon the last value must arrive: one round trip and half a second.
    std::chrono::milliseconds lastWithin() const { return roundTrip + std::chrono::milliseconds(500); }

    // What the console received of the control, in the order it came: every value is one
    // of the move's, in the move's order; one arrives in every window from the first round
    // trip to the end of the move; the last given arrives last, within lastWithin(). A text
    // naming each fault, empty when there is none.
    std::string faults(const std::vector<Value>& received) const;
    // The index in the move of the last value given before `t`; -1 before the first.
    int lastGivenBefore(Time t) const;

private:
    const std::chrono::milliseconds roundTrip;
    const int perSecond;
    const int steps;
    std::vector<Value> values;
};
