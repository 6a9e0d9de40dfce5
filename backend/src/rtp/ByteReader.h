#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtpmidi {

// Bounds-checked big-endian reader over a borrowed buffer. Every read either
// succeeds completely or leaves the position unchanged and returns false.
class ByteReader {
public:
    ByteReader(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}

    size_t position() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    bool atEnd() const { return pos_ >= size_; }
    const uint8_t* current() const { return data_ + pos_; }

    bool peekU8(uint8_t& out) const;
    bool u8(uint8_t& out);
    bool u16(uint16_t& out);
    bool u32(uint32_t& out);
    bool u64(uint64_t& out);
    bool skip(size_t count);
    // Hands out a view of the next count bytes and moves past them.
    bool view(size_t count, const uint8_t*& out);

private:
    bool readBe(size_t width, uint64_t& out);

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

namespace detail {
void pushU16be(std::vector<uint8_t>& out, uint16_t value);
void pushU32be(std::vector<uint8_t>& out, uint32_t value);
void pushU64be(std::vector<uint8_t>& out, uint64_t value);
}  // namespace detail

}  // namespace rtpmidi
