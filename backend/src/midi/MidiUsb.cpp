/*
 * Opens every MIDI input the port layer lists, keeps the last kRecentLimit messages of each,
 * broadcasts each message as an event line and hands it to the callback given to start. Each
 * opened input is a context whose shared state (index, name, closing flag) its handler reads, so a
 * reopen can keep an input still on its device, move its index and carry its history along.
 * contextsMutex guards the opened inputs and mutex guards the history and the callback. Call start
 * before restart: without a callback, restart only stops.
 */
#include "midi/MidiUsb.h"

#include "core/EventLine.h"
#include "core/MidiEventBus.h"
#include "core/MidiIoWorker.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <utility>

namespace {
// Process-wide choice of port backend, winmm until set.
std::atomic<int> backendKind{static_cast<int>(MidiBackendKind::winmm)};
}

void setMidiBackend(MidiBackendKind kind) { backendKind.store(static_cast<int>(kind)); }

MidiBackendKind currentMidiBackend() { return static_cast<MidiBackendKind>(backendKind.load()); }

MidiBackendKind midiBackendFromString(const std::string& text) {
    std::string lower = text;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Case does not matter: "WinUWP" gives winuwp, and any other text, empty included, gives
    // winmm.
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
        // Stops on two equal non-zero counts in a row: counts 0, 2, 3, 3 break on the fourth pass
        // after three 100 ms sleeps; otherwise it gives up at the 3 s deadline.
        if (count != 0 && count == previous) break;
        clock->sleepFor(std::chrono::milliseconds(100));
        previous = count;
    } while (clock->now() < deadline);
}

MidiUsb::~MidiUsb() { stop(); }

void MidiUsb::start(MidiInputCallback cb) {
    // stop closes the inputs and clears the callback, so the new callback only takes effect on
    // fresh inputs.
    stop();
    {
        std::lock_guard<std::mutex> lock(mutex);
        callback = std::move(cb);
    }
    // An empty list keeps nothing: every listed input is opened afresh.
    _open({});
}

std::unique_ptr<MidiUsb::PortCtx> MidiUsb::_openInput(unsigned index, const std::string& name) {
    auto ctx = std::make_unique<PortCtx>();
    ctx->state = std::make_shared<PortState>();
    ctx->state->index = static_cast<int>(index);
    ctx->state->name = name;
    // The handler holds the state, so it stays valid for a delivery that races the close.
    auto handler = [this, state = ctx->state](const MidiBytes& bytes) {
        // Once closing is set, a late delivery is dropped instead of reaching onMessage.
        if (state->closing.load(std::memory_order_acquire) || bytes.empty()) return;
        onMessage(state->index.load(std::memory_order_relaxed), state->name, bytes);
    };
    try {
        auto opened = ports->openInput(index, name, handler);
        // A failed open still returns its context with a null input, so its index keeps its name
        // in openedNames.
        if (opened.port) {
            ctx->input = std::move(opened.port);
            logger.information("Opened MIDI IN " + std::to_string(index) + ": " + name);
        } else {
            logger.warning("Failed port " + std::to_string(index) + ": " + opened.error);
        }
    } catch (const std::exception& e) {
        logger.warning("Failed port " + std::to_string(index) + ": " + e.what());
    }
    return ctx;
}

void MidiUsb::_open(std::vector<std::unique_ptr<PortCtx>> open) {
    // Their indices may move and the routes they were copied for with them.
    for (auto& ctx : open)
        if (ctx->input) ctx->input->copyInCycle(nullptr);
    const auto names = ports->inputNames();
    // An input still on its device stays open where its name is listed now, so a
    // port coming or going elsewhere costs its traffic nothing; its index may move.
    std::vector<std::unique_ptr<PortCtx>> kept(names.size());
    for (auto& ctx : open) {
        // Only live inputs are kept, each in the first unclaimed slot with its name: two open "A"
        // inputs and names [A, B, A] land at 0 and 2.
        if (!ctx->input || !ctx->input->knownAlive()) continue;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (!kept[i] && names[i] == ctx->state->name) {
                kept[i] = std::move(ctx);
                break;
            }
    }
    // Every leftover is marked closing before any is closed, so none of their handlers reach
    // onMessage while the others close.
    for (auto& ctx : open)
        if (ctx) ctx->state->closing.store(true);
    for (auto& ctx : open)
        if (ctx) _closeInput(*ctx);
    open.clear();
    // With nothing listed no input opens, and the history buffers are left as they were.
    if (names.empty()) {
        logger.warning("No MIDI input ports found");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The history is rebuilt by new index: an input that moved from 2 to 0 brings recent[2] as
        // recent[0] with each event relabelled port 0, and new inputs start empty.
        std::vector<std::deque<UsbMidiEvent>> moved(names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (!kept[i]) continue;
            const int was = kept[i]->state->index.load();
            if (was >= 0 && was < static_cast<int>(recent.size())) moved[i] = std::move(recent[was]);
            for (auto& event : moved[i]) event.port = static_cast<int>(i);
            kept[i]->state->index.store(static_cast<int>(i));
        }
        recent = std::move(moved);
    }
    std::vector<std::unique_ptr<PortCtx>> opened;
    for (unsigned i = 0; i < names.size(); ++i)
        opened.push_back(kept[i] ? std::move(kept[i]) : _openInput(i, names[i]));
    {
        std::lock_guard<std::mutex> lock(contextsMutex);
        contexts = std::move(opened);
    }
    // The copies withdrawn above come back now, not at the next pass.
    if (inputsOpened) inputsOpened();
}

