/*
 * Runs a begin step and then periodic passes on a thread of its own, through start and stop. The
 * flag running and wake are shared between the caller and the thread: stop clears the flag and
 * stops wake, so the wait ends early. guarded catches whatever a step throws and logs it with the
 * loop's name.
 */
#include "core/PassLoop.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <pthread.h>

PassLoop::PassLoop(std::string name_, Clock& clock_, std::chrono::milliseconds period_)
    : name(std::move(name_)), clock(clock_), period(period_) {}

PassLoop::~PassLoop() { stop(); }

void PassLoop::start(Poco::Logger& logger, std::function<void()> begin, std::function<void()> pass) {
    log = &logger;
    beginStep = std::move(begin);
    passStep = std::move(pass);
    wake.reset();
    running = true;
    try {
        // The thread captures this, so the PassLoop must outlive it; the destructor's stop joins
        // it.
        thread = std::thread([this] { run(); });
        // Tells it apart in a profile; the kernel keeps 15 characters.
        pthread_setname_np(thread.native_handle(), ("qv-" + name).substr(0, 15).c_str());
    } catch (...) {
        // When no thread could be made, running is put back to false so that a later stop finds
        // nothing to join.
        running = false;
        throw;
    }
}

void PassLoop::stop() {
    running = false;
    wake.stop();
    if (thread.joinable()) thread.join();
}

void PassLoop::guarded(const std::function<void()>& step, const std::string& what) {
    try {
        if (step) step();
    } catch (const Poco::Exception& e) {
        log->warning(name + " " + what + ": " + e.displayText());
    } catch (const std::exception& e) {
        log->warning(name + " " + what + ": " + e.what());
    } catch (...) {
        log->warning(name + " " + what + " (unknown)");
    }
}

void PassLoop::run() {
    guarded(beginStep, "start");
    while (running && wake.waitFor(clock, period)) {
        // A stop can arrive while waitFor is returning; checking again here keeps one more pass
        // from running after it.
        if (!running) break;
        guarded(passStep, "pass failed");
    }
}
