/*
 * Millisecond counters measured from their first call, plus a random generator for each thread.
 */
#include "rtp/Platform.h"

#include "core/Clock.h"

#include <chrono>
#include <random>

namespace rtpmidi {
namespace {

uint64_t sinceMs(Clock::Micros epoch) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::system().now() - epoch).count());
}

std::mt19937& generator() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

}  // namespace

uint64_t Platform::millis() {
    // The epoch is set on the first call, which returns 0. millis() and RtpMIDI_Clock::nowMs()
    // keep separate epochs.
    static const Clock::Micros epoch = Clock::system().now();
    return sinceMs(epoch);
}

uint64_t Platform::clockMs() { return RtpMIDI_Clock::nowMs(); }

// The range is half-open, [lo, hi): random(0, 10) gives 0 to 9, and hi <= lo returns lo.
uint32_t Platform::random(uint32_t lo, uint32_t hi) {
    if (hi <= lo) return lo;
    std::uniform_int_distribution<uint32_t> dist(lo, hi - 1);
    return dist(generator());
}

// The engine is thread_local, so this seeds only the calling thread's generator.
void Platform::randomSeed(uint32_t seed) { generator().seed(seed); }

uint64_t RtpMIDI_Clock::nowMs() {
    static const Clock::Micros epoch = Clock::system().now();
    return sinceMs(epoch);
}

}  // namespace rtpmidi
