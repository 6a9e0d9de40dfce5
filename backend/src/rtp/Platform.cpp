#include "rtp/Platform.h"

#include <chrono>
#include <random>

namespace rtpmidi {
namespace {

using Steady = std::chrono::steady_clock;

uint64_t sinceMs(Steady::time_point epoch) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - epoch).count());
}

std::mt19937& generator() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

}  // namespace

uint64_t Platform::millis() {
    static const Steady::time_point epoch = Steady::now();
    return sinceMs(epoch);
}

uint64_t Platform::clockMs() { return RtpMIDI_Clock::nowMs(); }

uint32_t Platform::random(uint32_t lo, uint32_t hi) {
    if (hi <= lo) return lo;
    std::uniform_int_distribution<uint32_t> dist(lo, hi - 1);
    return dist(generator());
}

void Platform::randomSeed(uint32_t seed) { generator().seed(seed); }

uint64_t RtpMIDI_Clock::nowMs() {
    static const Steady::time_point epoch = Steady::now();
    return sinceMs(epoch);
}

}  // namespace rtpmidi
