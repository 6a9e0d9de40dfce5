/*
 * Drives a move of a fixed number of steps at perSecond and judges what a console received against
 * it. run calls give for each step on a fixed schedule and stores when each value was given;
 * faults then compares the received (time, value) pairs with these for order, gaps longer than
 * window, and the last value and its lateness, and returns an empty string when none is found.
 * steps is length × perSecond / 1000, so 2 s at 60 per second is 120 steps.
 */
#include "support/SteadyMove.h"

#include <algorithm>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

long ms(std::chrono::steady_clock::duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

SteadyMove::SteadyMove(std::chrono::milliseconds roundTrip_, int perSecond_, std::chrono::milliseconds length)
    : roundTrip(roundTrip_), perSecond(perSecond_), steps(static_cast<int>(length.count() * perSecond_ / 1000)) {}

void SteadyMove::run(const std::function<double(int)>& give, const std::function<void(int)>& alsoAt) {
    values.clear();
    const auto began = std::chrono::steady_clock::now();
    // Whole microseconds per step: 60 per second gives 16666 µs.
    const auto every = std::chrono::microseconds(1'000'000 / perSecond);
    for (int n = 0; n < steps; ++n) {
        // Kept to the hand's pace from the start, so a step given late shows as late.
        std::this_thread::sleep_until(began + n * every);
        const auto at = std::chrono::steady_clock::now();
        values.push_back({at, give(n)});
        if (alsoAt) alsoAt(n);
    }
}

std::chrono::milliseconds SteadyMove::window() const {
    constexpr std::chrono::milliseconds kWakeUps{10};
    // roundTrip 30 ms gives max(60, 100) + 10 = 110 ms; 80 ms gives 160 + 10 = 170 ms.
    return std::max(2 * roundTrip, std::chrono::milliseconds(100)) + kWakeUps;
}

int SteadyMove::lastGivenBefore(Time t) const {
    int last = -1;
    // Values are in time order, so the scan stops at the first given at or after t; -1 when none
    // was before t.
    for (int n = 0; n < static_cast<int>(values.size()) && values[n].at < t; ++n) last = n;
    return last;
}

std::string SteadyMove::faults(const std::vector<Value>& received) const {
    std::ostringstream out;
    if (values.empty()) return "no move was made";
    if (received.empty()) return "nothing reached the console";
    // In the move's order: each value is a later step than the one before it.
    int previous = -1;
    for (const auto& r : received) {
        // Matched to the first step holding an equal value, so a value given at several steps
        // always counts as its earliest.
        const auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return v.value == r.value; });
        if (it == values.end()) {
            out << "value " << r.value << " was never given; ";
            continue;
        }
        const int step = static_cast<int>(it - values.begin());
        // previous keeps the largest step seen, so after 5, values at steps 3 and 4 each give one
        // line against 5.
        if (step <= previous) out << "step " << step << " came after step " << previous << "; ";
        previous = std::max(previous, step);
    }
    // A value in every window from the first round trip to the end of the move.
    const Time from = values.front().at + roundTrip;
    const Time to = lastGiven();
    Time last = from;
    for (const auto& r : received) {
        // Only arrivals after the first round trip and up to the last value given are judged; the
        // break takes received as ordered by arrival time.
        if (r.at <= from) continue;
        if (r.at > to) break;
        if (r.at - last > window())
            out << "nothing reached the console for " << ms(r.at - last) << " ms from " << ms(last - values.front().at)
                << " ms into the move; ";
        last = r.at;
    }
    // The gap from the last judged arrival, or from the start of the window when none, to the last
    // value given.
    if (to - last > window())
        out << "nothing reached the console in the last " << ms(to - last) << " ms of the move; ";
    const auto& end = received.back();
    if (end.value != values.back().value) out << "the last value received is not the last given; ";
    else if (end.at - lastGiven() > lastWithin())
        out << "the last value came " << ms(end.at - lastGiven()) << " ms after it was given; ";
    return out.str();
}
