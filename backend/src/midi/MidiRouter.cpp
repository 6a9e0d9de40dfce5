/*
 * Routes MIDI between USB ports and RTP virtual ports: each route pairs two port numbers, what
 * arrives on one end is sent to the other, and a port with echo on also gets its own messages
 * back. A port with a surface driver hands its input to the driver's feedMidi, and what is sent to
 * it goes through the driver's sendVec instead of a raw output. USB outputs are opened ahead for
 * each input index and tied to the input name seen at opening, so a different device turning up on
 * that index leads to a reopen or a close. For routes with no surface on either end,
 * _publishCopies hands the open outputs to the USB endpoint to copy in its own cycle. Named routes
 * and named echoes keep device or peer names and are resolved to port numbers again on each
 * resync.
 */
#include "midi/MidiRouter.h"

#include "core/Clock.h"
#include "core/Endpoint.h"
#include "core/EventLine.h"
#include "core/MidiEventBus.h"
#include "core/MidiIoWorker.h"
#include "core/UsbPortNames.h"
#include "midi/McuCodec.h"
#include "midi/MidiUsb.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <sstream>

namespace {

// Closing may wait for a JACK cycle to send what the port still holds: never with a lock of the router held.
void closeQuietly(std::unique_ptr<MidiOutputPort> port) {
    if (!port) return;
    // Any exception from close is swallowed, so one failing port cannot stop the cleanup that
    // follows it.
    try {
        port->close();
    } catch (...) {
    }
}

void closeQuietly(std::vector<std::unique_ptr<MidiOutputPort>> ports) {
    for (auto& port : ports) closeQuietly(std::move(port));
}

// Negative means no port; numbers from kFirstVirtualPort upward are RTP virtual ports.
bool isUsbPort(int port) { return port >= 0 && port < MidiRouter::kFirstVirtualPort; }

}  // namespace

MidiRouter::MidiRouter(std::shared_ptr<MidiPortLayer> portLayer)
    : ports(std::move(portLayer)), logger(Poco::Logger::get("MidiRouter")) {}

// Clearing the presence record first makes an inputs-opened callback still held by the USB
// endpoint return at once instead of reaching a destroyed router; its mutex keeps a running
// callback from overlapping the teardown.
MidiRouter::~MidiRouter() {
    {
        std::lock_guard<std::mutex> lock(presence->mutex);
        presence->router = nullptr;
    }
    _closeAllOutputs();
}

// A null endpoint is only stored; the presence record keeps whatever router it held.
void MidiRouter::setUsb(MidiUsb* endpoint) {
    usb = endpoint;
    if (!usb) return;
    {
        std::lock_guard<std::mutex> lock(presence->mutex);
        presence->router = this;
    }
    // Inputs opened afresh may have new indices: the named routes follow them and the
    // copies come back at once, not a watchdog pass later.
    usb->setInputsOpened([held = presence] {
        std::lock_guard<std::mutex> lock(held->mutex);
        if (!held->router) return;
        held->router->_resyncNamedRoutes(nullptr);
        held->router->_publishCopies();
    });
}

void MidiRouter::start() { logger.information("MidiRouter started"); }

// Copies are dropped first, then the outputs are moved out under outputMutex and closed after the
// lock is released, so sends on other threads are not held up while a close waits for its cycle.
void MidiRouter::_closeAllOutputs() {
    {
        // An output closed is copied to no more; the endpoint may be gone by now.
        std::lock_guard<std::mutex> publish(copyMutex);
        copying.clear();
    }
    std::vector<std::unique_ptr<MidiOutputPort>> closing;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        for (auto& [p, out] : preOpened) closing.push_back(std::move(out.port));
        preOpened.clear();
    }
    closeQuietly(std::move(closing));
}

void MidiRouter::stop() {
    _closeAllOutputs();
    logger.information("MidiRouter stopped");
}

void MidiRouter::setSendTargets(std::vector<MidiSendTarget*> targets) {
    std::lock_guard<std::mutex> lock(mutex);
    sendTargets = std::move(targets);
}

// Caller holds mutex. Routes are only added through _replaceRouteLocked, so a port is in at most
// one route and the first match is its only partner; a route of a port to itself returns the same
// port.
int MidiRouter::_partnerLocked(int port) const {
    for (const auto& [a, b] : routes) {
        if (a == port) return b;
        if (b == port) return a;
    }
    return -1;
}

std::shared_ptr<MidiSurface> MidiRouter::_surfaceLocked(int port) const {
    auto it = surfaces.find(port);
    return it == surfaces.end() ? nullptr : it->second;
}

