// Encode and decode of one RTP-MIDI data packet, with an empty journal and
// with a control-surface journal (nine pitch bends, 32 controllers, 20 notes).
#include "rtp/JournalReceiver.h"
#include "rtp/JournalSender.h"
#include "rtp/RtpMidiPacket.h"

#include <benchmark/benchmark.h>

using namespace rtpmidi;

namespace {

// Builds the journal a control surface leaves: pitch bends on channels 1 to 9 from -3300 (ch 1:
// 700 - 4000) up to 2300 (ch 9: 6300 - 4000), controllers 16 to 47 on channel 1 with values 0 to
// 31, and notes 0, 2, up to 38 at velocity 127.
journal::JournalSender surfaceJournal() {
    journal::JournalSender j;
    for (uint8_t ch = 1; ch <= 9; ++ch) j.pitchBend(ch, static_cast<int16_t>(ch * 700 - 4000));
    for (uint8_t cc = 0; cc < 32; ++cc) j.controlChange(1, static_cast<uint8_t>(16 + cc), cc);
    for (uint8_t n = 0; n < 20; ++n) j.noteOn(1, static_cast<uint8_t>(n * 2), 127);
    return j;
}

// A pitch bend on channel 1 with LSB 0 and MSB 0x40, the centre value 8192.
const uint8_t kMessage[3] = {0xE0, 0x00, 0x40};

void encode(benchmark::State& state, const journal::JournalSender& j) {
    uint16_t seq = 0;
    for (auto _ : state) {
        // A new sequence number each pass, so the journal is rebuilt for it as it would be for
        // each sent packet; that build counts in the time.
        ++seq;
        auto packet = RtpMidiPacket::build(seq, 1234, 0x01020304, kMessage, sizeof kMessage, j.build(seq));
        benchmark::DoNotOptimize(packet.data());
    }
}

void decode(benchmark::State& state, const journal::JournalSender& j) {
    // Built once outside the loop, so only header parsing, command decoding and journal parsing
    // are timed. The same StreamState carries over from pass to pass.
    auto packet = RtpMidiPacket::build(1, 1234, 0x01020304, kMessage, sizeof kMessage, j.build(1));
    MidiCallbacks cb;
    journal::JournalCallbacks jcb;
    int count = 0;
    cb.pitchBend = [&](uint8_t, int16_t) { ++count; };
    jcb.pitchBend = cb.pitchBend;
    jcb.controlChange = [&](uint8_t, uint8_t, uint8_t) { ++count; };
    jcb.noteOn = [&](uint8_t, uint8_t, uint8_t) { ++count; };
    RtpMidiPacket::StreamState stream;
    for (auto _ : state) {
        auto header = RtpMidiPacket::parseHeader(packet.data(), packet.size());
        const uint8_t* section = packet.data() + RtpMidiPacket::kHeaderSize;
        size_t size = packet.size() - RtpMidiPacket::kHeaderSize;
        auto r = RtpMidiPacket::decodeCommandSection(section, size, stream, cb);
        // As after a lost packet: the journal is read too.
        if (header && r.journal) journal::JournalReceiver::parseJournal(section + r.size, size - r.size, jcb);
    }
    // Keeps the callbacks' counting from being optimised away.
    benchmark::DoNotOptimize(count);
}

void BM_EncodeEmptyJournal(benchmark::State& s) { encode(s, journal::JournalSender{}); }
void BM_EncodeSurfaceJournal(benchmark::State& s) { encode(s, surfaceJournal()); }
void BM_DecodeEmptyJournal(benchmark::State& s) { decode(s, journal::JournalSender{}); }
void BM_DecodeSurfaceJournal(benchmark::State& s) { decode(s, surfaceJournal()); }

}  // namespace

BENCHMARK(BM_EncodeEmptyJournal);
BENCHMARK(BM_EncodeSurfaceJournal);
BENCHMARK(BM_DecodeEmptyJournal);
BENCHMARK(BM_DecodeSurfaceJournal);
BENCHMARK_MAIN();
