#pragma once

#include "core/Clock.h"
#include "surfaces/SurfaceMapping.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class SettingsStore;
class MatrixStore;
class DhdManager;
class EmberManager;
class IconHolderMap;
class MidiEventBus;
class MidiUsb;
class RtpMidiServer;
class MidiRouter;
class MidiIoWorker;

// Maps the surfaces' strips onto console channels, both ways, on a 100 ms timer.
class BackendMapper : public SurfaceMapping {
public:
    BackendMapper(SettingsStore* settings, MatrixStore* matrix, DhdManager* dhd, EmberManager* ember,
                  std::shared_ptr<IconHolderMap> icons, MidiEventBus* bus, MidiUsb* usb,
                  std::vector<RtpMidiServer*> rtpServers, MidiRouter* router, MidiIoWorker* io,
                  Clock& clock = Clock::system());
    ~BackendMapper() override;
    BackendMapper(const BackendMapper&) = delete;
    BackendMapper& operator=(const BackendMapper&) = delete;

    void start();
    void stop();
    void refresh() override;
    void reinitSurface(int port) override;

private:
    void _timerLoop();
    void _tick();

    SettingsStore* settings;
    MatrixStore* matrix;
    DhdManager* dhd;
    EmberManager* ember;
    std::shared_ptr<IconHolderMap> icons;
    MidiEventBus* bus;
    MidiUsb* usb;
    std::vector<RtpMidiServer*> rtpServers;
    MidiRouter* router;
    MidiIoWorker* io;
    Clock& clock;

    std::mutex mutex;
    std::atomic<bool> stopFlag{true};
    // Ends the timer's wait between ticks at once on stop.
    Wakeup timerWake;
    std::thread timer;
};
