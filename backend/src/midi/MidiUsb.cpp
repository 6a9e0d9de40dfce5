#include "midi/MidiUsb.h"

#include "core/EventLine.h"
#include "core/MidiEventBus.h"
#include "core/MidiIoWorker.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

namespace {
std::atomic<int> backendKind{static_cast<int>(MidiBackendKind::winmm)};
}

void setMidiBackend(MidiBackendKind kind) { backendKind.store(static_cast<int>(kind)); }

MidiBackendKind currentMidiBackend() { return static_cast<MidiBackendKind>(backendKind.load()); }

MidiBackendKind midiBackendFromString(const std::string& text) {
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "winuwp" ? MidiBackendKind::winuwp : MidiBackendKind::winmm;
}

std::string midiBackendToString(MidiBackendKind kind) { return kind == MidiBackendKind::winuwp ? "winuwp" : "winmm"; }

MidiUsb::MidiUsb(std::shared_ptr<MidiPortLayer> portLayer) : ports(std::move(portLayer)), logger(Poco::Logger::get("MidiUsb")) {
    if (currentMidiBackend() != MidiBackendKind::winuwp) return;
    // Some platforms list their ports a moment after start: wait for a stable, non-zero count.
    const Clock::Micros deadline = clock->now() + std::chrono::seconds(3);
    long previous = -1;
    do {
        const long count = static_cast<long>(ports->inputNames().size());
        if (count != 0 && count == previous) break;
        clock->sleepFor(std::chrono::milliseconds(100));
        previous = count;
    } while (clock->now() < deadline);
}

MidiUsb::~MidiUsb() { stop(); }

void MidiUsb::start(MidiInputCallback cb) {
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        callback = std::move(cb);
    }
    const auto names = ports->inputNames();
    if (names.empty()) {
        logger.warning("No MIDI input ports found");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        recent.assign(names.size(), {});
    }
    for (unsigned i = 0; i < names.size(); ++i) {
        auto ctx = std::make_unique<PortCtx>();
        ctx->state = std::make_shared<PortState>();
        ctx->state->index = static_cast<int>(i);
        ctx->state->name = names[i];
        // The handler holds the state, so it stays valid for a delivery that races the close.
        auto handler = [this, state = ctx->state](const MidiBytes& bytes) {
            if (state->closing.load(std::memory_order_acquire) || bytes.empty()) return;
            onMessage(state->index, state->name, bytes);
        };
        try {
            auto opened = ports->openInput(i, names[i], handler);
            if (opened.port) {
                ctx->input = std::move(opened.port);
                logger.information("Opened MIDI IN " + std::to_string(i) + ": " + names[i]);
            } else {
                logger.warning("Failed port " + std::to_string(i) + ": " + opened.error);
            }
        } catch (const std::exception& e) {
            logger.warning("Failed port " + std::to_string(i) + ": " + e.what());
        }
        contexts.push_back(std::move(ctx));
    }
}

void MidiUsb::stop() {
    for (auto& ctx : contexts) ctx->state->closing.store(true);
    for (auto& ctx : contexts) {
        if (!ctx->input) continue;
        try {
            ctx->input->close();
        } catch (...) {
        }
    }
    while (!contexts.empty()) contexts.pop_back();
    std::lock_guard<std::mutex> lock(mutex);
    callback = nullptr;
}

bool MidiUsb::restart() {
    MidiInputCallback copy;
    {
        std::lock_guard<std::mutex> lock(mutex);
        copy = callback;
    }
    stop();
    if (!copy) return false;
    start(copy);
    // An input that failed to open keeps its place without an input: it does not count.
    return std::any_of(contexts.begin(), contexts.end(), [](const auto& ctx) { return ctx->input != nullptr; });
}

void MidiUsb::restartAsync(MidiIoWorker& worker) {
    if (restartPending.exchange(true)) return;
    worker.post([this] {
        try {
            restart();
        } catch (const std::exception& e) {
            logger.warning(std::string("restart failed: ") + e.what());
        }
        restartPending.store(false);
    });
}

std::vector<std::string> MidiUsb::inputNames() { return ports->inputNames(); }
std::vector<std::string> MidiUsb::outputNames() { return ports->outputNames(); }

unsigned MidiUsb::portCount() { return static_cast<unsigned>(inputNames().size()); }

std::string MidiUsb::portName(unsigned index) {
    const auto names = inputNames();
    return index < names.size() ? names[index] : std::string();
}

unsigned MidiUsb::outputPortCount() { return static_cast<unsigned>(outputNames().size()); }

std::string MidiUsb::outputPortName(unsigned index) {
    const auto names = outputNames();
    return index < names.size() ? names[index] : std::string();
}

bool MidiUsb::isOutputPortOnline(const std::string& name) {
    for (const auto& output : ports->outputStates()) {
        if (output.name.empty()) continue;
        if (output.name.find(name) != std::string::npos || name.find(output.name) != std::string::npos)
            return output.online;
    }
    return false;
}

void MidiUsb::onMessage(int port, const std::string& name, const std::vector<unsigned char>& bytes) {
    const int64_t ms = clock->wallMs();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (port >= 0 && port < static_cast<int>(recent.size())) {
            auto& buffer = recent[port];
            buffer.push_back({ms, port, name, bytes});
            if (buffer.size() > kRecentLimit) buffer.pop_front();
        }
    }
    if (bus) bus->broadcast(midiEventLine(ms, port, name, bytes));
    MidiInputCallback cb;
    {
        std::lock_guard<std::mutex> lock(mutex);
        cb = callback;
    }
    if (cb) cb(port, bytes);
}

std::vector<UsbMidiEvent> MidiUsb::recentEvents(int port, int64_t sinceMs) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<UsbMidiEvent> events;
    if (port < 0 || port >= static_cast<int>(recent.size())) return events;
    for (const auto& e : recent[port])
        if (e.ms > sinceMs) events.push_back(e);
    return events;
}

std::vector<UsbMidiEvent> MidiUsb::allRecentEvents(int64_t sinceMs) {
    std::vector<UsbMidiEvent> events;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& buffer : recent)
            for (const auto& e : buffer)
                if (e.ms > sinceMs) events.push_back(e);
    }
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    return events;
}
