#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Clock;
class IconControl;
class MidiPortLayer;
class MidiRouter;
class MidiUsb;
class SurfaceMapping;

// What the watchdog shares with the jobs it posts to the I/O worker: each
// result is written by its job at the end and taken by a later watchdog pass.
struct SurfaceWatchState {
    std::mutex probeMutex;
    bool probeRunning = false;
    bool probeReady = false;
    int probeIn = -1;
    int probeOut = -1;

    std::atomic<bool> reconnectInFlight{false};

    std::mutex autoOpenMutex;
    bool autoOpenRunning = false;
    bool autoOpenReady = false;
    std::shared_ptr<IconControl> pendingIcon;
    int pendingIn = -1;
    int pendingOut = -1;
};

// Probes every output named like a network MIDI bridge and publishes the
// input that answered (-1/-1 when none did), waiting on `clock` for each answer.
void mcuProbeTask(MidiUsb& usb, MidiPortLayer& ports, MidiRouter& router, SurfaceWatchState& state, Clock& clock);

// Opens a new driver on output `out` and hands it back; registers nothing.
void iconAutoOpenTask(SurfaceWatchState& state, const std::shared_ptr<MidiPortLayer>& ports, int out, int in);

// Moves the primary driver to output `out` and has the surface resent.
void iconReconnectTask(SurfaceWatchState& state, const std::shared_ptr<IconControl>& driver, SurfaceMapping* mapper,
                       int out, int in);

// The completion callback for the wiring of a Mapper surface.
std::function<void(bool)> surfaceWiredCallback(SurfaceMapping* mapper, int port);
