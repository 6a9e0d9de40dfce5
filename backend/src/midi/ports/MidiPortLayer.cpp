/*
 * Holds the process-wide port layer, made on first use, and the MidiInputGate through which every
 * backend's input passes its bytes. The gate's mutex serialises deliveries through its
 * MidiInputRule and makes close() wait for one in progress, except when close() runs on the
 * delivering thread.
 */
#include "midi/ports/MidiPortLayer.h"

#include "midi/ports/RtMidiPortLayer.h"

#include <Poco/Logger.h>

#include <exception>

// Default for platforms that cannot tell: every listed output is reported online.
std::vector<MidiOutputState> MidiPortLayer::outputStates() {
    std::vector<MidiOutputState> states;
    for (auto& name : outputNames()) states.push_back({std::move(name), true});
    return states;
}

namespace {
std::mutex layerMutex;
std::shared_ptr<MidiPortLayer> currentLayer;
}  // namespace

std::shared_ptr<MidiPortLayer> midiPortLayer() {
    std::lock_guard<std::mutex> lock(layerMutex);
    // Made when no layer is installed, also after setMidiPortLayer(nullptr); callers that already
    // hold a layer keep it alive through their shared pointer.
    if (!currentLayer) currentLayer = std::make_shared<RtMidiPortLayer>();
    return currentLayer;
}

void setMidiPortLayer(std::shared_ptr<MidiPortLayer> layer) {
    std::lock_guard<std::mutex> lock(layerMutex);
    currentLayer = std::move(layer);
}

MidiInputGate::MidiInputGate(MidiPortLayer::InputHandler handler) : handler(std::move(handler)) {}

void MidiInputGate::deliver(const MidiBytes& bytes) {
    // Held across the handler, so close() waits for a delivery in progress.
    std::lock_guard<std::mutex> lock(mutex);
    if (isClosed || !handler) return;
    // Recorded so that close() called from the handler skips the mutex this thread already holds.
    deliveringThread = std::this_thread::get_id();
    rule.read(bytes, [this](const MidiBytes& message) {
        // Checked again for each message: a handler that closes its input stops the rest of this
        // delivery.
        if (isClosed) return;
        try {
            handler(message);
        } catch (const std::exception& e) {
            Poco::Logger::get("MidiPorts").warning(std::string("input handler threw: ") + e.what());
        } catch (...) {
            Poco::Logger::get("MidiPorts").warning("input handler threw (unknown)");
        }
    });
    // Copied to atomics so cutSysEx and tooLong can read them without the mutex.
    cut.store(rule.cutSysEx(), std::memory_order_relaxed);
    dropped.store(rule.tooLong(), std::memory_order_relaxed);
    deliveringThread = std::thread::id{};
}

void MidiInputGate::close() {
    // A handler that closes its own input must not wait for itself.
    if (deliveringThread.load() == std::this_thread::get_id()) {
        isClosed = true;
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    isClosed = true;
}

bool MidiInputGate::closed() const { return isClosed; }
