#pragma once

#include "core/MidiIoWorker.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/DrainWorker.h"

#include <memory>

class MidiEventBus;

// The service's USB endpoint and router on the JACK server, wired the way
// start-up wires them: every USB input goes through MidiRouter::routeUsb.
class JackUsbRouter {
public:
    JackUsbRouter() = default;
    ~JackUsbRouter() { stop(); }
    JackUsbRouter(const JackUsbRouter&) = delete;
    JackUsbRouter& operator=(const JackUsbRouter&) = delete;

    // Opens every input present now, so make the devices a test starts with first.
    void start(MidiEventBus* bus = nullptr);
    // Stops the endpoint, then the router; harmless twice.
    void stop();

    std::shared_ptr<RtMidiPortLayer> ports;
    std::unique_ptr<MidiUsb> usb;
    std::unique_ptr<MidiRouter> router;

private:
    bool started = false;
};
