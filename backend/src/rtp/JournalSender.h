#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtpmidi::journal {

// Table-of-contents bits of a channel journal. This format writes P, C, W, N
// and T only.
constexpr uint8_t kTocP = 0x80;
constexpr uint8_t kTocC = 0x40;
constexpr uint8_t kTocM = 0x20;
constexpr uint8_t kTocW = 0x10;
constexpr uint8_t kTocN = 0x08;
constexpr uint8_t kTocE = 0x04;
constexpr uint8_t kTocT = 0x02;
constexpr uint8_t kTocA = 0x01;

// What has been sent on one MIDI channel since the participant's slot was opened
// and the peer has not yet confirmed. Each entry keeps the sequence number of the
// packet that last carried it.
struct ChannelState {
    std::array<uint8_t, 128> noteVelocity{};
    std::array<uint8_t, 128> noteOffBits{};
    bool notesOn = false;
    bool noteOffSeen = false;
    std::array<uint8_t, 128> controllerValue{};
    std::array<bool, 128> controllerPresent{};
    bool controllersPresent = false;
    uint8_t program = 0;
    bool programValid = false;
    uint16_t pitchBend = 8192;
    bool pitchBendValid = false;
    uint8_t pressure = 0;
    bool pressureValid = false;
    std::array<uint16_t, 128> noteSeq{};
    std::array<uint16_t, 128> controllerSeq{};
    uint16_t programSeq = 0;
    uint16_t pitchBendSeq = 0;
    uint16_t pressureSeq = 0;
    uint16_t newestSeq = 0;

    bool active() const {
        return notesOn || noteOffSeen || controllersPresent || programValid || pitchBendValid || pressureValid;
    }
};

// The recovery journal kept for one participant. Channels are 1 to 16; calls
// with any other channel change nothing. Data bytes are kept as 7-bit values.
// A change belongs to the packet last given to stamp(); confirm() forgets what
// the peer reported received, so a peer that sends feedback gets a journal of
// only what it may have missed.
class JournalSender {
public:
    static constexpr int kChannels = 16;
    static constexpr size_t kNoLimit = SIZE_MAX;

    void reset();

    // The sequence number of the packet the next changes go out in.
    void stamp(uint16_t sequence) { stamp_ = sequence; }
    // The peer received every packet up to this one: their entries leave the journal.
    void confirm(uint16_t sequence);

    void noteOn(uint8_t channel, uint8_t note, uint8_t velocity);
    void noteOff(uint8_t channel, uint8_t note);
    void controlChange(uint8_t channel, uint8_t controller, uint8_t value);
    void programChange(uint8_t channel, uint8_t program);
    void channelPressure(uint8_t channel, uint8_t pressure);
    void pitchBend(uint8_t channel, int16_t value);

    // The journal for the packet with this sequence number, at most `budget`
    // bytes: when all channels do not fit, those changed most recently go first.
    // Empty when no channel has anything to say or none fits.
    std::vector<uint8_t> build(uint16_t sequence, size_t budget = kNoLimit) const;

    const ChannelState& channel(uint8_t channel) const { return channels_.at(channel - 1); }

    static void buildChannelJournal(std::vector<uint8_t>& out, uint8_t channel, const ChannelState& state,
                                    bool more);
    static void buildChapterC(std::vector<uint8_t>& out, const ChannelState& state);
    static void buildChapterN(std::vector<uint8_t>& out, const ChannelState& state);

private:
    ChannelState* state(uint8_t channel);

    std::array<ChannelState, kChannels> channels_{};
    uint16_t stamp_ = 0;
};

}  // namespace rtpmidi::journal
