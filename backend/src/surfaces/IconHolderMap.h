#pragma once

#include <Poco/Logger.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class IconControl;

// Which surface driver is attached to which port index, and the bookkeeping of
// the jobs that wire surfaces. Lock order: wiringMutex before mapMutex.
class IconHolderMap {
public:
    struct OpenFailure {
        int64_t atMs = 0;  // steady clock
        int portOut = -1;  // -1: an already registered driver failed to reopen
    };

    IconHolderMap();
    IconHolderMap(const IconHolderMap&) = delete;
    IconHolderMap& operator=(const IconHolderMap&) = delete;

    // A null driver removes the port.
    void set(int portIn, std::shared_ptr<IconControl> driver);
    std::shared_ptr<IconControl> get(int port);
    std::vector<int> activePorts();

    // Used by the surface wiring, under wiringMutex.
    std::mutex wiringMutex;
    std::set<int> wiringPorts;
    std::condition_variable wiringDone;
    std::map<int, OpenFailure> openFailures;
    // Milliseconds of a monotonic clock for the failure ages; replaceable in tests.
    std::function<int64_t()> steadyMs = defaultSteadyMs;
    static int64_t defaultSteadyMs();

private:
    std::mutex mapMutex;
    std::map<int, std::shared_ptr<IconControl>> byPort;
    Poco::Logger& logger;
};
