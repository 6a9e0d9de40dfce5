#pragma once

#include "rtp/MidiCallbacks.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace rtpmidi {

// RTP data packets of payload type 0x61 carrying a MIDI command section.
namespace RtpMidiPacket {

constexpr uint8_t kPayloadType = 0x61;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxCommandBytes = 4095;
// What a data packet may take, so that it crosses an Ethernet path unfragmented.
constexpr size_t kMaxDatagramBytes = 1400;
constexpr size_t kMaxSysExBytes = 0x100000;

struct Header {
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
};

// Empty unless the datagram has 12 bytes, version 2 and payload type 0x61.
std::optional<Header> parseHeader(const uint8_t* data, size_t size);

// One data packet: RTP header, command section header (J set when a journal
// is given), the MIDI bytes, the journal. Empty when the command section is
// longer than 4095 bytes.
std::vector<uint8_t> build(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const uint8_t* midi,
                           size_t midiSize, const std::vector<uint8_t>& journal);

// What survives between the command sections of one sender.
struct StreamState {
    uint8_t runningStatus = 0;
    std::vector<uint8_t> sysexBuffer;
    bool sysexInProgress = false;

    void reset();
    // Drops a message in segments still on its way in; true when there was one.
    bool abandonSysEx();
};

struct SectionResult {
    size_t size = 0;       // header plus list; 0 when malformed
    bool journal = false;  // J flag of the header
    bool handled = false;  // some command was dispatched
    bool cut = false;      // the list ended early: a command in it could not be read
};

// Decodes a command section and fires the callbacks in list order.
SectionResult decodeCommandSection(const uint8_t* section, size_t size, StreamState& state,
                                   const MidiCallbacks& out);

}  // namespace RtpMidiPacket
}  // namespace rtpmidi
