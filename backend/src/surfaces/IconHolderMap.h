#pragma once

#include "core/Clock.h"

#include <Poco/Logger.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class IconControl;
class MidiRouter;

// The one owner of the surface driver attached to each port index. Every
// change is passed on to the router's surface table, so the two never differ.
// Holds the bookkeeping of the jobs that wire surfaces, which only the surface
// wiring reads and writes. Lock order: wiringMutex, setMutex, mapMutex.
class IconHolderMap {
public:
    // `router`: told of every change; null for a registry without routing.
    // `clock`: the age of failed opens and the wait for a wiring job in flight.
    explicit IconHolderMap(MidiRouter* router = nullptr, Clock& clock = Clock::system());
    IconHolderMap(const IconHolderMap&) = delete;
    IconHolderMap& operator=(const IconHolderMap&) = delete;

    // Attaches the driver to the port here and in the router; a null driver
    // removes the port from both.
    void set(int portIn, std::shared_ptr<IconControl> driver);
    std::shared_ptr<IconControl> get(int port);
    std::vector<int> activePorts();

    // A wiring job for the port is queued or running.
    bool wiringInFlight(int port);
    // The last attempt to open the port's output failed and no later one succeeded.
    bool openFailed(int port);

private:
    friend class SurfaceWiring;

    struct OpenFailure {
        int64_t atMs = 0;  // monotonic clock
        int portOut = -1;  // -1: an already registered driver failed to reopen
    };

    MidiRouter* router;
    Clock& clock;
    std::mutex wiringMutex;
    std::set<int> wiringPorts;
    std::condition_variable wiringDone;
    std::map<int, OpenFailure> openFailures;
    // Held across the registry and the router, so they change in the same order.
    std::mutex setMutex;
    std::mutex mapMutex;
    std::map<int, std::shared_ptr<IconControl>> byPort;
    Poco::Logger& logger;
};