// A null driver with a port number removes that port's surface, and a null driver with a negative
// port removes all of them. Copies are published again because a surface on either end takes a
// route out of in-cycle copying; a newly placed driver then sends its fader positions to the port
// routed to it.
void MidiRouter::setIconControl(std::shared_ptr<MidiSurface> driver, int port) {
    std::ostringstream address;
    address << static_cast<const void*>(driver.get());
    logger.information("MidiRouter::setIconControl portIndex=" + std::to_string(port) + " icon=" + address.str());
    int partner = -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (driver) {
            surfaces[port] = driver;
            partner = _partnerLocked(port);
        } else if (port >= 0) {
            surfaces.erase(port);
        } else {
            surfaces.clear();
        }
    }
    logger.information(std::string("MidiRouter: surface ") + (driver ? "assigned to" : "cleared from") + " port " +
                       std::to_string(port));
    _publishCopies();
    if (driver && partner >= 0) _syncSurfaceToController(partner, driver);
}

// Every route touching either end goes first: with routes 1-2 and 3-4, setting 2-3 leaves only
// 2-3.
void MidiRouter::_replaceRouteLocked(int a, int b) {
    std::erase_if(routes, [&](const auto& r) { return r.first == a || r.second == a || r.first == b || r.second == b; });
    routes.emplace_back(a, b);
}

// A negative end clears the route of the other end. After the route is set, both USB outputs are
// opened, a no-op for virtual ports, and each end's surface sends its fader positions across, so
// motor faders on the far side start matching.
void MidiRouter::setRoute(int a, int b) {
    if (a < 0 || b < 0) {
        clearRoute(a < 0 ? b : a);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        _replaceRouteLocked(a, b);
    }
    logger.information("Route: port " + std::to_string(a) + " <-> " + std::to_string(b));
    _publishCopies();
    preOpenUsbOutput(a);
    preOpenUsbOutput(b);
    std::shared_ptr<MidiSurface> surfaceA, surfaceB;
    {
        std::lock_guard<std::mutex> lock(mutex);
        surfaceA = _surfaceLocked(a);
        surfaceB = _surfaceLocked(b);
    }
    if (surfaceB) _syncSurfaceToController(a, surfaceB);
    if (surfaceA) _syncSurfaceToController(b, surfaceA);
}

// Route and surfaces are taken in one lock; opening and fader sync go to the worker because
// opening can be slow. The task holds the surfaces as shared pointers but the router only as this,
// so the router must outlive the worker's pending tasks.
void MidiRouter::_setRouteAsync(int a, int b, MidiIoWorker& worker) {
    if (a < 0 || b < 0) {
        clearRoute(a < 0 ? b : a);
        return;
    }
    std::shared_ptr<MidiSurface> surfaceA, surfaceB;
    {
        std::lock_guard<std::mutex> lock(mutex);
        _replaceRouteLocked(a, b);
        surfaceA = _surfaceLocked(a);
        surfaceB = _surfaceLocked(b);
    }
    logger.information("Route: port " + std::to_string(a) + " <-> " + std::to_string(b));
    _publishCopies();
    worker.post([this, a, b, surfaceA, surfaceB] {
        preOpenUsbOutput(a);
        preOpenUsbOutput(b);
        if (surfaceB) _syncSurfaceToController(a, surfaceB);
        if (surfaceA) _syncSurfaceToController(b, surfaceA);
    });
}

// The USB outputs stay open; only the in-cycle copies are published again without the route.
void MidiRouter::clearRoute(int port) {
    if (port < 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(routes, [&](const auto& r) { return r.first == port || r.second == port; });
    }
    _publishCopies();
    logger.information("Route cleared for port " + std::to_string(port));
}

std::vector<std::pair<int, int>> MidiRouter::getRoutes() {
    std::lock_guard<std::mutex> lock(mutex);
    return routes;
}

// Returns whether a raw output must be opened now; switching off never opens or closes anything.
bool MidiRouter::_switchEcho(int port, bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    if (on) echoPorts.insert(port);
    else echoPorts.erase(port);
    // A port with a surface driver echoes through the driver's own output.
    return on && port <= 255 && !_surfaceLocked(port);
}

void MidiRouter::setMotorFaderEcho(int port, bool on) {
    if (port >= 0 && _switchEcho(port, on)) preOpenUsbOutput(port);
}

void MidiRouter::_setMotorFaderEchoAsync(int port, bool on, MidiIoWorker& worker) {
    if (port >= 0 && _switchEcho(port, on)) worker.post([this, port] { preOpenUsbOutput(port); });
}

bool MidiRouter::motorFaderEchoEnabled(int port) {
    std::lock_guard<std::mutex> lock(mutex);
    return echoPorts.count(port) > 0;
}

