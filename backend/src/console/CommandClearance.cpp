/*
 * Probes wait in send order, with numbers rising from front to back, so an answer pops every probe
 * up to its own.
 */
#include "console/CommandClearance.h"

std::uint64_t CommandClearance::probeSent(Clock::Micros at) {
    probes.push_back({++lastNumber, at});
    return lastNumber;
}

bool CommandClearance::answered(std::uint64_t number) {
    // E.g. with 3..5 outstanding, answering 4 pops 3 and 4 and sets answeredThrough to 4, while 2
    // or 6 returns false.
    if (probes.empty() || number < probes.front().number || number > probes.back().number) return false;
    while (!probes.empty() && probes.front().number <= number) probes.pop_front();
    answeredThrough = number;
    return true;
}

bool CommandClearance::answeredOldest() {
    if (probes.empty()) return false;
    return answered(probes.front().number);
}

std::optional<Clock::Micros> CommandClearance::oldestUnanswered() const {
    if (probes.empty()) return std::nullopt;
    return probes.front().sentAt;
}
