// Feeds arbitrary bytes, cut into deliveries by the first byte, to the input rule and
// the surface decoder.
#include "midi/McuCodec.h"
#include "midi/ports/MidiInputRule.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = data[0] % 16 + 1;
    MidiInputRule rule(4096);
    for (size_t at = 1; at < size; at += step) {
        rule.read(data + at, std::min(size, at + step) - at, [](const MidiInputRule::Bytes& message) {
            if (message.empty() || !(message[0] & 0x80)) std::abort();
            // A real-time byte is a message of its own; no other message holds one.
            if (MidiInputRule::realTime(message[0]) && message.size() != 1) std::abort();
            const bool sysEx = message[0] == 0xF0;
            if (sysEx && message.back() != 0xF7) std::abort();
            for (size_t i = 1; i < message.size(); ++i) {
                const bool end = sysEx && i + 1 == message.size();
                if ((message[i] & 0x80) && !end) std::abort();
            }
            const mcu::Input in = mcu::decode(message);
            using K = mcu::Input::Kind;
            if (in.kind == K::Fader && (in.index < 0 || in.index > 8 || in.value < 0 || in.value > 16383))
                std::abort();
            if (in.kind == K::VPot && (in.index < 0 || in.index > 7 || in.value < -63 || in.value > 63)) std::abort();
            if (in.kind == K::Button && (in.index < 0 || in.index > 127)) std::abort();
        });
    }
    return 0;
}
