#pragma once

#include <array>
#include <cstdint>
#include <vector>

// What the router needs of a surface driver attached to a port.
class MidiSurface {
public:
    static constexpr int kFaders = 9;  // eight strips and the master

    virtual ~MidiSurface() = default;
    // A message received on the surface's port.
    virtual void feedMidi(const std::vector<unsigned char>& bytes) = 0;
    // Sends a message on the surface's own output.
    virtual void sendVec(const std::vector<unsigned char>& bytes) = 0;
    // Messages its output had no room for, since the driver was made; any thread.
    virtual std::uint64_t droppedMessages() { return 0; }
    // The 14-bit fader positions, fader 0 first, the master last.
    virtual std::array<int, kFaders> faderPositions() = 0;
};
