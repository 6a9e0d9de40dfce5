/*
 * Tests the Glow layer over BER: golden bytes for the requests GlowCodec builds and for one
 * request framed with S101, then GlowCodec::walk over trees built here. The helpers
 * qualifiedParameter, qualifiedNode and plain assemble elements from BerEncoder pieces in the
 * layout the walk reads. Each test therefore spells out its tree in source and checks the paths,
 * identifiers and typed values the walk reports. walked decodes the bytes and collects what both
 * callbacks report, in order.
 */
#include <gtest/gtest.h>

#include <optional>

#include "ember/BerEncoder.h"
#include "ember/GlowCodec.h"
#include "ember/S101Codec.h"
#include "support/HexBytes.h"

namespace {

using E = BerEncoder;
using Bytes = std::vector<std::uint8_t>;

TEST(GlowRequests, GoldenBytes) {
    // Golden bytes are compared in full, so any change of tag, field order or length encoding
    // shows up.
    EXPECT_EQ(toHex(GlowCodec::rootCommand(GlowCodec::kGetDirectory)),
              "60 10 6B 0E A0 0C 62 0A A0 03 02 01 20 A1 03 02 01 FF");
    EXPECT_EQ(toHex(GlowCodec::nodeCommand({1, 2, 3}, GlowCodec::kSubscribe)),
              "60 1F 6B 1D A0 1B 6A 19 A0 05 0D 03 01 02 03 A2 10 64 0E A0 0C 62 0A A0 03 02 01 1E A1 03 02 01 FF");
    EXPECT_EQ(toHex(GlowCodec::nodeCommand({1, 2}, GlowCodec::kGetDirectory)),
              "60 1E 6B 1C A0 1A 6A 18 A0 04 0D 02 01 02 A2 10 64 0E A0 0C 62 0A A0 03 02 01 20 A1 03 02 01 FF");
    EXPECT_EQ(toHex(GlowCodec::setInteger({1, 1, 2}, -1234)),
              "60 17 6B 15 A0 13 69 11 A0 05 0D 03 01 01 02 A1 08 31 06 A2 04 02 02 FB 2E");
    EXPECT_EQ(toHex(GlowCodec::setReal({1, 1, 2}, -10.5)),
              "60 18 6B 16 A0 14 69 12 A0 05 0D 03 01 01 02 A1 09 31 07 A2 05 09 03 C0 03 15");
    EXPECT_EQ(toHex(GlowCodec::setBoolean({1, 1, 3}, true)),
              "60 16 6B 14 A0 12 69 10 A0 05 0D 03 01 01 03 A1 07 31 05 A2 03 01 01 FF");
    // The framed GetDirectory as it goes on the wire (CRC computed independently).
    EXPECT_EQ(toHex(S101Codec::wrapInS101(GlowCodec::rootCommand(GlowCodec::kGetDirectory))),
              "FE 00 0E 00 01 C0 01 02 32 02 60 10 6B 0E A0 0C 62 0A A0 03 02 01 20 A1 03 02 01 FD DF 14 CC FF");
}

// Context 0 holds the path as a RELATIVE-OID and context 1 holds a SET of contents. Inside the
// SET, context 0 carries the identifier and context 2 the value; an empty value leaves that field
// out.
Bytes qualifiedParameter(const std::vector<std::int32_t>& path, const std::string& id, const Bytes& value) {
    Bytes set = E::context(0, E::utf8(id));
    if (!value.empty()) appendBytes(set, E::context(2, value));
    Bytes body = E::context(0, E::relativeOid(path));
    appendBytes(body, E::context(1, E::set(set)));
    return E::application(GlowCodec::kQualifiedParameter, body);
}

// Children, if there are any, go in context 2 as an element collection; with none, the field is
// left out.
Bytes qualifiedNode(const std::vector<std::int32_t>& path, const std::vector<Bytes>& children) {
    Bytes body = E::context(0, E::relativeOid(path));
    if (!children.empty()) appendBytes(body, E::context(2, GlowCodec::elementCollection(children)));
    return E::application(GlowCodec::kQualifiedNode, body);
}

// Everything a walk over the decoded bytes reports.
std::pair<std::vector<GlowParameter>, std::vector<GlowCodec::Path>> walked(const Bytes& glow) {
    // EXPECT and not ASSERT, because this helper returns a value; the walk still runs after a
    // failed decode.
    const auto decoded = BerDecoder::decode(glow);
    EXPECT_EQ(decoded.status, BerDecoder::Status::Ok);
    std::vector<GlowParameter> params;
    std::vector<GlowCodec::Path> nodes;
    GlowCodec::walk(
        decoded.node, [&](const GlowParameter& p) { params.push_back(p); },
        [&](const GlowCodec::Path& p) { nodes.push_back(p); });
    return {params, nodes};
}

TEST(GlowWalk, ReportsElementsInDepthFirstOrder) {
    // A plain Node holding a QualifiedNode; qualified parameters at several depths.
    Bytes plainNode = E::context(0, E::integer(5));
    appendBytes(plainNode, E::context(2, GlowCodec::elementCollection({qualifiedNode({5, 1}, {})})));
    const auto glow = GlowCodec::root(
        {qualifiedNode({1}, {qualifiedNode({1, 1}, {qualifiedParameter({1, 1, 1}, "Label", E::utf8("Mic 1")),
                                                    qualifiedParameter({1, 1, 2}, "Fader", E::integer(-1000)),
                                                    qualifiedParameter({1, 1, 3}, "ON", E::boolean(true)),
                                                    qualifiedParameter({1, 1, 4}, "gain", E::real(-6.5)),
                                                    qualifiedParameter({1, 1, 5}, "none", {})})}),
         E::application(GlowCodec::kNode, plainNode)});
    const auto [params, nodes] = walked(glow);

    // The plain node's path is just its number, and the qualified node inside it keeps its own
    // full path.
    EXPECT_EQ(nodes, (std::vector<GlowCodec::Path>{{1}, {1, 1}, {5}, {5, 1}}));
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(params[0].identifier, "Label");
    EXPECT_EQ(params[0].value.type, GlowValue::String);
    EXPECT_EQ(params[0].value.text, "Mic 1");
    EXPECT_EQ(params[1].path, (GlowCodec::Path{1, 1, 2}));
    EXPECT_EQ(params[1].value.type, GlowValue::Integer);
    EXPECT_EQ(params[1].value.integer, -1000);
    // An integer value is also given as a real, and a real as an integer truncated toward zero:
    // -6.5 gives -6.
    EXPECT_EQ(params[1].value.real, -1000.0);
    EXPECT_EQ(params[2].value.type, GlowValue::Boolean);
    EXPECT_TRUE(params[2].value.boolean);
    EXPECT_EQ(params[3].value.type, GlowValue::Real);
    EXPECT_EQ(params[3].value.real, -6.5);
    EXPECT_EQ(params[3].value.integer, -6);
    // A parameter with no value field reports type None.
    EXPECT_EQ(params[4].value.type, GlowValue::None);
}

// Builds a plain Node or Parameter: the number in context 0 if given, the contents SET with the
// identifier and optional value in context 1, and any children in context 2.
Bytes plain(std::uint32_t tag, std::optional<std::int64_t> number, const std::string& id, const Bytes& value,
            const std::vector<Bytes>& children) {
    // With no number the context-0 field is left out, which gives a node whose number the walk
    // cannot read.
    Bytes body = number ? E::context(0, E::integer(*number)) : Bytes{};
    Bytes set = E::context(0, E::utf8(id));
    if (!value.empty()) appendBytes(set, E::context(2, value));
    appendBytes(body, E::context(1, E::set(set)));
    if (!children.empty()) appendBytes(body, E::context(2, GlowCodec::elementCollection(children)));
    return E::application(tag, body);
}

Bytes plainNode(std::optional<std::int64_t> number, const std::vector<Bytes>& children) {
    return plain(GlowCodec::kNode, number, "node", {}, children);
}

Bytes plainParameter(std::int64_t number, const std::string& id, const Bytes& value) {
    return plain(GlowCodec::kParameter, number, id, value, {});
}

TEST(GlowWalk, PlainElementsTakeTheirParentsPathPlusTheirNumber) {
    const auto glow = GlowCodec::root({
        plainNode(1, {plainNode(2, {plainParameter(3, "fader", E::integer(-600))}), plainParameter(9, "label", E::utf8("A"))}),
        qualifiedNode({4, 1}, {plainParameter(2, "on", E::boolean(true))}),
        // Inside a node whose number cannot be read only qualified elements have a path.
        plainNode(std::nullopt, {plainParameter(5, "fader", E::integer(1)), qualifiedParameter({6, 6}, "pfl", {})}),
        // Plain elements inside a command (or any other element) have no parent to name.
        E::application(GlowCodec::kCommand, E::context(2, GlowCodec::elementCollection({plainParameter(7, "x", {})}))),
        plainParameter(-1, "negative", {}),
    });
    const auto [params, nodes] = walked(glow);

    // The node numbered 1, then node 2 inside it, then the qualified 4.1; the unnumbered node
    // reports no path.
    EXPECT_EQ(nodes, (std::vector<GlowCodec::Path>{{1}, {1, 2}, {4, 1}}));
    // Four of seven parameters are reported. Those under the unnumbered node and under the command
    // have no path, and neither does the negative one at the root.
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(params[0].path, (GlowCodec::Path{1, 2, 3}));
    EXPECT_EQ(params[0].identifier, "fader");
    EXPECT_EQ(params[0].value.integer, -600);
    EXPECT_EQ(params[1].path, (GlowCodec::Path{1, 9}));
    EXPECT_EQ(params[1].value.text, "A");
    // A plain child of a qualified node adds its number to that node's full path.
    EXPECT_EQ(params[2].path, (GlowCodec::Path{4, 1, 2}));
    EXPECT_TRUE(params[2].value.boolean);
    EXPECT_EQ(params[3].path, (GlowCodec::Path{6, 6}));
}

TEST(GlowWalk, UnreadableFieldsStayAtDefaults) {
    // Path that is not a RELATIVE-OID, contents without SET, value of a broken real.
    Bytes badPath = E::context(0, E::integer(3));
    appendBytes(badPath, E::context(1, E::context(0, E::utf8("x"))));
    Bytes badValue = E::context(0, E::relativeOid({2, 7}));
    Bytes set = E::context(0, E::utf8("fader"));
    // A REAL in the base-8 form, which the BER decoder's rejection test refuses.
    appendBytes(set, E::context(2, E::tlv(BerNode::Universal, false, berTag::Real, hexBytes("90 00 01"))));
    appendBytes(badValue, E::context(1, E::set(set)));
    const auto glow = GlowCodec::root({E::application(GlowCodec::kQualifiedParameter, badPath),
                                       E::application(GlowCodec::kQualifiedParameter, badValue)});
    const auto decoded = BerDecoder::decode(glow);
    ASSERT_EQ(decoded.status, BerDecoder::Status::Ok);
    std::vector<GlowParameter> params;
    GlowCodec::walk(
        decoded.node, [&](const GlowParameter& p) { params.push_back(p); }, nullptr);
    ASSERT_EQ(params.size(), 2u);
    // An unreadable path stays empty and, with no SET, so does the identifier, yet the parameter
    // is still reported.
    EXPECT_TRUE(params[0].path.empty());
    EXPECT_TRUE(params[0].identifier.empty());
    EXPECT_EQ(params[1].path, (GlowCodec::Path{2, 7}));
    EXPECT_EQ(params[1].identifier, "fader");
    // A value that fails to decode gives type None, while the path and the identifier are kept.
    EXPECT_EQ(params[1].value.type, GlowValue::None);
}

}  // namespace
