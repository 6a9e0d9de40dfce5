#pragma once

#include "midi/ports/MidiPortLayer.h"

#include <cstddef>
#include <cstdint>

// Joins a SysEx message a port received in parts. One longer than the limit is
// dropped up to its end rather than kept growing.
class SysExJoin {
public:
    explicit SysExJoin(std::size_t limit) : limit(limit) {}

    // Hands `deliver` the whole message this part completes, or the part itself
    // when it is not a piece of a SysEx message.
    template <class Deliver>
    void add(const MidiBytes& part, Deliver&& deliver) {
        if (!open) {
            if (part.front() != 0xF0 || part.back() == 0xF7) {
                deliver(part);
                return;
            }
            open = true;
            joined.clear();
        }
        // Real-time bytes may come inside a SysEx: each goes on its own, at once.
        for (unsigned char byte : part)
            if (byte >= 0xF8) deliver(MidiBytes{byte});
            else if (!dropping && joined.size() < limit) joined.push_back(byte);
            else dropping = true;
        if (part.back() != 0xF7) return;
        if (!dropping) deliver(joined);
        else ++tooLong;
        joined.clear();
        open = dropping = false;
    }

    // SysEx messages dropped for their length so far.
    std::uint64_t dropped() const { return tooLong; }

private:
    std::size_t limit;
    MidiBytes joined;
    bool open = false;
    bool dropping = false;
    std::uint64_t tooLong = 0;
};
