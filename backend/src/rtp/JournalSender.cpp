/*
 * Keeps, for each MIDI channel, the latest program, controllers, pitch bend, pressure, note
 * velocities and note-off marks, each stamped with stamp_ when it changed. build turns the active
 * channels into a journal, in the chapter order JournalReceiver expects, and drops the least
 * recently changed channels when the journal exceeds a byte budget. confirm removes everything
 * stamped at or before an acknowledged sequence, so later journals repeat only what the peer may
 * still lack. reset clears all of it.
 */
#include "rtp/JournalSender.h"

#include "rtp/ByteReader.h"

#include <algorithm>

namespace rtpmidi::journal {
namespace {

// Log counts go into 7 bits after the 0x80 mark, so at most 127 logs fit.
constexpr size_t kMaxLogs = 127;

// Sequence numbers wrap: `seq` is at or before `mark` when it lies in the half behind it.
bool atOrBefore(uint16_t seq, uint16_t mark) { return static_cast<int16_t>(static_cast<uint16_t>(seq - mark)) <= 0; }

}  // namespace

void JournalSender::reset() {
    channels_.fill(ChannelState{});
    stamp_ = 0;
}

void JournalSender::confirm(uint16_t sequence) {
    for (auto& s : channels_) {
        if (!s.active()) continue;
        for (int n = 0; n < 128; ++n) {
            // A note's on velocity and off mark share one stamp, so confirming the note clears
            // both.
            if (!atOrBefore(s.noteSeq[n], sequence)) continue;
            s.noteVelocity[n] = 0;
            s.noteOffBits[n] = 0;
        }
        for (int n = 0; n < 128; ++n)
            if (s.controllerPresent[n] && atOrBefore(s.controllerSeq[n], sequence)) s.controllerPresent[n] = false;
        if (s.programValid && atOrBefore(s.programSeq, sequence)) s.programValid = false;
        if (s.pitchBendValid && atOrBefore(s.pitchBendSeq, sequence)) s.pitchBendValid = false;
        if (s.pressureValid && atOrBefore(s.pressureSeq, sequence)) s.pressureValid = false;
        // The summary flags are recomputed because clearing entries may leave a channel with
        // nothing to send.
        const auto any = [](const auto& a, auto pred) { return std::any_of(a.begin(), a.end(), pred); };
        s.notesOn = any(s.noteVelocity, [](uint8_t v) { return v > 0; });
        s.noteOffSeen = any(s.noteOffBits, [](uint8_t b) { return b != 0; });
        s.controllersPresent = any(s.controllerPresent, [](bool b) { return b; });
    }
}

ChannelState* JournalSender::state(uint8_t channel) {
    // Channels are numbered from 1, so 0 or anything past kChannels is ignored.
    if (channel < 1 || channel > kChannels) return nullptr;
    return &channels_[channel - 1];
}

void JournalSender::noteOn(uint8_t channel, uint8_t note, uint8_t velocity) {
    velocity &= 0x7F;
    // A velocity of 0 is treated as a note-off, as in MIDI.
    if (velocity == 0) return noteOff(channel, note);
    auto* s = state(channel);
    if (!s) return;
    note &= 0x7F;
    // A new note-on replaces any pending note-off mark for the same note.
    s->noteVelocity[note] = velocity;
    s->noteOffBits[note] = 0;
    s->notesOn = true;
    s->noteSeq[note] = s->newestSeq = stamp_;
}

void JournalSender::noteOff(uint8_t channel, uint8_t note) {
    auto* s = state(channel);
    if (!s) return;
    note &= 0x7F;
    s->noteVelocity[note] = 0;
    s->noteOffBits[note] = 1;
    s->noteOffSeen = true;
    s->noteSeq[note] = s->newestSeq = stamp_;
    // Other notes may still be sounding, so notesOn is recomputed rather than cleared.
    s->notesOn = std::any_of(s->noteVelocity.begin(), s->noteVelocity.end(), [](uint8_t v) { return v > 0; });
}

void JournalSender::controlChange(uint8_t channel, uint8_t controller, uint8_t value) {
    auto* s = state(channel);
    if (!s) return;
    controller &= 0x7F;
    // The value is masked to 7 bits so it passes the receiver's data-byte check.
    s->controllerValue[controller] = value & 0x7F;
    s->controllerPresent[controller] = true;
    s->controllersPresent = true;
    s->controllerSeq[controller] = s->newestSeq = stamp_;
}

void JournalSender::programChange(uint8_t channel, uint8_t program) {
    auto* s = state(channel);
    if (!s) return;
    s->program = program & 0x7F;
    s->programValid = true;
    s->programSeq = s->newestSeq = stamp_;
}

void JournalSender::channelPressure(uint8_t channel, uint8_t pressure) {
    auto* s = state(channel);
    if (!s) return;
    s->pressure = pressure & 0x7F;
    s->pressureValid = true;
    s->pressureSeq = s->newestSeq = stamp_;
}

void JournalSender::pitchBend(uint8_t channel, int16_t value) {
    auto* s = state(channel);
    if (!s) return;
    // The bend is stored offset by 8192 in the range 0 to 16383: -8192 gives 0, 0 gives 8192, and
    // values beyond either end are clamped.
    s->pitchBend = static_cast<uint16_t>(std::clamp<int>(value, -8192, 8191) + 8192);
    s->pitchBendValid = true;
    s->pitchBendSeq = s->newestSeq = stamp_;
}

void JournalSender::buildChapterC(std::vector<uint8_t>& out, const ChannelState& state) {
    size_t k = std::min<size_t>(std::count(state.controllerPresent.begin(), state.controllerPresent.end(), true),
                                kMaxLogs);
    if (k == 0) return;
    out.push_back(static_cast<uint8_t>(0x80 | k));
    // Walking the controller numbers upward writes the logs in ascending order, which the receiver
    // requires; when more than 127 controllers are present, the highest ones are left out.
    for (size_t n = 0, written = 0; n < 128 && written < k; ++n) {
        if (!state.controllerPresent[n]) continue;
        out.push_back(static_cast<uint8_t>(0x80 | n));
        out.push_back(state.controllerValue[n]);
        ++written;
    }
}

void JournalSender::buildChapterN(std::vector<uint8_t>& out, const ChannelState& state) {
    size_t k = std::min<size_t>(
        std::count_if(state.noteVelocity.begin(), state.noteVelocity.end(), [](uint8_t v) { return v > 0; }),
        kMaxLogs);
    int low = -1, high = -1;
    for (int n = 0; n < 128; ++n) {
        if (!state.noteOffBits[n]) continue;
        // Groups hold 8 notes each, so note-offs on notes 9 and 20 give low 1 and high 2, and the
        // range byte is 0x12.
        if (low < 0) low = n / 8;
        high = n / 8;
    }
    // With no note on and no note off, the chapter is omitted and buildChannelJournal leaves its
    // TOC bit clear.
    if (k == 0 && low < 0) return;
    out.push_back(static_cast<uint8_t>(0x80 | k));
    // 0xF0 would otherwise mean low 15 above high 0, a range that cannot occur, so it marks that
    // there are no note-offs.
    out.push_back(low < 0 ? 0xF0 : static_cast<uint8_t>(low << 4 | high));
    for (size_t n = 0, written = 0; n < 128 && written < k; ++n) {
        if (!state.noteVelocity[n]) continue;
        out.push_back(static_cast<uint8_t>(0x80 | n));
        out.push_back(state.noteVelocity[n]);
        ++written;
    }
    for (int g = low; low >= 0 && g <= high; ++g) {
        uint8_t bits = 0;
        for (int i = 0; i < 8; ++i)
            if (state.noteOffBits[g * 8 + i]) bits |= static_cast<uint8_t>(0x80 >> i);
        out.push_back(bits);
    }
}

void JournalSender::buildChannelJournal(std::vector<uint8_t>& out, uint8_t channel, const ChannelState& state,
                                        bool more) {
    std::vector<uint8_t> chapters;
    uint8_t toc = 0;
    auto chapter = [&](uint8_t bit, auto&& write) {
        size_t before = chapters.size();
        write();
        // A TOC bit is set only when its chapter actually wrote bytes.
        if (chapters.size() > before) toc |= bit;
    };
    chapter(kTocP, [&] {
        if (state.programValid) chapters.push_back(static_cast<uint8_t>(0x80 | state.program));
    });
    chapter(kTocC, [&] {
        if (state.controllersPresent) buildChapterC(chapters, state);
    });
    chapter(kTocW, [&] {
        if (!state.pitchBendValid) return;
        chapters.push_back(static_cast<uint8_t>(0x80 | (state.pitchBend & 0x7F)));
        chapters.push_back(static_cast<uint8_t>(0x80 | ((state.pitchBend >> 7) & 0x7F)));
    });
    chapter(kTocN, [&] {
        if (state.notesOn || state.noteOffSeen) buildChapterN(chapters, state);
    });
    chapter(kTocT, [&] {
        if (state.pressureValid) chapters.push_back(static_cast<uint8_t>(0x80 | state.pressure));
    });
    // The length counts the three header bytes too, so 4 bytes of chapters give 7.
    size_t length = 3 + chapters.size();
    // The top two length bits go in b0; for channel 10 with length 7, b0 is 9 << 3 = 0x48 and the
    // next byte is 0x07.
    out.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | ((channel - 1) & 0x0F) << 3 | ((length >> 8) & 0x03)));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    out.push_back(toc);
    out.insert(out.end(), chapters.begin(), chapters.end());
}

