#pragma once

#include "midi/ports/MidiPortLayer.h"

#include <cstddef>

// Joins a SysEx message a port received in parts. One longer than the limit is
// dropped up to its end rather than kept growing.
class SysExJoin {
public:
    explicit SysExJoin(std::size_t limit) : limit(limit) {}

    // Hands `deliver` the whole message this part completes, or the part itself
    // when it is not a piece of a SysEx message.
    template <class Deliver>
    void add(const MidiBytes& part, Deliver&& deliver) {
        if (open) {
            dropping = dropping || joined.size() + part.size() > limit;
            if (!dropping) joined.insert(joined.end(), part.begin(), part.end());
            if (part.back() != 0xF7) return;
            if (!dropping) deliver(joined);
            joined.clear();
            open = dropping = false;
        } else if (part.front() == 0xF0 && part.back() != 0xF7) {
            joined = part;
            open = true;
        } else {
            deliver(part);
        }
    }

private:
    std::size_t limit;
    MidiBytes joined;
    bool open = false;
    bool dropping = false;
};
