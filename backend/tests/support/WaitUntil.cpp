/*
 * Polls every 2 ms; a condition that already holds returns true at once, even with a zero
 * deadline.
 */
#include "support/WaitUntil.h"

#include <thread>

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
