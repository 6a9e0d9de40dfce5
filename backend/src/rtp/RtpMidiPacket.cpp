/*
 * Builds RTP-MIDI data packets and decodes their command sections into MidiCallbacks.
 * decodeCommandSection reads the section header (B, J, Z and P flags and a 4- or 12-bit length),
 * then hands the list to ListDecoder. ListDecoder walks the delta times and commands, keeps
 * running status, and gathers SysEx segments into StreamState. StreamState outlives a section, so
 * running status and a SysEx still on its way carry into the sender's next section. The caller
 * must therefore pass the same state for every section of one sender.
 */
#include "rtp/RtpMidiPacket.h"

#include "rtp/ByteReader.h"

namespace rtpmidi::RtpMidiPacket {
namespace {

// These are bits of the section's first byte. B selects the two-byte length, J says a journal
// follows, Z says the first command has a delta time, and P lets the list start with the running
// status left by the previous section.
constexpr uint8_t kFlagB = 0x80;
constexpr uint8_t kFlagJ = 0x40;
constexpr uint8_t kFlagZ = 0x20;
constexpr uint8_t kFlagP = 0x10;

// Calls the callback only when it is set, so callbacks the receiver leaves empty are skipped.
template <class F, class... Args>
void fire(const F& callback, Args... args) {
    if (callback) callback(args...);
}

// Walks one command list; pos always stays within [0, size].
class ListDecoder {
public:
    ListDecoder(const uint8_t* list, size_t size, StreamState& state, const MidiCallbacks& out)
        : list_(list), size_(size), state_(state), out_(out) {}

    // A delta time comes before every command but the first, and before the first as well when Z
    // is set. resume_ skips it when the previous command stopped at a status byte. Running status
    // is written back to the state at the end for the next section.
    bool run(bool firstHasDelta, uint8_t runningStatus) {
        running_ = runningStatus;
        bool first = true;
        while (pos_ < size_) {
            if ((!first || firstHasDelta) && !resume_) {
                skipDeltaTime();
                if (pos_ >= size_) break;
            }
            first = false;
            resume_ = false;
            command();
        }
        state_.runningStatus = running_;
        return handled_;
    }

    // The list ended before its end: something in it could not be read.
    bool cut() const { return cut_; }

private:
    // A delta time is a run of bytes with the top bit set, ended by one byte without it. A list
    // that ends inside one leaves pos_ at size_.
    void skipDeltaTime() {
        while (pos_ < size_ && (list_[pos_] & 0x80)) ++pos_;
        if (pos_ < size_) ++pos_;
    }

    void command() {
        uint8_t e = list_[pos_];
        // Real-time bytes (F8-FF) leave running status and any SysEx in progress alone.
        if (e >= 0xF8) {
            ++pos_;
            handled_ = true;
            realTime(e);
        } else if (e >= 0xF0) {
            ++pos_;
            handled_ = true;
            // System common bytes cancel running status, both in the state and in this walk.
            state_.runningStatus = 0;
            running_ = 0;
            systemMessage(e);
        } else if (e < 0x80 && state_.sysexInProgress) {
            handled_ = true;
            sysexContinuation();
        } else if (e >= 0x80) {
            ++pos_;
            handled_ = true;
            // A channel status byte ends any unfinished SysEx.
            discardSysEx();
            running_ = e;
            channelMessage(e);
        } else if (running_) {
            handled_ = true;
            channelMessage(running_);
        } else {
            ++pos_;  // data byte without a status: skipped
        }
    }

    void realTime(uint8_t e) {
        switch (e) {
            case 0xF8: fire(out_.clock); break;
            case 0xFA: fire(out_.start); break;
            case 0xFB: fire(out_.continuePlayback); break;
            case 0xFC: fire(out_.stop); break;
            case 0xFE: fire(out_.activeSensing); break;
            case 0xFF: fire(out_.systemReset); break;
            default: break;
        }
    }

