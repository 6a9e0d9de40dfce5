#pragma once

#include "rtp/MidiCallbacks.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace rtpmidi::journal {

struct JournalCallbacks {
    std::function<void(uint8_t channel, uint8_t note, uint8_t velocity)> noteOn;
    std::function<void(uint8_t channel, uint8_t note, uint8_t velocity)> noteOff;
    std::function<void(uint8_t channel, uint8_t controller, uint8_t value)> controlChange;
    std::function<void(uint8_t channel, uint8_t program)> programChange;
    std::function<void(uint8_t channel, int16_t value)> pitchBend;
    std::function<void(uint8_t channel, uint8_t pressure)> channelPressure;
    std::function<void()> systemReset;
    std::function<void()> activeSensing;
};

// Copies of the callbacks of the same names.
JournalCallbacks journalCallbacksFrom(const MidiCallbacks& midi);

// One state a journal restores, in the order the journal holds it.
struct JournalEvent {
    enum class Kind : uint8_t { NoteOn, NoteOff, ControlChange, ProgramChange, PitchBend, ChannelPressure,
                                SystemReset, ActiveSensing };
    Kind kind;
    uint8_t channel = 0;
    uint8_t a = 0;
    uint8_t b = 0;
    int16_t bend = 0;

    bool operator==(const JournalEvent&) const = default;
};

// Reads a peer's journal of this system's format. The whole journal is checked
// before anything is replayed: one that does not fit the format exactly (stray
// header bits, chapters this format never writes, lengths that do not add up)
// yields nothing, so a foreign or damaged journal cannot replay phantom state.
class JournalReceiver {
public:
    // Replays a valid journal; false (and nothing replayed) for one that does not fit.
    static bool parseJournal(const uint8_t* bytes, size_t length, const JournalCallbacks& callbacks);

    // The events of a valid journal, or nothing for one that does not fit.
    static std::optional<std::vector<JournalEvent>> decode(const uint8_t* bytes, size_t length);

    // Appends the events of one channel journal's chapters; false when the
    // chapters do not fill exactly `length` bytes.
    static bool parseChannelJournal(const uint8_t* chapters, size_t length, uint8_t channel, uint8_t toc,
                                    std::vector<JournalEvent>& events);
};

}  // namespace rtpmidi::journal
