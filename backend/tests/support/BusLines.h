#pragma once

#include "core/MidiEventBus.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Reads the lines a bus publishes, from the moment of construction.
class BusLines {
public:
    explicit BusLines(const std::shared_ptr<MidiEventBus>& bus);
    ~BusLines();
    BusLines(const BusLines&) = delete;
    BusLines& operator=(const BusLines&) = delete;

    // The next line, or nothing when none came within the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout = kWaitDeadline);
    // Lines up to and including the first that holds `marker`; all read when it never came.
    std::vector<std::string> upTo(const std::string& marker,
                                  std::chrono::milliseconds timeout = kWaitDeadline);
    // What is queued right now, without waiting.
    std::vector<std::string> drain();

private:
    std::shared_ptr<MidiEventBus> bus;
    std::shared_ptr<MidiEventBus::Sub> sub;
};