std::vector<uint8_t> JournalSender::build(uint16_t sequence, size_t budget) const {
    constexpr size_t kHeader = 3;
    struct Part {
        int channel;
        std::vector<uint8_t> bytes;
    };
    std::vector<Part> parts;
    size_t total = kHeader;
    for (int i = 0; i < kChannels; ++i) {
        if (!channels_[i].active()) continue;
        parts.push_back({i, {}});
        // Each part is built with the more bit clear; the bit is set later, once it is known which
        // part comes last.
        buildChannelJournal(parts.back().bytes, static_cast<uint8_t>(i + 1), channels_[i], false);
        total += parts.back().bytes.size();
    }
    if (total > budget) {
        // What changed last is likeliest to be what the peer missed.
        std::vector<size_t> order(parts.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        // The unsigned 16-bit difference handles wrap: at sequence 100, a newestSeq of 98 gives
        // age 2 and a newestSeq of 60 gives age 40, so the channel changed at 98 is considered
        // first.
        const auto age = [&](size_t k) { return static_cast<uint16_t>(sequence - channels_[parts[k].channel].newestSeq); };
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return age(a) < age(b); });
        std::vector<bool> keep(parts.size(), false);
        size_t used = kHeader;
        // The selection is greedy: a part that does not fit is skipped, and smaller, older parts
        // may still be kept.
        for (size_t k : order)
            if (used + parts[k].bytes.size() <= budget) {
                keep[k] = true;
                used += parts[k].bytes.size();
            }
        std::vector<Part> kept;
        for (size_t k = 0; k < parts.size(); ++k)
            if (keep[k]) kept.push_back(std::move(parts[k]));
        parts = std::move(kept);
    }
    // When no channel is active, or none fits the budget, no journal is sent at all.
    if (parts.empty()) return {};
    std::vector<uint8_t> out;
    // The system-journal bit and bits 0x70 stay clear; only the channel count is set.
    out.push_back(static_cast<uint8_t>(parts.size() & 0x0F));
    detail::pushU16be(out, sequence);
    for (size_t k = 0; k < parts.size(); ++k) {
        // Every part but the last gets 0x80 in its first byte, which matches the receiver's more
        // check when there is no system journal.
        if (k + 1 < parts.size()) parts[k].bytes[0] |= 0x80;
        out.insert(out.end(), parts[k].bytes.begin(), parts[k].bytes.end());
    }
    return out;
}

}  // namespace rtpmidi::journal
