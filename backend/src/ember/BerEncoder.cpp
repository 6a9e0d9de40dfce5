/*
 * Turns numbers, lengths and element identifiers into BER bytes. Each element is built as tag,
 * then length, then content, with the content already encoded in full so its size is known.
 * Definite-length form only. Base-128 groups carry the high tag numbers and the sub-identifiers of
 * a relative OID.
 */
#include "ember/BerEncoder.h"

#include <cfloat>
#include <cmath>

using Bytes = BerEncoder::Bytes;

namespace {

// Base-128 digits, most significant first, each but the last with its top bit set.
void appendBase128(Bytes& out, std::uint32_t n) {
    // Each new group goes in front, so the last one inserted is the most significant. The do-while
    // makes zero come out as the single byte 0x00. Example: 300 gives groups 0x02, 0x2C, sent as
    // 0x82 0x2C.
    Bytes groups;
    do {
        groups.insert(groups.begin(), static_cast<std::uint8_t>(n & 0x7F));
        n >>= 7;
    } while (n);
    for (std::size_t i = 0; i + 1 < groups.size(); ++i) groups[i] |= 0x80;
    appendBytes(out, groups);
}

}  // namespace

Bytes BerEncoder::tag(BerNode::Class cls, bool constructed, std::uint32_t number) {
    const std::uint8_t lead = static_cast<std::uint8_t>((cls << 6) | (constructed ? 0x20 : 0x00));
    // Class goes in the top two bits and the constructed flag in 0x20. A number of 31 or more
    // cannot fit the low five bits, so they are set to 0x1F and the number follows in base-128.
    if (number < 0x1F) return Bytes{static_cast<std::uint8_t>(lead | number)};
    Bytes out{static_cast<std::uint8_t>(lead | 0x1F)};
    appendBase128(out, number);
    return out;
}

Bytes BerEncoder::length(std::size_t n) {
    // Short form below 128. Otherwise the first byte is 0x80 plus a count of big-endian length
    // bytes. Example: 300 becomes 0x82 0x01 0x2C.
    if (n < 0x80) return Bytes{static_cast<std::uint8_t>(n)};
    Bytes digits;
    while (n) {
        digits.insert(digits.begin(), static_cast<std::uint8_t>(n & 0xFF));
        n >>= 8;
    }
    Bytes out{static_cast<std::uint8_t>(0x80 | digits.size())};
    appendBytes(out, digits);
    return out;
}

Bytes BerEncoder::tlv(BerNode::Class cls, bool constructed, std::uint32_t number, const Bytes& content) {
    Bytes out = tag(cls, constructed, number);
    appendBytes(out, length(content.size()));
    appendBytes(out, content);
    return out;
}

Bytes BerEncoder::integerContent(std::int64_t v) {
    Bytes out;
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> shift));
    // Drop leading bytes that only repeat the sign.
    std::size_t skip = 0;
    // Always keeps at least one byte. Example: 128 stops at 0x00 0x80, since a bare 0x80 would
    // read as negative. -1 ends as 0xFF, and 0 ends as 0x00.
    while (skip + 1 < out.size() &&
           ((out[skip] == 0x00 && !(out[skip + 1] & 0x80)) || (out[skip] == 0xFF && (out[skip + 1] & 0x80))))
        ++skip;
    return Bytes(out.begin() + static_cast<std::ptrdiff_t>(skip), out.end());
}

Bytes BerEncoder::realContent(double v) {
    // One-byte special values: 0x40 and 0x41 for plus and minus infinity, 0x42 for NaN, 0x43 for
    // minus zero. Plus zero has empty content.
    if (std::isnan(v)) return Bytes{0x42};
    if (std::isinf(v)) return Bytes{static_cast<std::uint8_t>(v > 0 ? 0x40 : 0x41)};
    // Readers rebuild a double from the exponent as IEEE bits, which no exponent below
    // -1022 fits: a subnormal goes as the nearest value they can take.
    if (std::fpclassify(v) == FP_SUBNORMAL)
        v = std::fabs(v) >= std::ldexp(1.0, -1023) ? std::copysign(DBL_MIN, v) : std::copysign(0.0, v);
    if (v == 0.0) return std::signbit(v) ? Bytes{0x43} : Bytes{};
    int e2 = 0;
    const double frac = std::frexp(std::fabs(v), &e2);  // 0.5 <= frac < 1
    // Scaling frac to 53 bits gives a whole number in [2^52, 2^53). The trailing zero bits are
    // then shifted out. Example: 6.0 is 0.75·2^3, giving mantissa 3 and exponent 2, so the content
    // is 0x80 0x02 0x03.
    std::uint64_t mantissa = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    while (!(mantissa & 1)) mantissa >>= 1;
    const Bytes exponent = integerContent(e2 - 1);
    Bytes mant;
    while (mantissa) {
        mant.insert(mant.begin(), static_cast<std::uint8_t>(mantissa & 0xFF));
        mantissa >>= 8;
    }
    // 0x80 marks binary form and 0x40 the sign. The low bits hold the exponent's byte count minus
    // one; e2-1 stays within two bytes.
    Bytes out{static_cast<std::uint8_t>(0x80 | (v < 0 ? 0x40 : 0x00) | (exponent.size() - 1))};
    appendBytes(out, exponent);
    appendBytes(out, mant);
    return out;
}

Bytes BerEncoder::relativeOidContent(const std::vector<std::int32_t>& path) {
    Bytes out;
    for (std::int32_t sub : path) appendBase128(out, static_cast<std::uint32_t>(sub));
    return out;
}
