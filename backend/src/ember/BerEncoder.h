#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ember/BerDecoder.h"

// Definite-length BER encoding of the value types and containers Ember+ uses.
class BerEncoder {
public:
    using Bytes = std::vector<std::uint8_t>;

    static Bytes tag(BerNode::Class cls, bool constructed, std::uint32_t number);
    static Bytes length(std::size_t n);
    static Bytes tlv(BerNode::Class cls, bool constructed, std::uint32_t number, const Bytes& content);

    // Content bytes only.
    static Bytes integerContent(std::int64_t v);
    // Ember+ form: sign, IEEE exponent, 53-bit mantissa with trailing zero bits dropped.
    static Bytes realContent(double v);
    static Bytes relativeOidContent(const std::vector<std::int32_t>& path);

    // Complete universal elements.
    static Bytes integer(std::int64_t v) { return tlv(BerNode::Universal, false, berTag::Integer, integerContent(v)); }
    static Bytes real(double v) { return tlv(BerNode::Universal, false, berTag::Real, realContent(v)); }
    static Bytes boolean(bool v) {
        return tlv(BerNode::Universal, false, berTag::Boolean, Bytes{v ? std::uint8_t{0xFF} : std::uint8_t{0x00}});
    }
    static Bytes utf8(const std::string& s) {
        return tlv(BerNode::Universal, false, berTag::Utf8String, Bytes(s.begin(), s.end()));
    }
    static Bytes relativeOid(const std::vector<std::int32_t>& path) {
        return tlv(BerNode::Universal, false, berTag::RelativeOid, relativeOidContent(path));
    }

    // [CONTEXT n] explicit wrapper, [APPLICATION n] implicit sequence, universal SET.
    static Bytes context(std::uint32_t n, const Bytes& inner) { return tlv(BerNode::Context, true, n, inner); }
    static Bytes application(std::uint32_t n, const Bytes& content) {
        return tlv(BerNode::Application, true, n, content);
    }
    static Bytes set(const Bytes& content) { return tlv(BerNode::Universal, true, berTag::Set, content); }
};

inline void appendBytes(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
}
