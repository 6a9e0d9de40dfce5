#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Delivers each incoming MIDI message with its port index.
using MidiInputCallback = std::function<void(int, const std::vector<unsigned char>&)>;

// One received MIDI message, USB or RTP alike.
struct UsbMidiEvent {
    int64_t ms = 0;  // wall clock, milliseconds since the epoch
    int port = 0;
    std::string name;
    std::vector<unsigned char> bytes;
};
