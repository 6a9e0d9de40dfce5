#pragma once

#include "midi/ports/MidiInputRule.h"

#include <cstddef>
#include <cstdint>

// Where the events one stream hears go while they are copied to a destination as they
// come, a SysEx message in parts among them. Once any part of a SysEx had no room or no
// device to go to, the rest of it goes nowhere either: its device never gets a tail
// without the start. A real-time byte between parts is a message of its own and neither
// sets nor clears that mark; any other status byte ends the SysEx, its F7 or not, and
// what it begins goes as itself. Plain state, no locks: the JACK cycle keeps one per stream.
class SysExCopy {
public:
    enum class Route {
        Copy,   // copy it to the destination now, then tell copied() how it went
        Skip,   // a part of a SysEx that lost a part: it goes nowhere, counted as dropped
        Leave,  // not the copy's: its start went elsewhere or there is no destination
    };

    // The route of the next event; `to` is the destination now (0: none). A SysEx's parts
    // follow its start: when the destination changes under it, the rest is left too.
    Route route(unsigned char first, unsigned char last, std::size_t size, std::uint64_t to);
    Route route(const unsigned char* bytes, std::size_t size, std::uint64_t to) {
        return size == 0 ? Route::Leave : route(bytes[0], bytes[size - 1], size, to);
    }
    // The event route() said to copy went out, or was lost (no room, no device).
    void copied(bool out);
    // Where the parts of the SysEx begun and not ended go (0: nowhere, or none is open).
    std::uint64_t openTo() const { return sysexOpen ? sysexTo : 0; }
    // Whether an event that begins with this byte goes on with the SysEx open to `to`.
    bool continues(unsigned char first, std::uint64_t to) const {
        return to != 0 && openTo() == to && !MidiInputRule::cutsSysEx(first) && !MidiInputRule::realTime(first);
    }

private:
    bool sysexOpen = false;     // a SysEx in parts has begun and not ended
    std::uint64_t sysexTo = 0;  // where its parts go (0: left)
    bool lost = false;          // one of its parts went nowhere
    bool routedPart = false;    // the event route() said to copy last is a part of it
};
