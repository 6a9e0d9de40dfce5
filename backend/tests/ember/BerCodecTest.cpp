/*
 * Tests the BER encoder and decoder used for Ember+. The covered encodings are REAL in both
 * directions, minimal INTEGER, BOOLEAN, UTF8String, RELATIVE-OID, multi-byte tags and the three
 * length forms. Also covered are how a peer that rebuilds IEEE bits reads our REALs, and the
 * decoder's split between incomplete and malformed input. Whole-element decoding goes through
 * decodeExact, so a read past the end falls outside a heap block of exactly the input's size. Two
 * parameterised suites hold the REAL vectors and the malformed inputs; the other tests loop over
 * inline tables.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <limits>
#include <memory>

#include "ember/BerDecoder.h"
#include "ember/BerEncoder.h"
#include "support/HexBytes.h"

namespace {

using Status = BerDecoder::Status;

// Decodes from a heap block of exactly the input's size, so ASan sees any over-read.
BerDecoder::Result decodeExact(const std::vector<std::uint8_t>& bytes, BerDecoder::Limits limits = {}) {
    // A vector may have spare capacity past size(); this block has none, so any read past the last
    // byte is a heap overflow.
    std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), block.get());
    return BerDecoder::decode(block.get(), bytes.size(), limits);
}

// One REAL vector: the value and the hex of its full element, tag and length included.
struct RealCase {
    double value;
    const char* content;
};

class BerReal : public ::testing::TestWithParam<RealCase> {};

TEST_P(BerReal, EncodesInEmberFormAndDecodesBack) {
    const auto& c = GetParam();
    // Compares the whole element, while the decode below takes only the content bytes from
    // realContent.
    EXPECT_EQ(toHex(BerEncoder::real(c.value)), std::string(c.content));
    const auto decoded = BerDecoder::real(BerEncoder::realContent(c.value));
    ASSERT_TRUE(decoded.has_value());
    // NaN never compares equal to itself, so it is checked with isnan instead.
    if (std::isnan(c.value))
        EXPECT_TRUE(std::isnan(*decoded));
    else
        EXPECT_EQ(*decoded, c.value);
}

// Zero, both infinities and NaN sit beside the finite values, so the special forms are covered as
// well as the binary ones.
INSTANTIATE_TEST_SUITE_P(Vectors, BerReal,
                         ::testing::Values(RealCase{-10.5, "09 03 C0 03 15"}, RealCase{1.0, "09 03 80 00 01"},
                                           RealCase{0.5, "09 03 80 FF 01"}, RealCase{0.0, "09 00"},
                                           RealCase{std::numeric_limits<double>::infinity(), "09 01 40"},
                                           RealCase{-std::numeric_limits<double>::infinity(), "09 01 41"},
                                           RealCase{-12.345, "09 09 C0 03 18 B0 A3 D7 0A 3D 71"},
                                           RealCase{1e300, "09 0A 81 03 E4 05 F9 0F 22 00 1D 67"},
                                           RealCase{2.2250738585072014e-308, "09 04 81 FC 02 01"},
                                           RealCase{std::numeric_limits<double>::quiet_NaN(), "09 01 42"}));

TEST(BerRealDecode, RoundTripsAwkwardValues) {
    // Long mantissas, a tiny negative value, the smallest normal and the largest double must all
    // come back bit for bit, since EXPECT_EQ tests exact equality.
    for (double v : {3.141592653589793, -0.1, 1.0 / 3.0, 123456789.0, -1e-300, 2.2250738585072014e-308,
                     std::numeric_limits<double>::max()}) {
        const auto decoded = BerDecoder::real(BerEncoder::realContent(v));
        ASSERT_TRUE(decoded.has_value()) << v;
        EXPECT_EQ(*decoded, v);
    }
}

// How Ember+ readers (the npm providers among them) rebuild a double: the exponent goes
// into the IEEE exponent field, the mantissa's bits after its leading one into the fraction.
double readAsIeeeBits(const std::vector<std::uint8_t>& content) {
    // Empty content is read as zero.
    if (content.empty()) return 0.0;
    const std::uint8_t head = content[0];
    // A single byte gives minus zero for 0x43 and NaN for any other byte.
    if (content.size() == 1) return head == 0x43 ? -0.0 : std::numeric_limits<double>::quiet_NaN();
    // The low two bits of the first byte are the exponent length minus one: 0x80 gives one
    // exponent byte, 0x81 gives two.
    const std::size_t expLen = (head & 0x03) + 1;
    // Starting at -1 when the first exponent byte has its top bit set sign-extends the exponent: a
    // lone 0xFF becomes -1 * 256 + 255 = -1.
    std::int64_t exponent = (content[1] & 0x80) ? -1 : 0;
    for (std::size_t i = 1; i <= expLen; ++i) exponent = exponent * 256 + content[i];
    std::uint64_t mantissa = 0;
    // The mantissa bytes after the exponent are packed big-endian into 64 bits.
    for (std::size_t i = 1 + expLen; i < content.size(); ++i) mantissa = (mantissa << 8) | content[i];
    while (!(mantissa & (std::uint64_t{1} << 52))) mantissa <<= 1;
    // The exponent, biased by 1023 and masked to 11 bits, fills bits 52 to 62; the fraction below
    // it drops the leading one, and bit 0x40 of the first byte becomes the sign. Exponent 0 with
    // mantissa 1 gives 0x3FF0000000000000, which is 1.0.
    const std::uint64_t bits = (static_cast<std::uint64_t>(exponent + 1023) & 0x7FF) << 52 |
                               (mantissa & 0xFFFFFFFFFFFFFull) | (head & 0x40 ? std::uint64_t{1} << 63 : 0);
    double v;
    // memcpy reinterprets the 64 bits as a double without breaking the aliasing rules.
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// A subnormal has no exponent those readers can take: it goes as the nearest value they
// read right (zero, or the smallest normal double), never as a huge one.
TEST(BerRealEncode, EveryDoubleIsReadAsItselfOrItsNearestNormalNeighbour) {
    // The smallest positive normal double; the subnormals lie below it.
    const double minNormal = std::numeric_limits<double>::min();
    // Each pair is a value and what the peer reads from its encoding. Subnormals become a signed
    // zero or the smallest normal of the same sign; minNormal * 0.5, halfway between them, goes up
    // to the normal. Normal values read back as themselves.
    const std::vector<std::pair<double, double>> cases = {
        {1e-310, 0.0},
        {-1e-310, -0.0},
        {4.9e-324, 0.0},
        {-std::numeric_limits<double>::denorm_min(), -0.0},
        {minNormal * 0.75, minNormal},
        {-minNormal * 0.5, -minNormal},
        {minNormal, minNormal},
        {-2.55, -2.55},
        {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
        {std::nextafter(1.0, 2.0), std::nextafter(1.0, 2.0)},
    };
    for (const auto& [value, read] : cases) {
        const auto content = BerEncoder::realContent(value);
        const double peer = readAsIeeeBits(content);
        EXPECT_EQ(peer, read) << value;
        // EXPECT_EQ counts 0.0 and -0.0 as equal, so the sign is checked on its own.
        EXPECT_EQ(std::signbit(peer), std::signbit(read)) << value;
        // Our decoder must read the same content to the same value as the peer.
        const auto ours = BerDecoder::real(content);
        ASSERT_TRUE(ours.has_value()) << value;
        EXPECT_EQ(*ours, read) << value;
    }
}

TEST(BerRealDecode, RejectsFormsThatAreNoEmberReal) {
    for (const char* hex : {"03 31 2E 35",                       // decimal form
                            "90 00 01",                          // base 8
                            "84 00 01",                          // scale factor
                            "80",                                // no exponent, no mantissa
                            "80 00",                             // no mantissa
                            "80 00 00",                          // zero mantissa
                            "81 00",                             // exponent cut short
                            "83",                                // exponent length byte missing
                            "80 00 01 02 03 04 05 06 07 08 09",  // mantissa beyond 64 bits
                            "83 05 00 00 00 00 01 01",           // five-byte exponent
                            "81 7F FF 01"}) {                    // exponent far out of range
        // Each form is refused outright and not decoded to some near value.
        EXPECT_FALSE(BerDecoder::real(hexBytes(hex)).has_value()) << hex;
    }
}

TEST(BerInteger, EncodesMinimalTwosComplement) {
    // 128 and -129 need two bytes because one byte would give the wrong sign bit, while 127 and
    // -128 fit in one.
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {0, "02 01 00"},
        {127, "02 01 7F"},
        {128, "02 02 00 80"},
        {-1, "02 01 FF"},
        {-128, "02 01 80"},
        {-129, "02 02 FF 7F"},
        {-1234, "02 02 FB 2E"},
        {32, "02 01 20"},
        {std::numeric_limits<std::int64_t>::min(), "02 08 80 00 00 00 00 00 00 00"},
        {std::numeric_limits<std::int64_t>::max(), "02 08 7F FF FF FF FF FF FF FF"},
    };
    for (const auto& [v, hex] : cases) {
        EXPECT_EQ(toHex(BerEncoder::integer(v)), hex) << v;
        EXPECT_EQ(BerDecoder::integer(BerEncoder::integerContent(v)), v);
    }
    // Empty content and nine content bytes, more than an int64 holds, both decode to nothing.
    EXPECT_FALSE(BerDecoder::integer({}).has_value());
    EXPECT_FALSE(BerDecoder::integer(hexBytes("01 02 03 04 05 06 07 08 09")).has_value());
}

TEST(BerBooleanAndText, DecodeByLength) {
    // Any non-zero single byte reads as true; the content must be exactly one byte long.
    EXPECT_EQ(BerDecoder::boolean(hexBytes("FF")), true);
    EXPECT_EQ(BerDecoder::boolean(hexBytes("01")), true);
    EXPECT_EQ(BerDecoder::boolean(hexBytes("00")), false);
    EXPECT_FALSE(BerDecoder::boolean({}).has_value());
    EXPECT_FALSE(BerDecoder::boolean(hexBytes("00 00")).has_value());
    // The length counts bytes, so the two-byte character at the end makes five for four
    // characters.
    EXPECT_EQ(toHex(BerEncoder::utf8("Mic\xC3\xA9")), "0C 05 4D 69 63 C3 A9");
}

TEST(BerRelativeOid, EncodesBase128AndRejectsBadForms) {
    EXPECT_EQ(toHex(BerEncoder::relativeOid({1, 2, 3})), "0D 03 01 02 03");
    // Sub-identifiers carry seven bits per byte, with the high bit set on every byte but the last:
    // 128 takes two bytes and 16384 takes three.
    EXPECT_EQ(toHex(BerEncoder::relativeOid({128, 0, 16384})), "0D 06 81 00 00 81 80 00");
    EXPECT_EQ(BerDecoder::relativeOid(hexBytes("81 00 00 81 80 00")), (std::vector<std::int32_t>{128, 0, 16384}));
    // Empty content is a valid empty path, unlike the rejected forms below.
    EXPECT_EQ(BerDecoder::relativeOid({}), std::vector<std::int32_t>{});
    EXPECT_FALSE(BerDecoder::relativeOid(hexBytes("01 81")).has_value());           // last sub-identifier cut
    EXPECT_FALSE(BerDecoder::relativeOid(hexBytes("80 01")).has_value());           // non-minimal
    EXPECT_FALSE(BerDecoder::relativeOid(hexBytes("88 80 80 80 00")).has_value());  // beyond 31 bits
}

TEST(BerTags, MultiByteTagNumbersRoundTrip) {
    // Tag numbers up to 30 fit in the first byte; from 31 up, the long form puts the number in the
    // bytes that follow.
    EXPECT_EQ(toHex(BerEncoder::tag(BerNode::Application, true, 30)), "7E");
    EXPECT_EQ(toHex(BerEncoder::tag(BerNode::Application, true, 31)), "7F 1F");
    EXPECT_EQ(toHex(BerEncoder::tag(BerNode::Context, false, 128)), "9F 81 00");
    // Values on each side of the 7-bit byte boundaries, and the largest 28-bit number, must
    // round-trip through the decoder.
    for (std::uint32_t t : {31u, 127u, 128u, 16383u, 16384u, 0x0FFFFFFFu}) {
        const auto r = decodeExact(BerEncoder::tlv(BerNode::Private, false, t, {0x42}));
        ASSERT_EQ(r.status, Status::Ok) << t;
        EXPECT_EQ(r.node.cls, BerNode::Private);
        EXPECT_EQ(r.node.tag, t);
        EXPECT_EQ(std::vector<std::uint8_t>(r.node.value.begin(), r.node.value.end()), std::vector<std::uint8_t>{0x42});
    }
}

TEST(BerLengths, ShortLongAndIndefiniteFormsDecode) {
    // 300 is above 255, so its length needs the long form with two length bytes.
    const std::vector<std::uint8_t> content(300, 0x41);
    const auto encoded = BerEncoder::tlv(BerNode::Universal, false, berTag::OctetString, content);
    EXPECT_EQ(toHex({encoded.begin(), encoded.begin() + 4}), "04 82 01 2C");
    const auto r = decodeExact(encoded);
    ASSERT_EQ(r.status, Status::Ok);
    // consumed covers the whole element, header included.
    EXPECT_EQ(r.consumed, encoded.size());
    EXPECT_EQ(std::vector<std::uint8_t>(r.node.value.begin(), r.node.value.end()), content);

    // Long form with a redundant leading zero byte is still a valid BER length.
    const auto redundant = decodeExact(hexBytes("04 83 00 00 02 AA BB"));
    ASSERT_EQ(redundant.status, Status::Ok);
    EXPECT_EQ(redundant.node.value.size(), 2u);

    // Indefinite lengths nested inside each other, followed by another element.
    const auto nested = decodeExact(hexBytes("60 80 6B 80 A0 80 02 01 05 00 00 00 00 00 00 02 01 07"));
    ASSERT_EQ(nested.status, Status::Ok);
    EXPECT_EQ(nested.consumed, 15u);
    ASSERT_EQ(nested.node.children.size(), 1u);
    // From the outer element: its single child, then that child's first child, which is the
    // context-0 wrapper.
    const BerNode& wrapper = nested.node.children[0].children[0];
    EXPECT_TRUE(wrapper.is(BerNode::Context, 0));
    EXPECT_EQ(BerDecoder::integer(wrapper.children[0].value), 5);
}

// Every proper prefix of a valid element is incomplete, never malformed or complete.
TEST(BerIncomplete, EveryPrefixOfAValidElementIsIncomplete) {
    for (const char* hex : {"60 10 6B 0E A0 0C 62 0A A0 03 02 01 20 A1 03 02 01 FF",
                            "60 80 6B 80 A0 80 62 80 A0 03 02 01 20 00 00 00 00 00 00 00 00",
                            "5F 81 00 82 00 03 01 02 03", "09 03 C0 03 15"}) {
        const auto full = hexBytes(hex);
        ASSERT_EQ(decodeExact(full).status, Status::Ok) << hex;
        // n starts at 0, so empty input must also count as incomplete; n never reaches the full
        // size, which is checked above.
        for (std::size_t n = 0; n < full.size(); ++n) {
            const std::vector<std::uint8_t> prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
            EXPECT_EQ(decodeExact(prefix).status, Status::Incomplete) << hex << " cut at " << n;
        }
    }
}

struct MalformedCase {
    const char* name;
    const char* hex;
};

class BerMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(BerMalformed, IsRejectedNotAwaited) {
    // These limits are what the LengthAboveLimit case and the two NestedTooDeep cases exceed.
    const auto r = decodeExact(hexBytes(GetParam().hex), BerDecoder::Limits{1024, 8});
    EXPECT_EQ(r.status, Status::Malformed);
    // Malformed input leaves consumed at 0.
    EXPECT_EQ(r.consumed, 0u);
}

// The last argument names each instance after its case, so a failure is reported by that name.
INSTANTIATE_TEST_SUITE_P(
    Table, BerMalformed,
    ::testing::Values(MalformedCase{"EndOfContentsAtTopLevel", "00 00"},
                      MalformedCase{"PrimitiveWithIndefiniteLength", "02 80 01 00 00"},
                      MalformedCase{"ReservedLengthByte", "04 FF 00"},
                      MalformedCase{"LengthOfNineBytes", "04 89 00 00 00 00 00 00 00 00 01 00"},
                      MalformedCase{"LengthAboveLimit", "04 82 04 01"},
                      MalformedCase{"ChildOverrunsParent", "30 03 02 05 01 02 03 04 05"},
                      MalformedCase{"ChildCutByParentEnd", "30 02 02 01 05"},
                      MalformedCase{"NonMinimalTagNumber", "7F 80 01 00"},
                      MalformedCase{"TagNumberBeyond28Bits", "7F 81 81 81 81 01 00"},
                      MalformedCase{"BrokenEndOfContents", "30 80 00 01"},
                      MalformedCase{"NestedTooDeep", "30 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80 30 80"},
                      MalformedCase{"DefiniteNestedTooDeep",
                                    "30 12 30 10 30 0E 30 0C 30 0A 30 08 30 06 30 04 30 02 30 00"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