// While a scan runs, the first port whose message answers the probe is kept: the compare-exchange
// succeeds only while the result is still -1. The answer is then delivered like any other message.
void MidiRouter::routeUsb(int port, const std::vector<unsigned char>& message) {
    if (message.empty()) return;
    if (scanning.load(std::memory_order_acquire) && mcu::isProbeAnswer(message)) {
        int expected = -1;
        scanResultPort.compare_exchange_strong(expected, port);
    }
    _deliver(port, message);
}

void MidiRouter::routeFromVirt(int port, const std::vector<unsigned char>& message) {
    if (message.empty()) return;
    _deliver(port, message);
}

// The surface and partner are read under mutex and the calls are made with no router lock held. A
// partner without a surface whose output the USB endpoint already copies in its cycle is skipped,
// so the message is not sent twice. Echo is read after delivery in a second lock.
void MidiRouter::_deliver(int port, const std::vector<unsigned char>& message) {
    std::shared_ptr<MidiSurface> surface;
    int partner = -1;
    bool partnerSurface = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        surface = _surfaceLocked(port);
        partner = _partnerLocked(port);
        partnerSurface = partner >= 0 && _surfaceLocked(partner);
    }
    if (surface) surface->feedMidi(message);
    if (partner >= 0 && (partnerSurface || !_copiedInCycle(partner))) forwardToPort(partner, message);
    bool echo = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        echo = echoPorts.count(port) > 0;
    }
    if (echo) forwardToPort(port, message);
}

// A USB port with no pre-opened output drops the message without a log. A drop-only error is
// counted and the output kept; any other error is tried once more, and a second failure takes the
// output out, marks the port for retry and closes it after outputMutex is released. A virtual port
// goes to the first target that owns it.
void MidiRouter::forwardToPort(int port, const std::vector<unsigned char>& message) {
    if (message.empty() || port < 0) return;
    std::shared_ptr<MidiSurface> surface;
    {
        std::lock_guard<std::mutex> lock(mutex);
        surface = _surfaceLocked(port);
    }
    if (surface) {
        surface->sendVec(message);
        return;
    }
    if (port < kFirstVirtualPort) {
        std::unique_ptr<MidiOutputPort> failed;
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            auto it = preOpened.find(port);
            if (it == preOpened.end()) return;
            const std::string prefix = "send to USB OUT " + std::to_string(port);
            std::string failure;
            try {
                std::string error = it->second.port->send(message);
                // A message with no room is dropped; the route stays open for the next one.
                if (MidiOutputPort::dropOnly(error)) {
                    _countDropLocked(port, error);
                    return;
                }
                if (!error.empty()) error = it->second.port->send(message);
                if (!error.empty()) failure = prefix + " failed: " + error;
            } catch (const std::exception& e) {
                failure = prefix + " exception: " + e.what();
            }
            if (!failure.empty()) failed = _failOutputLocked(port, failure);
        }
        closeQuietly(std::move(failed));
        return;
    }
    std::vector<MidiSendTarget*> targets;
    {
        std::lock_guard<std::mutex> lock(mutex);
        targets = sendTargets;
    }
    for (auto* target : targets) {
        if (!target || !target->ownsPort(port)) continue;
        try {
            target->sendMidi(port, message);
        } catch (const std::exception& e) {
            logger.warning("route: RTP send to port " + std::to_string(port) + " failed: " + e.what());
        } catch (...) {
            logger.warning("route: RTP send to port " + std::to_string(port) + " failed");
        }
        return;
    }
}

// Virtual ports are never copied in a cycle.
bool MidiRouter::_copiedInCycle(int port) {
    if (!isUsbPort(port)) return false;
    std::lock_guard<std::mutex> lock(outputMutex);
    auto it = preOpened.find(port);
    return it != preOpened.end() && it->second.port->copiedInCycle();
}

