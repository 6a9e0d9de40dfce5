/*
 * A table of optional handlers, one for each decoded MIDI message kind; the owner fills in only
 * the ones it needs.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace rtpmidi {

// Where decoded MIDI goes. Channels are 1 to 16; an empty callable is skipped.
struct MidiCallbacks {
    std::function<void(uint8_t channel, uint8_t note, uint8_t velocity)> noteOn;
    // Note-off carries a velocity too: the release velocity.
    std::function<void(uint8_t channel, uint8_t note, uint8_t velocity)> noteOff;
    std::function<void(uint8_t channel, uint8_t note, uint8_t pressure)> polyPressure;
    std::function<void(uint8_t channel, uint8_t controller, uint8_t value)> controlChange;
    std::function<void(uint8_t channel, uint8_t program)> programChange;
    std::function<void(uint8_t channel, uint8_t pressure)> channelPressure;
    std::function<void(uint8_t channel, int16_t value)> pitchBend;
    std::function<void(const uint8_t* data, size_t size)> systemExclusive;
    // These system real-time messages, like tune request below, carry no data bytes, so their
    // handlers take no arguments.
    std::function<void()> clock;
    std::function<void()> start;
    std::function<void()> continuePlayback;
    std::function<void()> stop;
    std::function<void()> activeSensing;
    std::function<void()> systemReset;
    std::function<void()> tuneRequest;
    std::function<void(uint8_t data)> timeCodeQuarterFrame;
    // A 14-bit position built from two 7-bit data bytes, so it fits in uint16_t.
    std::function<void(uint16_t position)> songPosition;
    std::function<void(uint8_t song)> songSelect;
};

}  // namespace rtpmidi
