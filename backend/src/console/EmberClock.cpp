/*
 * The default clock reads microseconds from the monotonic steady clock and sleeps the calling
 * thread.
 */
#include "console/EmberClock.h"

#include <thread>

EmberClock::Micros EmberClock::now() const {
    return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
}

void EmberClock::sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

EmberClock& EmberClock::system() {
    static EmberClock clock;
    return clock;
}
