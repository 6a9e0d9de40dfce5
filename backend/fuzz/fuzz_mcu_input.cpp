// Feeds arbitrary bytes, cut into deliveries by the first byte, to the surface
// input framer and decoder.
#include "midi/McuCodec.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = data[0] % 16 + 1;
    mcu::InputFramer framer;
    for (size_t at = 1; at < size; at += step) {
        const mcu::Bytes chunk(data + at, data + std::min(size, at + step));
        for (const auto& message : framer.split(chunk)) {
            if (message.empty() || !(message[0] & 0x80)) std::abort();
            for (unsigned char b : message)
                if (b >= 0xF8) std::abort();  // real-time bytes never reach a message
            if (message[0] != 0xF0)
                for (size_t i = 1; i < message.size(); ++i)
                    if (message[i] & 0x80) std::abort();
            const mcu::Input in = mcu::decode(message);
            using K = mcu::Input::Kind;
            if (in.kind == K::Fader && (in.index < 0 || in.index > 8 || in.value < 0 || in.value > 16383))
                std::abort();
            if (in.kind == K::VPot && (in.index < 0 || in.index > 7 || in.value < -63 || in.value > 63)) std::abort();
            if (in.kind == K::Button && (in.index < 0 || in.index > 127)) std::abort();
        }
    }
    return 0;
}
