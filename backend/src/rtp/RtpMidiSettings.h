#pragma once

#include <cstddef>

// Sizes of the RTP-MIDI session as this system uses it.
struct RtpMidiSettings {
    static constexpr size_t MaxParticipants = 25;
    static constexpr size_t MaxSessionNameLength = 64;
    static constexpr size_t MaxSendBytes = 4095;
};