// copyMutex is held throughout, so publishers run one at a time and copying matches what the
// endpoint was last told. partners lists each USB route both ways. Copies that changed are stopped
// outside outputMutex; the wanted set is then worked out again under that lock, since an output
// may have closed in between, and only outputs the endpoint accepts are recorded.
void MidiRouter::_publishCopies() {
    if (!usb) return;
    std::lock_guard<std::mutex> publish(copyMutex);
    // Only a route that sends every message on as it came: no surface on either end.
    std::map<int, int> partners;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [a, b] : routes) {
            if (a == b || !isUsbPort(a) || !isUsbPort(b) || _surfaceLocked(a) || _surfaceLocked(b)) continue;
            partners[a] = b;
            partners[b] = a;
        }
    }
    // Input names are listed only when some route can be copied, since listing costs.
    const auto inputs = partners.empty() ? std::vector<std::string>{} : _inputNames();
    const auto wanted = [&] {
        std::map<int, MidiOutputPort*> outputs;
        for (const auto& [in, to] : partners) {
            auto it = preOpened.find(to);
            // An output opened for the device that was at that index then, not for the one there now, is not used.
            const std::string now = to < static_cast<int>(inputs.size()) ? inputs[to] : std::string();
            if (it != preOpened.end() && it->second.inName == now) outputs[in] = it->second.port.get();
        }
        return outputs;
    };
    std::map<int, MidiOutputPort*> outputs;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        outputs = wanted();
    }
    // Stopping waits for a cycle: not with the outputs locked, which the delivery thread sends through.
    for (const auto& [in, out] : copying)
        if (!outputs.count(in) || outputs[in] != out) usb->copyInCycle(in, nullptr);
    copying.clear();
    std::lock_guard<std::mutex> lock(outputMutex);
    // Only outputs still open now are handed out.
    for (const auto& [in, out] : wanted())
        if (usb->copyInCycle(in, out)) copying[in] = out;
}

// Returns the output taken out so the caller can close it after releasing outputMutex; the error
// stays until a later successful open clears it.
std::unique_ptr<MidiOutputPort> MidiRouter::_failOutputLocked(int port, const std::string& text) {
    logger.warning("route: " + text);
    outputErrors[port] = text;
    failedOutputs.insert(port);
    return _takeOutputLocked(port);
}

std::unique_ptr<MidiOutputPort> MidiRouter::_takeOutputLocked(int port) {
    auto it = preOpened.find(port);
    if (it == preOpened.end()) return nullptr;
    auto taken = std::move(it->second.port);
    preOpened.erase(it);
    return taken;
}

// Entries of outputDrops are not removed when the output closes, so droppedMessages keeps counting
// them.
void MidiRouter::_countDropLocked(int port, const std::string& why) {
    outputDrops[port].count(logger, "route: USB OUT " + std::to_string(port), why, Clock::system().now());
}

// Sums the surface driver's own drops, drops counted on routed sends, and drops inside the
// in-cycle copy of an open output.
std::uint64_t MidiRouter::droppedMessages(int port) {
    std::shared_ptr<MidiSurface> surface;
    {
        std::lock_guard<std::mutex> lock(mutex);
        surface = _surfaceLocked(port);
    }
    const std::uint64_t driven = surface ? surface->droppedMessages() : 0;
    std::lock_guard<std::mutex> lock(outputMutex);
    auto it = outputDrops.find(port);
    auto open = preOpened.find(port);
    const std::uint64_t routed = it == outputDrops.end() ? 0 : it->second.total();
    return driven + routed + (open == preOpened.end() ? 0 : open->second.port->droppedInCycle());
}

// Sends one pitch-bend message per fader: a fader at 8192 on channel 0 goes out as E0 00 40, and
// each also goes to the bus with the wall-clock time.
void MidiRouter::_syncSurfaceToController(int port, const std::shared_ptr<MidiSurface>& driver) {
    if (!driver) return;
    const auto positions = driver->faderPositions();
    MidiEventBus* shown = bus.load();
    for (int n = 0; n < MidiSurface::kFaders; ++n) {
        const auto message = mcu::fader(n, positions[n]);
        forwardToPort(port, message);
        // Nobody played them: the monitor shows them as the service's own.
        if (shown) shown->broadcast(midiOutEventLine(Clock::system().wallMs(), port, message));
    }
    logger.information("MidiRouter: synced surface state to controller port " + std::to_string(port));
}

// The result is reset before scanning is switched on with release order, so routeUsb, which reads
// scanning with acquire, finds -1 to replace.
void MidiRouter::startScan() {
    scanResultPort.store(-1, std::memory_order_relaxed);
    scanning.store(true, std::memory_order_release);
}

// Stops the scan and returns the first port that answered, or -1.
int MidiRouter::scanResult() {
    scanning.store(false);
    return scanResultPort.load();
}

std::vector<std::string> MidiRouter::_inputNames() { return usb ? usb->inputNames() : std::vector<std::string>{}; }

void MidiRouter::preOpenUsbOutput(int port) {
    if (!isUsbPort(port)) return;
    _preOpenUsbOutput(port);
    _publishCopies();
}