    void channelMessage(uint8_t status) {
        uint8_t kind = status & 0xF0;
        uint8_t channel = static_cast<uint8_t>((status & 0x0F) + 1);
        // Program change and channel pressure take one data byte, the others two. Too few bytes
        // left cuts the list.
        size_t needed = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        if (size_ - pos_ < needed) {
            pos_ = size_;
            cut_ = true;
            return;
        }
        if (!dataBytes(needed)) return;
        uint8_t d1 = list_[pos_];
        uint8_t d2 = needed == 2 ? list_[pos_ + 1] : 0;
        pos_ += needed;
        switch (kind) {
            case 0x80: fire(out_.noteOff, channel, d1, d2); break;
            case 0x90:
                // A note on with velocity 0 is delivered as a note off.
                if (d2) fire(out_.noteOn, channel, d1, d2);
                else fire(out_.noteOff, channel, d1, uint8_t{0});
                break;
            case 0xA0: fire(out_.polyPressure, channel, d1, d2); break;
            case 0xB0: fire(out_.controlChange, channel, d1, d2); break;
            case 0xC0: fire(out_.programChange, channel, d1); break;
            case 0xD0: fire(out_.channelPressure, channel, d1); break;
            // Two 7-bit bytes, low first, centred on 8192: d1 0 and d2 0x40 give 0, 0x7F and 0x7F
            // give 8191, and 0 and 0 give -8192.
            case 0xE0: fire(out_.pitchBend, channel, static_cast<int16_t>((d2 * 128 + d1) - 8192)); break;
            default: break;
        }
    }

    void systemMessage(uint8_t status) {
        size_t left = size_ - pos_;
        switch (status) {
            case 0xF0:
                // A new SysEx drops whatever was gathered before it.
                state_.sysexBuffer.clear();
                state_.sysexInProgress = true;
                sysexContinuation();
                break;
            case 0xF1:
                if (left >= 1 && dataBytes(1)) fire(out_.timeCodeQuarterFrame, list_[pos_++]);
                break;
            case 0xF2:
                if (left >= 2 && dataBytes(2)) {
                    // Song position is 14 bits, low byte first: 0x10 and 0x02 give 272.
                    uint16_t position = static_cast<uint16_t>(list_[pos_] + list_[pos_ + 1] * 128);
                    pos_ += 2;
                    fire(out_.songPosition, position);
                } else if (left < 2) {
                    pos_ = size_;
                    cut_ = true;
                }
                break;
            case 0xF3:
                if (left >= 1 && dataBytes(1)) fire(out_.songSelect, list_[pos_++]);
                break;
            case 0xF6: fire(out_.tuneRequest); break;
            // An F7 that opens a segment continues the message in progress. Without a message in
            // progress, it starts a segment of a message whose start was never seen.
            case 0xF7:
                if (state_.sysexInProgress) sysexContinuation();
                else skipSegment();
                break;
            default: break;
        }
    }

    // The next n bytes are data bytes. A status byte where data belongs ends the
    // command unfinished, as in a MIDI stream: nothing of it is delivered, and the
    // walk goes on at that byte as the next command (a peer that writes a long
    // delta time wrongly leaves a stray byte before its command). A real-time
    // byte there ends the list: what follows it can no longer be trusted.
    bool dataBytes(size_t n) {
        // Both outcomes drop running status, so any data bytes that follow without a status byte
        // are skipped.
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = list_[pos_ + i];
            if (!(b & 0x80)) continue;
            running_ = 0;
            if (b >= 0xF8) {
                pos_ = size_;
                cut_ = true;
            } else {
                pos_ += i;
                resume_ = true;
            }
            return false;
        }
        return true;
    }

    void sysexContinuation() {
        while (pos_ < size_) {
            uint8_t b = list_[pos_];
            if (b < 0x80) {
                // Bytes beyond kMaxSysExBytes are dropped, but the message still ends and is
                // delivered with what was kept.
                if (state_.sysexBuffer.size() < kMaxSysExBytes) state_.sysexBuffer.push_back(b);
                ++pos_;
            } else if (b == 0xF0) {
                ++pos_;  // segment ends; the message goes on later
                return;
            } else if (b == 0xF7) {
                ++pos_;
                std::vector<uint8_t> message;
                // Moving the bytes into a local clears the state before the callback runs, and the
                // buffer's storage leaves with the message.
                message.swap(state_.sysexBuffer);
                state_.sysexInProgress = false;
                fire(out_.systemExclusive, static_cast<const uint8_t*>(message.data()), message.size());
                return;
            } else if (b == 0xF4) {
                ++pos_;
                discardSysEx();
                return;
            } else if (b >= 0xF8) {
                // Real-time bytes may sit inside a SysEx and are delivered at once.
                ++pos_;
                realTime(b);
            } else {
                discardSysEx();  // the status byte is left for the list walk
                return;
            }
        }
    }

