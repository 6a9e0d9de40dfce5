/*
 * Reads unsigned big-endian integers from a borrowed byte range, checking the remaining length
 * before each step so a failed read leaves the position where it was. The detail helpers do the
 * reverse, appending big-endian bytes to a vector. The session-packet and journal code use both
 * sides.
 */
#include "rtp/ByteReader.h"

namespace rtpmidi {

bool ByteReader::readBe(size_t width, uint64_t& out) {
    // The length is checked before any byte is touched, so a short buffer returns false with pos_
    // unchanged.
    if (remaining() < width) return false;
    uint64_t value = 0;
    // Each byte is shifted in from the right of the value, so bytes 01 02 with width 2 give
    // 0x0102.
    for (size_t i = 0; i < width; ++i) value = (value << 8) | data_[pos_ + i];
    pos_ += width;
    out = value;
    return true;
}

bool ByteReader::peekU8(uint8_t& out) const {
    if (atEnd()) return false;
    out = data_[pos_];
    return true;
}

bool ByteReader::u8(uint8_t& out) {
    uint64_t v;
    if (!readBe(1, v)) return false;
    out = static_cast<uint8_t>(v);
    return true;
}

bool ByteReader::u16(uint16_t& out) {
    uint64_t v;
    if (!readBe(2, v)) return false;
    out = static_cast<uint16_t>(v);
    return true;
}

bool ByteReader::u32(uint32_t& out) {
    uint64_t v;
    if (!readBe(4, v)) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool ByteReader::u64(uint64_t& out) { return readBe(8, out); }

bool ByteReader::skip(size_t count) {
    if (remaining() < count) return false;
    pos_ += count;
    return true;
}

// The pointer aims into the borrowed buffer, so it is only valid while that buffer lives.
bool ByteReader::view(size_t count, const uint8_t*& out) {
    if (remaining() < count) return false;
    out = data_ + pos_;
    pos_ += count;
    return true;
}

namespace detail {

void pushU16be(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void pushU32be(std::vector<uint8_t>& out, uint32_t value) {
    // The high half goes first, so 0x12345678 appends 12 34 56 78.
    pushU16be(out, static_cast<uint16_t>(value >> 16));
    pushU16be(out, static_cast<uint16_t>(value));
}

void pushU64be(std::vector<uint8_t>& out, uint64_t value) {
    pushU32be(out, static_cast<uint32_t>(value >> 32));
    pushU32be(out, static_cast<uint32_t>(value));
}

}  // namespace detail
}  // namespace rtpmidi
