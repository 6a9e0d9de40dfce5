#pragma once

#include <atomic>
#include <thread>

#include "console/EmberClock.h"

// Real monotonic time plus an offset a test can push forward; sleeping only moves the
// offset, so retry waits pass at once.
class ManualEmberClock : public EmberClock {
public:
    Micros now() const override { return EmberClock::now() + Micros(offset.load()); }
    void sleepFor(std::chrono::milliseconds d) override {
        offset += std::chrono::duration_cast<Micros>(d).count();
        sleeps += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void advance(std::chrono::milliseconds d) { offset += std::chrono::duration_cast<Micros>(d).count(); }
    int sleepCount() const { return sleeps.load(); }

private:
    std::atomic<long long> offset{0};
    std::atomic<int> sleeps{0};
};
