#include "rtp/JournalSender.h"

#include "rtp/ByteReader.h"

#include <algorithm>

namespace rtpmidi::journal {
namespace {

constexpr size_t kMaxLogs = 127;

}  // namespace

void JournalSender::reset() { channels_.fill(ChannelState{}); }

ChannelState* JournalSender::state(uint8_t channel) {
    if (channel < 1 || channel > kChannels) return nullptr;
    return &channels_[channel - 1];
}

void JournalSender::noteOn(uint8_t channel, uint8_t note, uint8_t velocity) {
    velocity &= 0x7F;
    if (velocity == 0) return noteOff(channel, note);
    auto* s = state(channel);
    if (!s) return;
    note &= 0x7F;
    s->noteVelocity[note] = velocity;
    s->noteOffBits[note] = 0;
    s->notesOn = true;
}

void JournalSender::noteOff(uint8_t channel, uint8_t note) {
    auto* s = state(channel);
    if (!s) return;
    note &= 0x7F;
    s->noteVelocity[note] = 0;
    s->noteOffBits[note] = 1;
    s->noteOffSeen = true;
    s->notesOn = std::any_of(s->noteVelocity.begin(), s->noteVelocity.end(), [](uint8_t v) { return v > 0; });
}

void JournalSender::controlChange(uint8_t channel, uint8_t controller, uint8_t value) {
    auto* s = state(channel);
    if (!s) return;
    controller &= 0x7F;
    s->controllerValue[controller] = value & 0x7F;
    s->controllerPresent[controller] = true;
    s->controllersPresent = true;
}

void JournalSender::programChange(uint8_t channel, uint8_t program) {
    auto* s = state(channel);
    if (!s) return;
    s->program = program & 0x7F;
    s->programValid = true;
}

void JournalSender::channelPressure(uint8_t channel, uint8_t pressure) {
    auto* s = state(channel);
    if (!s) return;
    s->pressure = pressure & 0x7F;
    s->pressureValid = true;
}

void JournalSender::pitchBend(uint8_t channel, int16_t value) {
    auto* s = state(channel);
    if (!s) return;
    s->pitchBend = static_cast<uint16_t>(std::clamp<int>(value, -8192, 8191) + 8192);
    s->pitchBendValid = true;
}

void JournalSender::buildChapterC(std::vector<uint8_t>& out, const ChannelState& state) {
    size_t k = std::min<size_t>(std::count(state.controllerPresent.begin(), state.controllerPresent.end(), true),
                                kMaxLogs);
    if (k == 0) return;
    out.push_back(static_cast<uint8_t>(0x80 | k));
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
        if (low < 0) low = n / 8;
        high = n / 8;
    }
    if (k == 0 && low < 0) return;
    out.push_back(static_cast<uint8_t>(0x80 | k));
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
    size_t length = 3 + chapters.size();
    out.push_back(static_cast<uint8_t>((more ? 0x80 : 0) | ((channel - 1) & 0x0F) << 3 | ((length >> 8) & 0x03)));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    out.push_back(toc);
    out.insert(out.end(), chapters.begin(), chapters.end());
}

std::vector<uint8_t> JournalSender::build(uint16_t sequence) const {
    int count = 0, last = -1;
    for (int i = 0; i < kChannels; ++i)
        if (channels_[i].active()) {
            ++count;
            last = i;
        }
    if (count == 0) return {};
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(count & 0x0F));
    detail::pushU16be(out, sequence);
    for (int i = 0; i < kChannels; ++i)
        if (channels_[i].active())
            buildChannelJournal(out, static_cast<uint8_t>(i + 1), channels_[i], i != last);
    return out;
}

}  // namespace rtpmidi::journal
