#pragma once

#include "midi/ports/MidiInputRule.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using MidiBytes = std::vector<unsigned char>;

class MidiOutputPort;

// An open MIDI input. After close returns, its handler never runs again (a
// handler already running on the closing thread itself is the only exception).
class MidiInputPort {
public:
    virtual ~MidiInputPort() = default;
    virtual void close() = 0;
    // True while it is known to still hear the device it was opened on; false
    // where the platform cannot tell.
    virtual bool knownAlive() { return false; }
    // Where the platform can, copies each message that would reach the handler whole
    // straight to `out` as it arrives, and the handler still gets it (see
    // MidiOutputPort::copiedInCycle). Null stops it: once this returns, nothing more
    // is copied. False: not copied (any more).
    virtual bool copyInCycle(MidiOutputPort* out) {
        (void)out;
        return false;
    }
    // Messages heard on it that the platform had no room to hand on, since it opened.
    virtual std::uint64_t droppedMessages() { return 0; }
    // SysEx messages heard on it that another status byte cut before their end, since it opened.
    virtual std::uint64_t cutSysEx() { return 0; }
};

// An open MIDI output, bound to the device it was opened on.
class MidiOutputPort {
public:
    virtual ~MidiOutputPort() = default;
    // The empty text on success, else the error's message. May throw std::exception.
    // Not safe to call from two threads at once: the owner serialises its sends.
    virtual std::string send(const MidiBytes& message) = 0;
    // What send returns for a message it dropped for want of room: the port stays
    // usable, and later messages go out once there is room again.
    static constexpr const char* kFull = "output full: message dropped";
    static constexpr const char* kTooLarge = "message larger than the output's buffer: dropped";
    // Its device went away and is not back yet: joined again once it is.
    static constexpr const char* kNotJoined = "the device this output was opened on went away";
    static bool dropOnly(const std::string& error) {
        return error == kFull || error == kTooLarge || error == kNotJoined;
    }
    virtual void close() = 0;
    // The device it was opened on has gone since (one of the same name may be
    // listed again): sends reach nothing, and report an error.
    virtual bool lost() { return false; }
    // False while it is not joined to its device (gone and not back yet); where the
    // platform joins a device that comes back again at once.
    virtual bool joined() { return true; }
    // True while this thread runs an input's handler for a message an input already
    // copied to this output: sending it again would send it twice.
    virtual bool copiedInCycle() { return false; }
    // Copies an input had no room for in this output's period, since it opened.
    virtual std::uint64_t droppedInCycle() { return 0; }
};

struct MidiOutputState {
    std::string name;
    bool online = true;
};

// The MIDI platform: enumeration by index and name, inputs with a handler,
// outputs. Indices are positions in a fresh enumeration at the time of the call.
class MidiPortLayer {
public:
    using InputHandler = std::function<void(const MidiBytes&)>;

    template <class Port>
    struct Opened {
        std::unique_ptr<Port> port;  // null when the open failed
        std::string error;           // the open's error message
    };

    virtual ~MidiPortLayer() = default;

    virtual std::vector<std::string> inputNames() = 0;
    virtual std::vector<std::string> outputNames() = 0;
    // Every output with whether the platform reports it usable.
    virtual std::vector<MidiOutputState> outputStates();

    // A failure of the open is reported in the result; a port object that
    // cannot be made at all throws a std::exception.
    virtual Opened<MidiInputPort> openInput(unsigned index, const std::string& localName, InputHandler handler) = 0;
    virtual Opened<MidiOutputPort> openOutput(unsigned index, const std::string& localName) = 0;

    // How many ports of other programs have gone away so far: an input opened
    // before a device was unplugged and plugged in again hears nothing, though
    // the port list looks the same. Always 0 where the platform does not tell.
    virtual std::uint64_t departures() { return 0; }
};

// The process-wide port layer every MIDI object of the service uses: RtMidi
// unless a test installed another one.
std::shared_ptr<MidiPortLayer> midiPortLayer();
void setMidiPortLayer(std::shared_ptr<MidiPortLayer> layer);

// Where every backend hands on what an input heard: the handler gets it as whole
// messages (MidiInputRule), close() waits for a delivery in progress, and no delivery
// starts afterwards.
class MidiInputGate {
public:
    // Longest SysEx message an input hands on; a longer one is dropped and counted.
    static constexpr std::size_t kMaxSysEx = 65536;

    explicit MidiInputGate(MidiPortLayer::InputHandler handler);

    // What the input delivered, whole messages or pieces of them.
    void deliver(const MidiBytes& bytes);
    void close();
    bool closed() const;

    std::uint64_t cutSysEx() const { return cut.load(std::memory_order_relaxed); }
    std::uint64_t tooLong() const { return dropped.load(std::memory_order_relaxed); }

private:
    MidiPortLayer::InputHandler handler;
    std::mutex mutex;  // guards rule
    MidiInputRule rule{kMaxSysEx};
    std::atomic<bool> isClosed{false};
    std::atomic<std::thread::id> deliveringThread{};
    std::atomic<std::uint64_t> cut{0};
    std::atomic<std::uint64_t> dropped{0};
};