    // A segment of a message whose start never came: its end byte (F0, F7 or
    // F4) must not be read as the start of another.
    void skipSegment() {
        while (pos_ < size_) {
            uint8_t b = list_[pos_];
            if (b < 0x80) {
                ++pos_;
            } else if (b >= 0xF8) {
                ++pos_;
                realTime(b);
            } else {
                if (b == 0xF0 || b == 0xF7 || b == 0xF4) ++pos_;
                return;
            }
        }
    }

    void discardSysEx() {
        state_.sysexBuffer.clear();
        state_.sysexInProgress = false;
    }

    const uint8_t* list_;
    size_t size_;
    size_t pos_ = 0;
    StreamState& state_;
    const MidiCallbacks& out_;
    uint8_t running_ = 0;
    bool handled_ = false;
    bool resume_ = false;  // the next command starts at pos_, without a delta time
    bool cut_ = false;
};

}  // namespace

// Unlike a plain clear, this also gives back the buffer's storage.
void StreamState::reset() {
    runningStatus = 0;
    sysexBuffer.clear();
    sysexBuffer.shrink_to_fit();
    sysexInProgress = false;
}

bool StreamState::abandonSysEx() {
    const bool was = sysexInProgress;
    // Swapping with an empty vector frees the storage, which may hold up to kMaxSysExBytes.
    std::vector<uint8_t>().swap(sysexBuffer);
    sysexInProgress = false;
    return was;
}

std::optional<Header> parseHeader(const uint8_t* data, size_t size) {
    ByteReader in(data, size);
    uint8_t b0, b1;
    Header h;
    if (size < kHeaderSize || !in.u8(b0) || !in.u8(b1) || !in.u16(h.sequence) || !in.u32(h.timestamp) ||
        !in.u32(h.ssrc))
        return std::nullopt;
    // The top two bits of the first byte must give version 2. The marker bit in the second byte is
    // ignored.
    if ((b0 & 0xC0) != 0x80 || (b1 & 0x7F) != kPayloadType) return std::nullopt;
    return h;
}

std::vector<uint8_t> build(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, const uint8_t* midi,
                           size_t midiSize, const std::vector<uint8_t>& journal) {
    // A null midi pointer is accepted only with size 0.
    if (midiSize > kMaxCommandBytes || (!midi && midiSize)) return {};
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + 2 + midiSize + journal.size());
    // Version 2, with no padding, extension or CSRCs and the marker clear.
    out.push_back(0x80);
    out.push_back(kPayloadType);
    detail::pushU16be(out, sequence);
    detail::pushU32be(out, timestamp);
    detail::pushU32be(out, ssrc);
    uint8_t j = journal.empty() ? 0 : kFlagJ;
    // Up to 15 bytes fit the one-byte header. Longer lists set B and split the 12-bit length: 300
    // (0x12C) gives 0x81 then 0x2C when there is no journal. Z and P stay clear, so the first
    // command carries no delta time and takes no running status from an earlier packet.
    if (midiSize <= 15) {
        out.push_back(static_cast<uint8_t>(j | midiSize));
    } else {
        out.push_back(static_cast<uint8_t>(kFlagB | j | (midiSize >> 8)));
        out.push_back(static_cast<uint8_t>(midiSize & 0xFF));
    }
    if (midiSize) out.insert(out.end(), midi, midi + midiSize);
    out.insert(out.end(), journal.begin(), journal.end());
    return out;
}

SectionResult decodeCommandSection(const uint8_t* section, size_t size, StreamState& state,
                                   const MidiCallbacks& out) {
    SectionResult result;
    ByteReader in(section, size);
    uint8_t header;
    // A result with size 0 means the section could not be read: there was no header byte, no
    // second length byte, or a list longer than what is left.
    if (!in.u8(header)) return result;
    result.journal = (header & kFlagJ) != 0;
    size_t length = header & 0x0F;
    if (header & kFlagB) {
        uint8_t low;
        if (!in.u8(low)) return result;
        length = length * 256 + low;
    }
    const uint8_t* list = nullptr;
    if (!in.view(length, list)) return result;
    // Without P the list starts with no running status, whatever the state holds.
    uint8_t running = (header & kFlagP) ? state.runningStatus : 0;
    ListDecoder decoder(list, length, state, out);
    result.handled = decoder.run((header & kFlagZ) != 0, running);
    result.cut = decoder.cut();
    // The size covers the header plus the list. When J is set, the journal starts at this offset.
    result.size = in.position();
    return result;
}

}  // namespace rtpmidi::RtpMidiPacket
