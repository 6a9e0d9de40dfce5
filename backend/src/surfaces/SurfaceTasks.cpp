/*
 * Runs the jobs the surface watchdog posts to the I/O worker, and builds the wiring callback. Each
 * job works without holding a lock. At its end it publishes its result into SurfaceWatchState
 * under the matching mutex, or through the atomic flag for the reconnect, and clears its running
 * flag so a later watchdog pass can take the result and post the next job. The probe sends an MCU
 * identity request on each bridge-named output in turn and asks the router which input answered.
 */
#include "surfaces/SurfaceTasks.h"

#include "core/Clock.h"
#include "core/SurfaceModel.h"
#include "midi/IconControl.h"
#include "midi/McuCodec.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MidiPortLayer.h"
#include "surfaces/SurfaceMapping.h"

#include <Poco/Logger.h>

#include <chrono>

namespace {

Poco::Logger& log() { return Poco::Logger::get("MidiService"); }

// How long each probed output stays open waiting for an answer before the router is asked which
// input replied.
constexpr std::chrono::milliseconds kProbeAnswerWait{300};

// Sends the probe on output `index` if the fresh enumeration still lists it;
// the returned port stays open while the answer is awaited.
std::unique_ptr<MidiOutputPort> sendProbe(MidiPortLayer& ports, unsigned index) {
    // The index comes from MidiUsb's enumeration. Re-listing here covers the case where the port
    // layer's list has shrunk since then, and in that case nothing is opened.
    const std::vector<std::string> listed = ports.outputNames();
    if (index >= listed.size()) return nullptr;
    MidiPortLayer::Opened<MidiOutputPort> opened = ports.openOutput(index, "QuorMidi-Probe");
    if (!opened.port) {
        log().warning("MCU probe open failed: " + opened.error);
        return nullptr;
    }
    try {
        const std::string error = opened.port->send(mcu::identityProbe());
        if (!error.empty()) log().warning("MCU probe send failed: " + error);
    } catch (const std::exception& e) {
        log().warning(std::string("MCU probe send failed: ") + e.what());
    }
    // The port is returned even when the send failed, so the caller still closes it after the
    // wait.
    return std::move(opened.port);
}

// Close errors are swallowed so the probe loop can move on to the next output. A null port is
// accepted, as after a failed open.
void closeQuietly(std::unique_ptr<MidiOutputPort>& port) {
    if (!port) return;
    try {
        port->close();
    } catch (...) {
    }
    port.reset();
}

}  // namespace

void mcuProbeTask(MidiUsb& usb, MidiPortLayer& ports, MidiRouter& router, SurfaceWatchState& state, Clock& clock) {
    int answerIn = -1;
    int answerOut = -1;
    try {
        const unsigned outputs = usb.outputPortCount();
        // The loop stops at the first output whose probe got an answer.
        for (unsigned index = 0; index < outputs && answerOut < 0; ++index) {
            const std::string name = usb.outputPortName(index);
            if (!isBridgeOutputName(name)) continue;
            log().information("MCU probe OUT " + std::to_string(index) + ": " + name);
            // The router notes which input answers from here until scanResult ends the scan.
            router.startScan();
            std::unique_ptr<MidiOutputPort> port;
            try {
                port = sendProbe(ports, index);
            } catch (...) {
                router.scanResult();  // a failed open must not leave the router scanning
                throw;
            }
            // The wait happens even when no port was opened, and the scan is still ended by
            // scanResult below.
            clock.sleepFor(kProbeAnswerWait);
            closeQuietly(port);
            const int in = router.scanResult();
            if (in >= 0) {
                log().information("iCON found via MCU probe: out=" + std::to_string(index) +
                                  " in=" + std::to_string(in) + " (" + name + ")");
                answerIn = in;
                answerOut = static_cast<int>(index);
            }
        }
    } catch (const std::exception& e) {
        log().warning(std::string("MCU probe error: ") + e.what());
    }
    // Published in every case, including -1/-1 after an error. Clearing probeRunning lets _search
    // post another probe.
    std::lock_guard<std::mutex> lock(state.probeMutex);
    state.probeIn = answerIn;
    state.probeOut = answerOut;
    state.probeRunning = false;
    state.probeReady = true;
}

void iconAutoOpenTask(SurfaceWatchState& state, const std::shared_ptr<MidiPortLayer>& ports, int out, int in) {
    auto driver = std::make_shared<IconControl>(out, ports);
    bool opened = false;
    try {
        opened = driver->openOutput();
        if (opened) {
            driver->initDevice();
            driver->resetToIdle();
        }
    } catch (const std::exception& e) {
        log().warning(std::string("iCON auto-open failed: ") + e.what());
        opened = false;
    }
    // A driver left over from an earlier result that no pass took is moved out here. It is only
    // released when this function returns, after the lock is gone.
    std::shared_ptr<IconControl> previous;
    {
        std::lock_guard<std::mutex> lock(state.autoOpenMutex);
        previous = std::move(state.pendingIcon);
        // A failed open hands back null together with the ports, so the pass can still tell which
        // output was tried.
        state.pendingIcon = opened ? driver : nullptr;
        state.pendingIn = in;
        state.pendingOut = out;
        state.autoOpenRunning = false;
        state.autoOpenReady = true;
    }
}

void iconReconnectTask(SurfaceWatchState& state, const std::shared_ptr<IconControl>& driver, SurfaceMapping* mapper,
                       int out, int in) {
    try {
        if (driver->reconnectTo(out)) {
            driver->resetToIdle();
            if (mapper) mapper->reinitSurface(in);
            log().information("iCON reconnected: out=" + std::to_string(out) + " in=" + std::to_string(in));
        }
    } catch (const std::exception& e) {
        log().warning(std::string("iCON reconnect failed: ") + e.what());
    }
    // Cleared whatever happened, with release order, so the watchdog's exchange(true) sees this
    // job's effects before it posts the next reconnect.
    state.reconnectInFlight.store(false, std::memory_order_release);
}

std::function<void(bool)> surfaceWiredCallback(SurfaceMapping* mapper, int port) {
    // Port numbers above 255 are treated as RTP virtual ports and the rest as USB inputs. This
    // only changes the log line.
    const bool rtp = port > 255;
    return [mapper, port, rtp](bool reopened) {
        if (reopened) {
            if (mapper) mapper->reinitSurface(port);
            log().information("Surface port " + std::to_string(port) + " reopened after send failure");
        } else if (rtp) {
            log().information("Surface (RTP) wired: port " + std::to_string(port));
        } else {
            log().information("Surface (USB) wired: in=" + std::to_string(port));
        }
    };
}