bool MidiUsb::copyInCycle(int port, MidiOutputPort* out) {
    std::lock_guard<std::mutex> lock(contextsMutex);
    for (auto& ctx : contexts)
        if (ctx->input && ctx->state->index.load() == port) return ctx->input->copyInCycle(out);
    return false;
}

std::vector<std::string> MidiUsb::openedNames() {
    std::lock_guard<std::mutex> lock(contextsMutex);
    std::vector<std::string> names;
    for (const auto& ctx : contexts) names.push_back(ctx->state->name);
    return names;
}

std::uint64_t MidiUsb::_inputCount(int port, std::uint64_t (MidiInputPort::*count)()) {
    std::lock_guard<std::mutex> lock(contextsMutex);
    for (auto& ctx : contexts)
        if (ctx->input && ctx->state->index.load() == port) return (ctx->input.get()->*count)();
    return 0;
}

std::uint64_t MidiUsb::droppedMessages(int port) { return _inputCount(port, &MidiInputPort::droppedMessages); }

std::uint64_t MidiUsb::cutSysEx(int port) { return _inputCount(port, &MidiInputPort::cutSysEx); }

void MidiUsb::_closeInput(PortCtx& ctx) {
    // A placeholder with no input has nothing to close; an exception from one close does not stop
    // the others.
    if (!ctx.input) return;
    try {
        ctx.input->close();
    } catch (...) {
    }
}

void MidiUsb::stop() {
    std::vector<std::unique_ptr<PortCtx>> closing;
    {
        std::lock_guard<std::mutex> lock(contextsMutex);
        // Taken out under the lock and closed after it is released.
        closing = std::exchange(contexts, {});
    }
    for (auto& ctx : closing)
        if (ctx->input) ctx->input->copyInCycle(nullptr);
    for (auto& ctx : closing) ctx->state->closing.store(true);
    for (auto& ctx : closing) _closeInput(*ctx);
    while (!closing.empty()) closing.pop_back();
    std::lock_guard<std::mutex> lock(mutex);
    // A cleared callback is what makes restart treat the endpoint as stopped.
    callback = nullptr;
}

bool MidiUsb::restart() {
    bool started;
    {
        std::lock_guard<std::mutex> lock(mutex);
        started = callback != nullptr;
    }
    if (!started) {
        stop();
        return false;
    }
    std::vector<std::unique_ptr<PortCtx>> open;
    {
        std::lock_guard<std::mutex> lock(contextsMutex);
        open = std::exchange(contexts, {});
    }
    _open(std::move(open));
    // An input that failed to open keeps its place without an input: it does not count.
    std::lock_guard<std::mutex> lock(contextsMutex);
    // False also when nothing was listed, since contexts is then empty.
    return std::any_of(contexts.begin(), contexts.end(), [](const auto& ctx) { return ctx->input != nullptr; });
}

void MidiUsb::restartAsync(MidiIoWorker& worker) {
    // A request made while one is pending is dropped; the flag clears once the posted restart has
    // run.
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
    // An index past the end gives an empty name.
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
        // Matches by substring either way, so "Port" matches "USB Port 1"; the first non-empty
        // match decides, and no match gives false.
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
            // Bounded per port: the 201st message pushes out the oldest.
            if (buffer.size() > kRecentLimit) buffer.pop_front();
        }
    }
    // Broadcast happens outside the lock.
    if (bus) bus->broadcast(midiEventLine(ms, port, name, bytes));
    MidiInputCallback cb;
    {
        std::lock_guard<std::mutex> lock(mutex);
        cb = callback;
    }
    // The callback is copied under the lock and called after it is released.
    if (cb) cb(port, bytes);
}

std::vector<UsbMidiEvent> MidiUsb::recentEvents(int port, int64_t sinceMs) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<UsbMidiEvent> events;
    // An unknown port gives an empty list; only events newer than sinceMs are returned.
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
    // The stable sort keeps each port's order, and the port order, for events with equal times.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    return events;
}