// openMutex keeps openings one at a time, while outputMutex is held only briefly so sends go on
// during the slow listing and opening. An output still open for the same input name is kept; one
// whose input is now another device is closed and its binding forgotten. Without an endpoint an
// open output is kept as it is and the output index equals the input index.
void MidiRouter::_preOpenUsbOutput(int port) {
    std::lock_guard<std::mutex> openLock(openMutex);
    const auto inputs = _inputNames();
    const std::string inName = port < static_cast<int>(inputs.size()) ? inputs[port] : std::string();
    OutBinding binding;
    std::unique_ptr<MidiOutputPort> replaced;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        if (auto it = preOpened.find(port); it != preOpened.end()) {
            // Still the device it was opened for: nothing to do.
            if (!usb || it->second.inName == inName) return;
            logger.information("route: USB IN " + std::to_string(port) + " is now another device; reopening its output");
            replaced = _takeOutputLocked(port);
            portOut.erase(port);
        }
        if (auto it = portOut.find(port); it != portOut.end()) {
            binding = it->second;
        } else if (usb) {
            binding.index = resolveUsbPortOut(inputs, usb->outputNames(), port);
            portOut[port] = binding;
        } else {
            binding.index = port;
        }
    }
    closeQuietly(std::move(replaced));
    // o can still change below when the bound output has moved.
    int o = binding.index;
    int count = 0;
    std::unique_ptr<MidiOutputPort> failed;
    try {
        const auto outputs = ports->outputNames();
        count = static_cast<int>(outputs.size());
        // The device the output was bound to moved or vanished: find this input's output afresh.
        if (usb && !binding.name.empty() && (o < 0 || o >= count || outputs[o] != binding.name)) {
            o = resolveUsbPortOut(inputs, outputs, port);
            logger.information("route: USB OUT of portIn=" + std::to_string(port) + " moved; re-resolved to OUT[" +
                               std::to_string(o) + "]");
            std::lock_guard<std::mutex> lock(outputMutex);
            // Stored with no name; a successful open below records it.
            portOut[port] = {o, {}};
        }
        std::string listing = "[preOpenUsbOutput] portIn=" + std::to_string(port) + " portOut=" + std::to_string(o) +
                              " USB OUT count=" + std::to_string(count);
        for (int i = 0; i < count; ++i) listing += "\n  OUT[" + std::to_string(i) + "] = \"" + outputs[i] + "\"";
        logger.information(listing);
        // A failed resolve gives a negative index and ends here, marked for retry.
        if (o < 0 || o >= count) {
            {
                std::lock_guard<std::mutex> lock(outputMutex);
                failed = _failOutputLocked(port, "USB OUT " + std::to_string(o) + " out of range (count=" +
                                                     std::to_string(count) + ")");
            }
            closeQuietly(std::move(failed));
            return;
        }
        logger.information("  --> opening OUT[" + std::to_string(o) + "] = \"" + outputs[o] + "\" for portIn=" +
                           std::to_string(port));
        auto opened = ports->openOutput(static_cast<unsigned>(o), kOutputClientPort);
        const bool ok = opened.port != nullptr;
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            if (!ok) {
                failed = _failOutputLocked(port, "open USB OUT " + std::to_string(o) + " failed: " + opened.error);
            } else {
                // One opened meanwhile by another way in goes: the new one is bound to the device now.
                failed = _takeOutputLocked(port);
                preOpened[port] = {std::move(opened.port), inName};
                if (usb) portOut[port] = {o, outputs[o]};
                outputErrors.erase(port);
                failedOutputs.erase(port);
            }
        }
        closeQuietly(std::move(failed));
        if (!ok) return;
    } catch (const std::exception& e) {
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            failed = _failOutputLocked(port, "open USB OUT " + std::to_string(o) + " failed: " + e.what());
        }
        closeQuietly(std::move(failed));
        return;
    }
    logger.information("route: opened USB OUT " + std::to_string(o) + " for portIn=" + std::to_string(port));
}

// The binding has no name, so it is not checked against moved outputs until a successful open
// records one; an output already open keeps its index.
void MidiRouter::mapPortOut(int inIndex, int outIndex) {
    std::lock_guard<std::mutex> lock(outputMutex);
    portOut[inIndex] = {outIndex, {}};
}

// Copies are published again before the close so the endpoint stops copying to the output first.
// The binding in portOut stays.
void MidiRouter::releasePreOpenedOutput(int port) {
    std::lock_guard<std::mutex> openLock(openMutex);
    std::unique_ptr<MidiOutputPort> released;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        released = _takeOutputLocked(port);
        if (!released) return;
        outputErrors.erase(port);
        failedOutputs.erase(port);
    }
    _publishCopies();
    closeQuietly(std::move(released));
    logger.information("route: released preOpened USB OUT for portIn=" + std::to_string(port) +
                       " (surface is taking over this port)");
}

