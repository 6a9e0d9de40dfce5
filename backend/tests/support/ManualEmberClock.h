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

// Time that moves only when the test moves it, or by what the client sleeps: every
// duration the client measures is exactly what the test made it. It counts the client's
// readings, so a test can tell that a time stamp it depends on has been taken.
class SteppedEmberClock : public EmberClock {
public:
    static constexpr Micros kStart{1'000'000'000};

    Micros now() const override {
        reads += 1;
        return Micros(value.load());
    }
    Micros peek() const { return Micros(value.load()); }  // not counted
    int readCount() const { return reads.load(); }
    void sleepFor(std::chrono::milliseconds d) override {
        value += std::chrono::duration_cast<Micros>(d).count();
        sleeps += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void set(Micros at) { value = at.count(); }
    void advance(Micros d) { value += d.count(); }
    int sleepCount() const { return sleeps.load(); }

private:
    std::atomic<long long> value{kStart.count()};
    std::atomic<int> sleeps{0};
    mutable std::atomic<int> reads{0};
};
