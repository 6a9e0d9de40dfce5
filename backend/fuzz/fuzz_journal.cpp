// Feeds arbitrary bytes to the recovery-journal reader.
#include "rtp/JournalReceiver.h"
#include "rtp/JournalSender.h"

#include <cstdlib>

using namespace rtpmidi::journal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JournalCallbacks cb;
    size_t fired = 0;
    // Any callback whose arguments break MIDI ranges aborts, so the fuzzer reports the input; each
    // valid call is counted.
    auto check = [&](bool ok) {
        if (!ok) std::abort();
        ++fired;
    };
    cb.noteOn = [&](uint8_t ch, uint8_t n, uint8_t v) { check(ch >= 1 && ch <= 16 && n < 128 && v > 0 && v < 128); };
    cb.noteOff = [&](uint8_t ch, uint8_t n, uint8_t v) { check(ch >= 1 && ch <= 16 && n < 128 && v == 0); };
    cb.controlChange = [&](uint8_t ch, uint8_t n, uint8_t v) { check(ch >= 1 && ch <= 16 && n < 128 && v < 128); };
    cb.programChange = [&](uint8_t ch, uint8_t p) { check(ch >= 1 && ch <= 16 && p < 128); };
    cb.pitchBend = [&](uint8_t ch, int16_t v) { check(ch >= 1 && ch <= 16 && v >= -8192 && v <= 8191); };
    cb.channelPressure = [&](uint8_t ch, uint8_t p) { check(ch >= 1 && ch <= 16 && p < 128); };
    cb.systemReset = [&] { check(true); };
    cb.activeSensing = [&] { check(true); };
    // Both readers run on the same bytes; the callback count must equal the decoded event count,
    // or zero when decode returns nothing.
    JournalReceiver::parseJournal(data, size, cb);
    auto events = JournalReceiver::decode(data, size);
    // A journal is replayed whole or not at all.
    if (fired != (events ? events->size() : 0)) std::abort();
    return 0;
}