// A recorded error comes first, then kNotJoined for an output that is open but not joined, else an
// empty string.
std::string MidiRouter::outputError(int port) {
    std::lock_guard<std::mutex> lock(outputMutex);
    auto it = outputErrors.find(port);
    if (it != outputErrors.end()) return it->second;
    // Open, but its device is gone until it comes back and is joined again.
    auto open = preOpened.find(port);
    if (open != preOpened.end() && !open->second.port->joined()) return MidiOutputPort::kNotJoined;
    return {};
}

bool MidiRouter::hasPreOpenedOutput(int port) {
    std::lock_guard<std::mutex> lock(outputMutex);
    return preOpened.count(port) > 0;
}

std::set<int> MidiRouter::failedOutputPorts() {
    std::lock_guard<std::mutex> lock(outputMutex);
    return failedOutputs;
}

// Caller holds mutex. Unlike _switchEcho, the echo case here has no limit on the port number.
bool MidiRouter::_needsOutputLocked(int port) const {
    return _partnerLocked(port) >= 0 || (echoPorts.count(port) > 0 && !_surfaceLocked(port));
}

void MidiRouter::retryFailedOutputsAsync(MidiIoWorker& worker) {
    // An open output whose input index now names another device is re-resolved
    // when a route or echo still needs the port and closed otherwise, so a route
    // never sends to a device that merely took over the old index.
    _publishCopies();
    // Ports whose output is open for an input name that no longer matches the current list.
    std::vector<int> stale;
    bool anyOpen = false;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        anyOpen = !preOpened.empty();
    }
    // Listing the ports is the costly part of an idle pass; with no output open there is nothing to compare.
    if (usb && anyOpen) {
        const auto inputs = _inputNames();
        std::lock_guard<std::mutex> lock(outputMutex);
        for (const auto& [p, out] : preOpened) {
            const std::string now = p < static_cast<int>(inputs.size()) ? inputs[p] : std::string();
            if (now != out.inName) stale.push_back(p);
        }
    }
    std::set<int> retry;
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        retry = failedOutputs;
    }
    if (retry.empty() && stale.empty()) return;
    // The task lists names afresh and re-checks each stale port before closing it, since devices
    // can change between this pass and the task.
    worker.post([this, retry, stale] {
        const auto inputs = stale.empty() ? std::vector<std::string>{} : _inputNames();
        for (int p : stale) {
            bool needed = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                needed = _needsOutputLocked(p);
            }
            if (needed) {
                preOpenUsbOutput(p);
                continue;
            }
            std::lock_guard<std::mutex> openLock(openMutex);
            std::unique_ptr<MidiOutputPort> stale;
            {
                std::lock_guard<std::mutex> lock(outputMutex);
                auto it = preOpened.find(p);
                const std::string now = p < static_cast<int>(inputs.size()) ? inputs[p] : std::string();
                if (it == preOpened.end() || it->second.inName == now) continue;
                stale = _takeOutputLocked(p);
                portOut.erase(p);
            }
            closeQuietly(std::move(stale));
            logger.information("route: USB IN " + std::to_string(p) + " is now another device; closed its output");
        }
        for (int p : retry) preOpenUsbOutput(p);
    });
}

namespace {

// Matches the pair in either order.
bool holdsPair(const std::vector<std::pair<int, int>>& pairs, int a, int b) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) {
        return (p.first == a && p.second == b) || (p.first == b && p.second == a);
    });
}

// True when either end of the route has this kind and name.
bool hasEndpoint(const MidiRouter::NamedRoute& r, const std::string& kind, const std::string& name) {
    return (r.kindA == kind && r.nameA == name) || (r.kindB == kind && r.nameB == name);
}

}  // namespace

// Any named route sharing an endpoint with the new one is removed first, so a named endpoint is in
// at most one named route; the resync then sets the new port route.
void MidiRouter::setNamedRoute(const NamedRoute& r) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(namedRoutes, [&](const NamedRoute& x) {
            return hasEndpoint(x, r.kindA, r.nameA) || hasEndpoint(x, r.kindB, r.nameB);
        });
        namedRoutes.push_back(r);
    }
    logger.information("Named route: " + r.kindA + ":" + r.nameA + " <-> " + r.kindB + ":" + r.nameB);
    resyncNamedRoutes();
}

void MidiRouter::clearNamedRoute(const std::string& kind, const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(namedRoutes, [&](const NamedRoute& x) { return hasEndpoint(x, kind, name); });
    }
    resyncNamedRoutes();
}

std::vector<MidiRouter::NamedRoute> MidiRouter::getNamedRoutes() {
    std::lock_guard<std::mutex> lock(mutex);
    return namedRoutes;
}

