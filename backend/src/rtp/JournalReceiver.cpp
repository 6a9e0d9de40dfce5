/*
 * Reads the recovery journal that JournalSender writes and replays it. decode walks the journal
 * header, then each channel journal through parseChannelJournal, then the optional system journal,
 * and collects the events into a vector. parseJournal calls decode first and dispatches events to
 * the callbacks only when the whole journal checked out, so a malformed journal replays nothing.
 */
#include "rtp/JournalReceiver.h"

#include "rtp/ByteReader.h"
#include "rtp/JournalSender.h"

namespace rtpmidi::journal {
namespace {

using Kind = JournalEvent::Kind;

// A byte this format writes as 0x80 | value.
bool marked(ByteReader& in, uint8_t& value) {
    // A byte without the high bit set is rejected, because the sender always marks these bytes.
    if (!in.u8(value) || !(value & 0x80)) return false;
    value &= 0x7F;
    return true;
}

// Data bytes must have the high bit clear.
bool dataByte(ByteReader& in, uint8_t& value) { return in.u8(value) && value < 0x80; }

// k logs of (0x80 | number, 7-bit value of at least minValue), numbers ascending.
template <class Emit>
bool readLogs(ByteReader& in, uint8_t k, uint8_t minValue, Emit emit) {
    // Starting at -1 lets number 0 pass the ascending check; each later number must be strictly
    // larger, so duplicates fail.
    int previous = -1;
    for (uint8_t i = 0; i < k; ++i) {
        uint8_t number, value;
        if (!marked(in, number) || !dataByte(in, value) || value < minValue || number <= previous) return false;
        previous = number;
        emit(number, value);
    }
    return true;
}

}  // namespace

JournalCallbacks journalCallbacksFrom(const MidiCallbacks& midi) {
    JournalCallbacks j;
    j.noteOn = midi.noteOn;
    j.noteOff = midi.noteOff;
    j.controlChange = midi.controlChange;
    j.programChange = midi.programChange;
    j.pitchBend = midi.pitchBend;
    j.channelPressure = midi.channelPressure;
    j.systemReset = midi.systemReset;
    j.activeSensing = midi.activeSensing;
    return j;
}

bool JournalReceiver::parseChannelJournal(const uint8_t* chapters, size_t length, uint8_t channel, uint8_t toc,
                                          std::vector<JournalEvent>& events) {
    // The sender never writes chapters M, E or A, so any of those bits marks the journal as
    // foreign.
    if (toc & (kTocM | kTocE | kTocA)) return false;
    ByteReader in(chapters, length);
    uint8_t v;
    // Chapters are read in the fixed order P, C, W, N, T, the same order the sender writes them.
    if (toc & kTocP) {
        if (!marked(in, v)) return false;
        events.push_back({Kind::ProgramChange, channel, v});
    }
    if (toc & kTocC) {
        uint8_t k;
        // The sender never writes a C chapter with zero logs, so one is rejected.
        if (!marked(in, k) || k == 0) return false;
        if (!readLogs(in, k, 0, [&](uint8_t number, uint8_t value) {
                events.push_back({Kind::ControlChange, channel, number, value});
            }))
            return false;
    }
    if (toc & kTocW) {
        uint8_t lsb, msb;
        if (!marked(in, lsb) || !marked(in, msb)) return false;
        JournalEvent e{Kind::PitchBend, channel};
        // This undoes the sender's offset: lsb 0x00 and msb 0x40 give 0x2000 - 8192 = 0.
        e.bend = static_cast<int16_t>((msb << 7 | lsb) - 8192);
        events.push_back(e);
    }
    if (toc & kTocN) {
        uint8_t k, range;
        if (!marked(in, k) || !in.u8(range)) return false;
        // The range byte holds the first and last 8-note group of the note-off bitfields; 0xF0
        // means no bitfields follow.
        int low = range >> 4, high = range & 0x0F;
        if (low > high && range != 0xF0) return false;
        // The sender writes N only when there is a note-on log or a note-off bit, so an empty N is
        // foreign.
        if (k == 0 && range == 0xF0) return false;
        // A velocity of 0 would mean a note-off, so logged velocities must be at least 1.
        if (!readLogs(in, k, 1, [&](uint8_t note, uint8_t velocity) {
                events.push_back({Kind::NoteOn, channel, note, velocity});
            }))
            return false;
        for (int g = low; g <= high; ++g) {
            uint8_t bits;
            if (!in.u8(bits)) return false;
            for (int i = 0; i < 8; ++i)
                if (bits & (0x80 >> i)) events.push_back({Kind::NoteOff, channel, static_cast<uint8_t>(g * 8 + i), 0});
        }
    }
    if (toc & kTocT) {
        if (!marked(in, v)) return false;
        events.push_back({Kind::ChannelPressure, channel, v});
    }
    // Every chapter byte must be used; leftover bytes mean the TOC and the length disagree.
    return in.atEnd();
}

std::optional<std::vector<JournalEvent>> JournalReceiver::decode(const uint8_t* bytes, size_t length) {
    ByteReader in(bytes, length);
    uint8_t flags;
    uint16_t checkpoint;
    // The header is a flags byte and then a 16-bit checkpoint sequence; the sender never sets bits
    // 0x70.
    if (!in.u8(flags) || !in.u16(checkpoint) || (flags & 0x70)) return std::nullopt;
    const bool systemJournal = flags & 0x80;
    const int count = flags & 0x0F;

    std::vector<JournalEvent> events;
    int previousChannel = 0;
    for (int i = 0; i < count; ++i) {
        uint8_t b0, b1, toc;
        if (!in.u8(b0) || !in.u8(b1) || !in.u8(toc)) return std::nullopt;
        // The channel journal's 10-bit length is made of the low two bits of b0 and all of b1, and
        // it counts the 3 header bytes too.
        size_t chLength = static_cast<size_t>(b0 & 0x03) << 8 | b1;
        // The channel is stored as 0 to 15 in bits 3 to 6 and reported as 1 to 16.
        uint8_t channel = static_cast<uint8_t>(((b0 >> 3) & 0x0F) + 1);
        bool more = b0 & 0x80;
        bool last = i == count - 1;
        // Channels must strictly ascend, which rejects duplicates; starting previousChannel at 0
        // still allows channel 1.
        if ((b0 & 0x04) || chLength < 3 || channel <= previousChannel) return std::nullopt;
        // The 0x80 bit must be set on every channel journal that has another part after it,
        // whether that part is a channel or the system journal.
        if (more != (!last || systemJournal)) return std::nullopt;
        const uint8_t* chapters = nullptr;
        if (!in.view(chLength - 3, chapters)) return std::nullopt;
        if (!parseChannelJournal(chapters, chLength - 3, channel, toc, events)) return std::nullopt;
        previousChannel = channel;
    }

    if (systemJournal) {
        uint8_t b0, b1;
        if (!in.u8(b0) || !in.u8(b1)) return std::nullopt;
        size_t sysLength = static_cast<size_t>(b0 & 0x03) << 8 | b1;
        // The system journal must fill exactly the rest of the datagram.
        if (sysLength < 2 || sysLength - 2 != in.remaining()) return std::nullopt;
        size_t used = 0;
        if ((b0 & 0x40) && sysLength > 2) {
            uint8_t d;
            // sysLength above 2 guarantees that a byte remains, so this read cannot fail.
            in.u8(d);
            used = 1;
            if (d & 0x80) events.push_back({Kind::SystemReset});
        }
        if ((b0 & 0x20) && sysLength - 2 > used) events.push_back({Kind::ActiveSensing});
        // Any further system bytes are skipped rather than decoded.
        in.skip(in.remaining());
    }
    if (!in.atEnd()) return std::nullopt;
    return events;
}

bool JournalReceiver::parseJournal(const uint8_t* bytes, size_t length, const JournalCallbacks& callbacks) {
    auto events = decode(bytes, length);
    if (!events) return false;
    for (const auto& e : *events) {
        switch (e.kind) {
            case Kind::NoteOn: if (callbacks.noteOn) callbacks.noteOn(e.channel, e.a, e.b); break;
            // Note-offs always reach the callback with velocity 0.
            case Kind::NoteOff: if (callbacks.noteOff) callbacks.noteOff(e.channel, e.a, 0); break;
            case Kind::ControlChange:
                if (callbacks.controlChange) callbacks.controlChange(e.channel, e.a, e.b);
                break;
            case Kind::ProgramChange: if (callbacks.programChange) callbacks.programChange(e.channel, e.a); break;
            case Kind::PitchBend: if (callbacks.pitchBend) callbacks.pitchBend(e.channel, e.bend); break;
            case Kind::ChannelPressure:
                if (callbacks.channelPressure) callbacks.channelPressure(e.channel, e.a);
                break;
            case Kind::SystemReset: if (callbacks.systemReset) callbacks.systemReset(); break;
            case Kind::ActiveSensing: if (callbacks.activeSensing) callbacks.activeSensing(); break;
        }
    }
    return true;
}

}  // namespace rtpmidi::journal
