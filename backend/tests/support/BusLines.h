#pragma once

#include "core/MidiEventBus.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Reads the lines a bus publishes, from the moment of construction, with short bounds.
class BusLines {
public:
    explicit BusLines(const std::shared_ptr<MidiEventBus>& bus);
    ~BusLines();
    BusLines(const BusLines&) = delete;
    BusLines& operator=(const BusLines&) = delete;

    // The next line, or nothing when none came within the timeout.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Lines up to and including the first that holds `marker`; all read when it never came.
    std::vector<std::string> upTo(const std::string& marker,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // What is queued right now, without waiting.
    std::vector<std::string> drain();

private:
    std::shared_ptr<MidiEventBus> bus;
    std::shared_ptr<MidiEventBus::Sub> sub;
};

// Polls the condition every few milliseconds until it holds or the timeout passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5));