void MidiRouter::resyncNamedRoutes() { _resyncNamedRoutes(nullptr); }

void MidiRouter::resyncNamedRoutesAsync(MidiIoWorker& worker) { _resyncNamedRoutes(&worker); }

// Removes only the route of exactly this pair, in either order.
void MidiRouter::_clearRoutePair(int a, int b) {
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        removed = std::erase_if(routes, [&](const auto& r) {
            return (r.first == a && r.second == b) || (r.first == b && r.second == a);
        });
    }
    if (removed) _publishCopies();
    if (removed) logger.information("Route cleared: port " + std::to_string(a) + " <-> " + std::to_string(b));
}

// resyncMutex keeps resyncs one at a time, and the work runs on copies. B is resolved only when A
// is. Pairs already in the route table are left as they are; a new pair is set and, for a USB to
// RTP route, the RTP session is reopened under the USB device's name. The pointers in fresh point
// into named, which lives until the end of this call.
void MidiRouter::_resyncNamedRoutes(MidiIoWorker* worker) {
    std::lock_guard<std::mutex> serial(resyncMutex);
    std::vector<NamedRoute> named;
    std::vector<std::pair<int, int>> table;
    std::vector<std::pair<int, int>> old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        named = namedRoutes;
        table = routes;
        old = resolvedNamed;
    }
    struct Resolved {
        int a;
        int b;
        const NamedRoute* route;
    };
    std::vector<Resolved> fresh;
    for (const auto& r : named) {
        const int a = _resolveEndpoint(r.kindA, r.nameA);
        const int b = a < 0 ? -1 : _resolveEndpoint(r.kindB, r.nameB);
        if (a >= 0 && b >= 0) fresh.push_back({a, b, &r});
    }
    std::vector<std::pair<int, int>> pairs;
    std::map<int, std::string> peerNames;
    _retainRouteNames(named);
    for (const auto& [a, b, r] : fresh) {
        pairs.emplace_back(a, b);
        if (endpointKind(r->kindA) == EndpointKind::Rtp) peerNames[a] = r->nameA;
        if (endpointKind(r->kindB) == EndpointKind::Rtp) peerNames[b] = r->nameB;
        if (holdsPair(table, a, b)) continue;
        if (worker) _setRouteAsync(a, b, *worker);
        else setRoute(a, b);
        const EndpointKind kindA = endpointKind(r->kindA);
        const EndpointKind kindB = endpointKind(r->kindB);
        if (kindA == EndpointKind::Usb && kindB == EndpointKind::Rtp) _closeAndReopenRtpAs(b, r->nameA);
        else if (kindA == EndpointKind::Rtp && kindB == EndpointKind::Usb) _closeAndReopenRtpAs(a, r->nameB);
    }
    // Only the exact stale pair goes: clearing every route of its port would
    // also drop a route this pass has just set on that port.
    for (const auto& [a, b] : old)
        if (!holdsPair(pairs, a, b)) _clearRoutePair(a, b);
    std::lock_guard<std::mutex> lock(mutex);
    resolvedNamed = std::move(pairs);
    resolvedPeerNames = std::move(peerNames);
}

// When the virtual port was last resolved for another peer name, or for none, every route on it
// goes, because another peer now holds the port; the resync then sets the named routes again.
void MidiRouter::rtpPeerArrived(int port, const std::string& name) {
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto known = resolvedPeerNames.find(port);
        if (known == resolvedPeerNames.end() || known->second != name)
            removed = std::erase_if(routes, [&](const auto& r) { return r.first == port || r.second == port; });
    }
    if (removed) logger.information("Route cleared for port " + std::to_string(port) + ": another peer took it");
    _resyncNamedRoutes(nullptr);
    _resyncMotorFaderEcho(nullptr);
}

void MidiRouter::rtpPeerLeft(int, const std::string&) {
    _resyncNamedRoutes(nullptr);
    _resyncMotorFaderEcho(nullptr);
}

// Each target gets the set of (USB name, RTP name) pairs of the named routes that join the two
// kinds.
void MidiRouter::_retainRouteNames(const std::vector<NamedRoute>& named) {
    std::set<std::pair<std::string, std::string>> given;
    for (const auto& r : named) {
        const EndpointKind kindA = endpointKind(r.kindA);
        const EndpointKind kindB = endpointKind(r.kindB);
        if (kindA == EndpointKind::Usb && kindB == EndpointKind::Rtp) given.emplace(r.nameA, r.nameB);
        else if (kindA == EndpointKind::Rtp && kindB == EndpointKind::Usb) given.emplace(r.nameB, r.nameA);
    }
    std::vector<MidiSendTarget*> targets;
    {
        std::lock_guard<std::mutex> lock(mutex);
        targets = sendTargets;
    }
    for (auto* target : targets)
        if (target) target->retainRouteNames(given);
}

