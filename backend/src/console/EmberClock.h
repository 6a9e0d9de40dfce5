#pragma once

#include <chrono>

// Monotonic time and sleeping for the Ember+ client, replaceable in tests.
class EmberClock {
public:
    using Micros = std::chrono::microseconds;

    virtual ~EmberClock() = default;
    virtual Micros now() const;
    virtual void sleepFor(std::chrono::milliseconds d);

    static EmberClock& system();
};
