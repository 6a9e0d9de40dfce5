#pragma once

#include "core/Clock.h"

#include <cstdint>
#include <deque>
#include <optional>

// When a command may go to a console: only once the console answered a probe (a
// WebSocket ping, an S101 keep-alive) sent after the command was given. An answer to
// an earlier probe proves nothing about the link now: it may have been on its way
// when the link died, and bytes written into a dead link wait in the kernel to reach
// the console when the link comes back.
//
// Probes are numbered from 1 on each connection; a command is marked with the number of
// probes sent when it was given, and an answer clears the commands marked below it.
// Pure book-keeping; ConsoleSession holds it for both console clients.
class CommandClearance {
public:
    // Probes left unanswered beyond this are not added to: the console is failing its
    // proof of life, which ends the session soon.
    static constexpr std::size_t kMaxOutstanding = 64;

    // A probe goes out at `at`; its number, which an echoing answer names.
    std::uint64_t probeSent(Clock::Micros at);
    // The console answered probe `number`: it and every earlier one are settled. False
    // (nothing changes) for a number that names no outstanding probe of ours.
    bool answered(std::uint64_t number);
    // An answer that names no probe (answers come in the order asked): settles the oldest
    // outstanding one. False when none is outstanding.
    bool answeredOldest();

    // The mark of a command given now.
    std::uint64_t mark() const { return lastNumber; }
    // A command with this mark may go.
    bool clears(std::uint64_t mark) const { return answeredThrough > mark; }
    // A command with this mark waits for a probe not yet sent.
    bool needsProbe(std::uint64_t mark) const { return mark == lastNumber && probes.size() < kMaxOutstanding; }
    // When the oldest unanswered probe went out; nothing while all are answered.
    std::optional<Clock::Micros> oldestUnanswered() const;
    std::size_t outstanding() const { return probes.size(); }

private:
    struct Probe {
        std::uint64_t number;
        Clock::Micros sentAt;
    };
    std::deque<Probe> probes;
    std::uint64_t lastNumber = 0;
    std::uint64_t answeredThrough = 0;
};
