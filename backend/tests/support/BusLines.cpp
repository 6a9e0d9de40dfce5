/*
 * Subscribes when built and unsubscribes when destroyed, so only lines published in between are
 * seen.
 */
#include "support/BusLines.h"

BusLines::BusLines(const std::shared_ptr<MidiEventBus>& b) : bus(b), sub(b->subscribe()) {}

BusLines::~BusLines() { bus->unsubscribe(sub); }

// An empty line is skipped, and waiting goes on for what is left of the timeout.
std::optional<std::string> BusLines::next(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = sub->pop(static_cast<int>(left.count()));
        if (!line) return std::nullopt;
        if (!line->empty()) return line;
    }
}

std::vector<std::string> BusLines::upTo(const std::string& marker, std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    // Each line gets the full timeout anew, so the whole read can last longer than the timeout.
    while (auto line = next(timeout)) {
        lines.push_back(*line);
        if (line->find(marker) != std::string::npos) break;
    }
    return lines;
}

std::vector<std::string> BusLines::drain() {
    std::vector<std::string> lines;
    while (auto line = sub->pop(0)) {
        // An empty line ends the drain, and anything queued behind it stays queued.
        if (line->empty()) break;
        lines.push_back(*line);
    }
    return lines;
}