// Equal entries are removed first, so switching on twice keeps one entry and switching off removes
// it.
void MidiRouter::setNamedMotorFaderEcho(const NamedEcho& echo, bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase(namedEchoes, echo);
        if (on) namedEchoes.push_back(echo);
    }
    logger.information("Named motorfader echo: " + echo.kind + ":" + echo.name + (on ? " enabled" : " disabled"));
    resyncMotorFaderEcho();
}

void MidiRouter::resyncMotorFaderEcho() { _resyncMotorFaderEcho(nullptr); }

void MidiRouter::resyncMotorFaderEchoAsync(MidiIoWorker& worker) { _resyncMotorFaderEcho(&worker); }

std::vector<MidiRouter::NamedEcho> MidiRouter::getNamedMotorFaderEcho() {
    std::lock_guard<std::mutex> lock(mutex);
    return namedEchoes;
}

// Switching on can go to the worker; switching off runs here for every echo port that no name
// resolves to, echoes set directly on a port included.
void MidiRouter::_resyncMotorFaderEcho(MidiIoWorker* worker) {
    std::vector<NamedEcho> named;
    std::set<int> current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        named = namedEchoes;
        current = echoPorts;
    }
    if (named.empty() && current.empty()) return;
    std::set<int> wanted;
    for (const auto& e : named) {
        const int port = _resolveEndpoint(e.kind, e.name);
        if (port >= 0) wanted.insert(port);
    }
    for (int port : wanted) {
        if (current.count(port)) continue;
        if (worker) _setMotorFaderEchoAsync(port, true, *worker);
        else setMotorFaderEcho(port, true);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = echoPorts;
    }
    for (int port : current)
        if (!wanted.count(port)) setMotorFaderEcho(port, false);
}

int MidiRouter::_resolveEndpoint(const std::string& kind, const std::string& name) {
    // Every kind but "rtp" names a USB port.
    return endpointKind(kind) == EndpointKind::Rtp ? _resolveRtpPortByName(name) : _resolveUsbPortByName(name);
}

// The first input whose name is primary and whose base name equals name wins.
int MidiRouter::_resolveUsbPortByName(const std::string& name) {
    if (!usb || name.empty()) return -1;
    const auto inputs = usb->inputNames();
    for (size_t i = 0; i < inputs.size(); ++i)
        if (isPrimaryUsbPortName(inputs[i]) && baseUsbPortName(inputs[i]) == name) return static_cast<int>(i);
    return -1;
}

// Among connected peers of that name in all targets, the one connected last gives the port.
int MidiRouter::_resolveRtpPortByName(const std::string& name) {
    if (name.empty()) return -1;
    std::vector<MidiSendTarget*> targets;
    {
        std::lock_guard<std::mutex> lock(mutex);
        targets = sendTargets;
    }
    int best = -1;
    int64_t bestAt = 0;
    for (auto* target : targets) {
        if (!target) continue;
        for (const auto& peer : target->peers()) {
            if (peer.status != PeerState::Connected || peer.name != name) continue;
            // Equal times: the one met last wins.
            if (best < 0 || peer.connectedAtMs >= bestAt) {
                best = peer.virtPort;
                bestAt = peer.connectedAtMs;
            }
        }
    }
    return best;
}

// Only the first target that owns the port is asked.
void MidiRouter::_closeAndReopenRtpAs(int port, const std::string& name) {
    std::vector<MidiSendTarget*> targets;
    {
        std::lock_guard<std::mutex> lock(mutex);
        targets = sendTargets;
    }
    for (auto* target : targets) {
        if (!target || !target->ownsPort(port)) continue;
        target->closeAndReopenAs(port, name);
        return;
    }
}

// Returns the USB name of the first named USB-RTP route whose USB device is present now, or an
// empty string when there is none.
std::string MidiRouter::preferredRtpName() {
    std::vector<NamedRoute> named;
    {
        std::lock_guard<std::mutex> lock(mutex);
        named = namedRoutes;
    }
    for (const auto& r : named) {
        const EndpointKind kindA = endpointKind(r.kindA);
        const EndpointKind kindB = endpointKind(r.kindB);
        if (kindA == EndpointKind::Rtp && kindB == EndpointKind::Usb && _resolveUsbPortByName(r.nameB) >= 0)
            return r.nameB;
        if (kindA == EndpointKind::Usb && kindB == EndpointKind::Rtp && _resolveUsbPortByName(r.nameA) >= 0)
            return r.nameA;
    }
    return {};
}
