#pragma once

#include "core/Clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace Poco {
class Logger;
}

// Runs a pass at a fixed period on a thread of its own until stopped. A pass
// that throws is logged and the next one runs on time: one failing pass never
// ends the loop. A stop ends the wait at once.
class PassLoop {
public:
    // `name` starts its log lines ("watchdog pass failed: ...").
    PassLoop(std::string name, Clock& clock, std::chrono::milliseconds period);
    ~PassLoop();
    PassLoop(const PassLoop&) = delete;
    PassLoop& operator=(const PassLoop&) = delete;

    // `begin` runs once on the thread, then `pass` after every period. The
    // thread is made here; when it cannot be, the exception goes to the caller.
    void start(Poco::Logger& log, std::function<void()> begin, std::function<void()> pass);
    // Ends the wait or lets the pass in progress finish, then joins; harmless twice.
    void stop();

private:
    void run();
    // Runs one step; its failure is logged with `what`.
    void guarded(const std::function<void()>& step, const std::string& what);

    const std::string name;
    Clock& clock;
    const std::chrono::milliseconds period;
    Poco::Logger* log = nullptr;
    std::function<void()> beginStep;
    std::function<void()> passStep;
    std::atomic<bool> running{false};
    Wakeup wake;
    std::thread thread;
};
