#pragma once

#include "core/Clock.h"
#include "core/MidiEvent.h"
#include "core/UsbPortNames.h"
#include "midi/ports/MidiPortLayer.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class MidiEventBus;
class MidiIoWorker;

enum class MidiBackendKind { winmm = 0, winuwp = 1 };

void setMidiBackend(MidiBackendKind kind);
MidiBackendKind currentMidiBackend();
MidiBackendKind midiBackendFromString(const std::string& text);
std::string midiBackendToString(MidiBackendKind kind);

// The service's one USB MIDI endpoint: opens every input, keeps the last
// messages of each, publishes them on the global bus and hands them on.
class MidiUsb : public UsbPortDirectory {
public:
    static constexpr std::size_t kRecentLimit = 200;

    explicit MidiUsb(std::shared_ptr<MidiPortLayer> ports = midiPortLayer());
    ~MidiUsb() override;
    MidiUsb(const MidiUsb&) = delete;
    MidiUsb& operator=(const MidiUsb&) = delete;

    // Set once, before start; null means no event lines.
    void setBus(MidiEventBus* globalBus) { bus = globalBus; }
    // The clock of the arrival times; set before start (tests).
    void setClock(Clock& wallClock) { clock = &wallClock; }

    // Called, without a lock of the endpoint held, each time the inputs were opened
    // afresh (their in-cycle copies are then withdrawn). Set before start.
    void setInputsOpened(std::function<void()> hook) { inputsOpened = std::move(hook); }

    void start(MidiInputCallback cb);
    void stop();
    // Opens what is listed now with the same callback, keeping inputs that still
    // hear their device; true when any input is listed and at least one of them is open.
    bool restart();
    void restartAsync(MidiIoWorker& worker);

    // The names of the inputs as last opened (one that failed to open too), by index.
    std::vector<std::string> openedNames();

    unsigned portCount();
    std::string portName(unsigned index);
    unsigned outputPortCount();
    std::string outputPortName(unsigned index);
    bool isOutputPortOnline(const std::string& name);

    std::vector<std::string> inputNames() override;
    std::vector<std::string> outputNames() override;

    // Has the input open at that index now copy what it hears straight to `out`
    // where the platform can (null: stop; see MidiInputPort::copyInCycle).
    bool copyInCycle(int port, MidiOutputPort* out);
    // Messages the input open at that index now heard but had no room to hand on.
    std::uint64_t droppedMessages(int port);
    // SysEx messages the input open at that index now heard cut short by another status byte.
    std::uint64_t cutSysEx(int port);

    void onMessage(int port, const std::string& name, const std::vector<unsigned char>& bytes);

    std::vector<UsbMidiEvent> recentEvents(int port, int64_t sinceMs);
    std::vector<UsbMidiEvent> allRecentEvents(int64_t sinceMs);

    MidiPortLayer& portLayer() { return *ports; }
    const std::shared_ptr<MidiPortLayer>& portLayerShared() const { return ports; }

private:
    struct PortState {
        std::atomic<int> index{0};
        std::string name;
        std::atomic<bool> closing{false};
    };
    struct PortCtx {
        std::shared_ptr<PortState> state;
        std::unique_ptr<MidiInputPort> input;  // null when it could not be made or opened
    };

    std::unique_ptr<PortCtx> _openInput(unsigned index, const std::string& name);
    // Opens every input listed now, keeping those of `open` still on their device; closes the rest.
    void _open(std::vector<std::unique_ptr<PortCtx>> open);
    static void _closeInput(PortCtx& ctx);
    // A count of the input open at that index now; 0 when none is.
    std::uint64_t _inputCount(int port, std::uint64_t (MidiInputPort::*count)());

    std::shared_ptr<MidiPortLayer> ports;
    std::vector<std::unique_ptr<PortCtx>> contexts;
    std::mutex contextsMutex;  // guards contexts; never held while an input closes
    std::vector<std::deque<UsbMidiEvent>> recent;
    std::mutex mutex;
    MidiInputCallback callback;
    std::function<void()> inputsOpened;
    MidiEventBus* bus = nullptr;
    Clock* clock = &Clock::system();
    std::atomic<bool> restartPending{false};
    Poco::Logger& logger;
};
