#pragma once

#include <cstdint>

namespace rtpmidi {

// Time and random numbers for the session.
struct Platform {
    // Milliseconds of the monotonic clock since the first call in the process.
    static uint64_t millis();
    // Session-clock milliseconds (RtpMIDI_Clock), used for timestamps.
    static uint64_t clockMs();
    // Uniform in [lo, hi - 1]; lo when hi is not above lo. Per-thread MT19937.
    static uint32_t random(uint32_t lo, uint32_t hi);
    static void randomSeed(uint32_t seed);
};

// The session clock: its own epoch, set on first use.
struct RtpMIDI_Clock {
    static uint64_t nowMs();
};

}  // namespace rtpmidi
