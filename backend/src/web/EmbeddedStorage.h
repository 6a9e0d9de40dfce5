#pragma once

#include <cstddef>

// The stored form of the compiled-in web files: the gzip data, each byte combined by
// exclusive-or with the key byte at its offset modulo 32. The build tool and the
// service both use this header, so the two cannot disagree.
namespace embeddedstorage {

inline constexpr unsigned char kKey[32] = {0x5a, 0xc3, 0x17, 0x8e, 0x2b, 0xf0, 0x64, 0x9d, 0x31, 0xe8, 0x4f,
                                           0xa6, 0x0c, 0x75, 0xdb, 0x92, 0x6e, 0x1f, 0xb4, 0x47, 0xc9, 0x38,
                                           0x85, 0x2e, 0xf7, 0x53, 0x0a, 0xbd, 0x61, 0x9c, 0xd4, 0x29};

// Scrambles or unscrambles in place: the operation is its own inverse.
inline void scramble(unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) data[i] ^= kKey[i % sizeof kKey];
}

}  // namespace embeddedstorage
