#include "core/Clock.h"

#include <thread>

namespace {

class SystemClock : public Clock {
public:
    Micros now() const override {
        return std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now().time_since_epoch());
    }

    std::int64_t wallMs() const override {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }

    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Micros deadline,
                   const std::function<bool()>& done) override {
        const std::chrono::steady_clock::time_point until(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline));
        return cv.wait_until(lock, until, done);
    }

    void sleepFor(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }
};

}  // namespace

Clock& Clock::system() {
    static SystemClock clock;
    return clock;
}

bool Wakeup::waitUntil(Clock& clock, Clock::Micros deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    clock.waitUntil(lock, cv, deadline, [this] { return stopping || pending; });
    pending = false;
    return !stopping;
}

void Wakeup::notify() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        pending = true;
    }
    cv.notify_all();
}

void Wakeup::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    cv.notify_all();
}

void Wakeup::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = false;
    pending = false;
}

bool Wakeup::stopped() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}
