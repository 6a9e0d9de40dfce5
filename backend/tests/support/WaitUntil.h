#pragma once

#include <chrono>
#include <functional>

// How long a test waits for something that must happen. Generous on purpose: a
// loaded machine or the sanitizer build may take seconds for what usually takes
// milliseconds, and a wait that ends early costs nothing.
inline constexpr std::chrono::seconds kWaitDeadline{20};

// Polls the condition every few milliseconds until it holds (true) or the
// deadline passes (false).
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kWaitDeadline);
