/*
 * Tests the two receive stages of the Ember+ link and the S101 encoders that feed them. S101Codec
 * builds frames: keep-alives, single and multi-packet wraps, escaping and the CRC. S101Decoder
 * turns a byte stream, given in chunks of any size, into packets and warnings, or into a failure
 * it does not leave. EmberMessageReader joins packets into messages and decodes them into BerNode
 * roots. The EmberReader fixture keeps one decoder and one reader for a whole test, so each feed
 * goes on from the state the previous one left. The last tests bound memory and time for hostile
 * messages with an allocation meter.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "ember/BerEncoder.h"
#include "ember/GlowCodec.h"
#include "ember/S101Codec.h"
#include "support/AllocationMeter.h"
#include "support/HexBytes.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds one chunk and returns only the packets it completed; bytes of an unfinished frame stay in
// the decoder for the next call. Warnings are copied out only when the caller passes a vector for
// them.
std::vector<Bytes> packetsOf(S101Decoder& decoder, const Bytes& wire, std::vector<std::string>* warnings = nullptr) {
    S101Decoder::Output out;
    decoder.feed(wire.data(), wire.size(), out);
    if (warnings) *warnings = out.warnings;
    return out.packets;
}

TEST(S101Frames, GoldenVectors) {
    EXPECT_EQ(toHex(S101Codec::keepAliveFrame(S101Codec::kKeepAliveRequest)), "FE 00 0E 01 01 94 E4 FF");
    EXPECT_EQ(toHex(S101Codec::keepAliveFrame(S101Codec::kKeepAliveResponse)), "FE 00 0E 02 01 FD DC CE FF");
    // An empty payload still gets the full nine-byte header ahead of the CRC. C0 in the sixth byte
    // marks a message held in one packet, beside the 80, 00 and 40 of the multi-packet test.
    EXPECT_EQ(toHex(S101Codec::wrapInS101(Bytes{})), "FE 00 0E 00 01 C0 01 02 32 02 B5 C1 FF");
    EXPECT_EQ(S101Codec::crc(hexBytes("31 32 33 34 35 36 37 38 39")), 0x906E);  // CRC-16/X-25 check value
}

TEST(S101Frames, EscapesEveryByteFromF8Up) {
    const auto wire = S101Codec::wrapInS101(hexBytes("F7 F8 FD FE FF 00"));
    // Each byte from F8 up becomes FD followed by the byte with bit 0x20 cleared, so F8 turns into
    // FD D8 and FF into FD DF, while F7 and 00 pass unchanged.
    EXPECT_EQ(toHex(wire), "FE 00 0E 00 01 C0 01 02 32 02 F7 FD D8 FD DD FD DE FD DF 00 F6 E7 FF");
    // Between the start and end bytes no byte of F8 and above stands unescaped.
    for (std::size_t i = 1; i + 1 < wire.size(); ++i) {
        if (wire[i] >= 0xF8) {
            EXPECT_EQ(wire[i], 0xFD) << i;
        }
    }

    S101Decoder decoder;
    const auto packets = packetsOf(decoder, wire);
    ASSERT_EQ(packets.size(), 1u);
    // The decoder strips the start byte, the two CRC bytes and the end byte, and undoes the
    // escapes, which leaves the packet body.
    EXPECT_EQ(toHex(packets[0]), "00 0E 00 01 C0 01 02 32 02 F7 F8 FD FE FF 00");
}

TEST(S101Frames, MultiPacketFlagsFirstMiddleLast) {
    // Five bytes in chunks of at most two give payloads of 2, 2 and 1 bytes; the sixth byte reads
    // 80 on the first frame, 00 in the middle and 40 on the last.
    const auto frames = S101Codec::wrapInS101Packets(hexBytes("01 02 03 04 05"), 2);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(toHex(frames[0]), "FE 00 0E 00 01 80 01 02 32 02 01 02 D8 61 FF");
    EXPECT_EQ(toHex(frames[1]), "FE 00 0E 00 01 00 01 02 32 02 03 04 43 B1 FF");
    EXPECT_EQ(toHex(frames[2]), "FE 00 0E 00 01 40 01 02 32 02 05 90 40 FF");
    // A payload that fits in one chunk gives one frame, not a separate first and last.
    EXPECT_EQ(S101Codec::wrapInS101Packets(hexBytes("01"), 2).size(), 1u);
}

TEST(S101Decoder, FrameSplitAtEveryPointDecodesOnce) {
    const auto wire = S101Codec::wrapInS101(GlowCodec::rootCommand(GlowCodec::kGetDirectory));
    // cut runs from 0 to the full size, so both empty halves are covered. The packet must come out
    // exactly once, from the second feed unless the first feed held the whole frame.
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
        S101Decoder decoder;
        auto first = packetsOf(decoder, Bytes(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(cut)));
        auto second = packetsOf(decoder, Bytes(wire.begin() + static_cast<std::ptrdiff_t>(cut), wire.end()));
        EXPECT_EQ(first.size() + second.size(), 1u) << cut;
        EXPECT_EQ(second.size(), cut == wire.size() ? 0u : 1u) << cut;
    }
}

// One row of the stream table: the hex bytes on the wire, the expected packets in order, and the
// expected number of warnings.
struct StreamCase {
    const char* name;
    const char* wire;
    std::vector<const char*> packets;
    std::size_t warnings;
};

class S101Stream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(S101Stream, YieldsExactlyTheValidPackets) {
    const auto& c = GetParam();
    S101Decoder decoder;
    std::vector<std::string> warnings;
    const auto packets = packetsOf(decoder, hexBytes(c.wire), &warnings);
    ASSERT_EQ(packets.size(), c.packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(toHex(packets[i]), c.packets[i]);
    // Bad CRCs, stray bytes and frames too short for a CRC are all dropped silently: every row
    // expects zero warnings.
    EXPECT_EQ(warnings.size(), c.warnings);
}

// The length-prefixed rows use the other framing: F8, a count of length bytes, a big-endian
// length, then that many payload bytes with no CRC or end byte. So F8 01 04 is followed by a
// four-byte packet, and F8 00 announces nothing and emits nothing. The lambda names each instance
// after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, S101Stream,
    ::testing::Values(StreamCase{"KeepAliveRequest", "FE 00 0E 01 01 94 E4 FF", {"00 0E 01 01"}, 0},
                      StreamCase{"BadCrcDropped", "FE 00 0E 01 01 94 E5 FF", {}, 0},
                      StreamCase{
                          "BytesOutsideFramesIgnored", "00 12 FF FD FE 00 0E 01 01 94 E4 FF 33", {"00 0E 01 01"}, 0},
                      StreamCase{"StartInsideFrameRestarts", "FE 00 0E FE 00 0E 01 01 94 E4 FF", {"00 0E 01 01"}, 0},
                      StreamCase{"TooShortForCrc", "FE 94 FF FE FF", {}, 0},
                      StreamCase{"LengthPrefixedOneByte", "F8 01 04 00 0E 01 01", {"00 0E 01 01"}, 0},
                      StreamCase{"LengthPrefixedFourBytes", "F8 04 00 00 00 04 00 0E 02 01", {"00 0E 02 01"}, 0},
                      StreamCase{"LengthPrefixedTwoBytesThenEscaped",
                                 "F8 02 00 02 AA BB FE 00 0E 01 01 94 E4 FF",
                                 {"AA BB", "00 0E 01 01"},
                                 0},
                      StreamCase{"LengthPrefixedEmpty", "F8 00 FE 00 0E 01 01 94 E4 FF", {"00 0E 01 01"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(S101Decoder, AnnouncedLengthBeyondTheLimitBreaksTheStream) {
    // 2^56 - 1 bytes announced; skipping them would leave the connection deaf for ever.
    for (const char* wire : {"F8 07 FF FF FF FF FF FF FF", "F8 03 10 00 01", "F8 04 7F FF FF FF"}) {
        S101Decoder decoder;
        S101Decoder::Output out;
        Bytes bytes = hexBytes(wire);
        const auto ka = S101Codec::keepAliveFrame(S101Codec::kKeepAliveRequest);
        bytes.insert(bytes.end(), ka.begin(), ka.end());
        decoder.feed(bytes.data(), bytes.size(), out);
        EXPECT_NE(out.error.find("more than the limit of 1048576"), std::string::npos) << wire << ": " << out.error;
        EXPECT_TRUE(out.packets.empty()) << wire;
        // Unlike an escaped frame that runs long, an over-limit announcement leaves the decoder
        // failed. Even the keep-alive appended in the same feed is not emitted.
        EXPECT_TRUE(decoder.failed()) << wire;
        // Nothing after it is trusted.
        S101Decoder::Output later;
        decoder.feed(ka.data(), ka.size(), later);
        EXPECT_TRUE(later.packets.empty()) << wire;
    }
    // Exactly the limit is still a frame.
    S101Decoder decoder;
    S101Decoder::Output out;
    // F8 03 10 00 00 announces 0x100000 = 1048576 bytes, and kMaxFrame zero bytes follow. A packet
    // comes out only if kMaxFrame equals that limit and the boundary is inclusive.
    Bytes bytes = hexBytes("F8 03 10 00 00");
    bytes.resize(bytes.size() + S101Decoder::kMaxFrame, 0x00);
    decoder.feed(bytes.data(), bytes.size(), out);
    EXPECT_TRUE(out.error.empty());
    EXPECT_EQ(out.packets.size(), 1u);
}

TEST(S101Decoder, FrameThatNeverEndsIsDroppedWithWarning) {
    S101Decoder decoder;
    Bytes wire{0xFE};
    // One FE start, then kMaxFrame + 9 bytes of 0x11 with no end byte. The frame passes the limit
    // and is dropped with one warning, and unlike a length-prefixed overrun it leaves the decoder
    // usable.
    wire.resize(S101Decoder::kMaxFrame + 10, 0x11);
    std::vector<std::string> warnings;
    EXPECT_TRUE(packetsOf(decoder, wire, &warnings).empty());
    EXPECT_EQ(warnings.size(), 1u);
    // The decoder is ready for the next frame.
    EXPECT_EQ(packetsOf(decoder, S101Codec::keepAliveFrame(S101Codec::kKeepAliveRequest)).size(), 1u);
}

// A fixture that feeds whole frames through both stages.
class EmberReader : public ::testing::Test {
protected:
    // Every completed packet goes to the reader, and all results go into one Output. The decoder
    // and the reader keep their state between calls, so a message may span several feed calls.
    EmberMessageReader::Output feed(const std::vector<Bytes>& frames) {
        EmberMessageReader::Output out;
        for (const auto& frame : frames)
            for (const auto& packet : packetsOf(decoder, frame)) reader.onPacket(packet, out);
        return out;
    }

    S101Decoder decoder;
    EmberMessageReader reader;
};

TEST_F(EmberReader, JoinsMultiPacketMessage) {
    const auto glow = GlowCodec::nodeCommand({1, 2, 3}, GlowCodec::kSubscribe);
    // Payloads of at most 5 bytes split the command into more than three frames. Holding back the
    // last frame shows that the reader emits nothing until the message is complete.
    auto frames = S101Codec::wrapInS101Packets(glow, 5);
    ASSERT_GT(frames.size(), 3u);
    auto last = frames.back();
    frames.pop_back();
    auto out = feed(frames);
    EXPECT_TRUE(out.roots.empty());
    out = feed({last});
    ASSERT_EQ(out.roots.size(), 1u);
    EXPECT_TRUE(out.warnings.empty());
    EXPECT_TRUE(out.roots[0].is(BerNode::Application, GlowCodec::kRoot));
}

TEST_F(EmberReader, EveryMessageOfOnePacketIsHandled) {
    auto two = GlowCodec::setInteger({1, 1}, 5);
    const auto second = GlowCodec::setInteger({1, 2}, 6);
    two.insert(two.end(), second.begin(), second.end());
    // Two messages back to back in one packet's payload must both become roots, not just the
    // first.
    const auto out = feed({S101Codec::wrapInS101(two)});
    EXPECT_EQ(out.roots.size(), 2u);
}

TEST_F(EmberReader, DecodesIndefiniteLengthMessage) {
    // Every constructed element here uses the indefinite length form and is closed by its own 00
    // 00 pair. The reader must match the pairs up to find where the root ends.
    const auto glow = hexBytes("60 80 6B 80 A0 80 62 80 A0 03 02 01 20 00 00 00 00 00 00 00 00");
    const auto out = feed({S101Codec::wrapInS101(glow)});
    ASSERT_EQ(out.roots.size(), 1u);
    EXPECT_TRUE(out.roots[0].children[0].is(BerNode::Application, GlowCodec::kRootElementCollection));
}

TEST_F(EmberReader, MalformedMessageIsDroppedAndTheNextOneDecoded) {
    // The first message is malformed. It costs one warning and must not take the following message
    // down with it.
    const auto out = feed({S101Codec::wrapInS101(hexBytes("60 03 02 80 00")),
                           S101Codec::wrapInS101(GlowCodec::rootCommand(GlowCodec::kGetDirectory))});
    EXPECT_EQ(out.roots.size(), 1u);
    EXPECT_EQ(out.warnings.size(), 1u);
}

TEST_F(EmberReader, MessageCutShortByNewFirstPacketIsDroppedWithWarning) {
    const auto glow = GlowCodec::rootCommand(GlowCodec::kGetDirectory);
    // Only the first packet of a four-byte split is sent, then the whole command as one packet.
    // The new first packet drops the unfinished message with a warning.
    auto frames = S101Codec::wrapInS101Packets(glow, 4);
    const auto out = feed({frames[0], S101Codec::wrapInS101(glow)});
    EXPECT_EQ(out.roots.size(), 1u);
    EXPECT_EQ(out.warnings.size(), 1u);
}

TEST_F(EmberReader, MessageIsDecodedOnlyWhenItsLastPacketArrives) {
    // The first of two roots is complete within the first packets; nothing comes out before the end.
    auto glow = GlowCodec::rootCommand(GlowCodec::kGetDirectory);
    const auto second = GlowCodec::nodeCommand({1, 2}, GlowCodec::kGetDirectory);
    const std::size_t firstSize = glow.size();
    glow.insert(glow.end(), second.begin(), second.end());
    // Chunks of firstSize + 4 bytes put the whole first root plus four bytes of the second into
    // the first packet, yet no root may come out before the last packet.
    const auto frames = S101Codec::wrapInS101Packets(glow, firstSize + 4);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(feed(std::vector<Bytes>(frames.begin(), frames.end() - 1)).roots.empty());
    const auto out = feed({frames.back()});
    EXPECT_EQ(out.roots.size(), 2u);
    EXPECT_TRUE(out.warnings.empty());
}

TEST_F(EmberReader, LeftoverPacketsOfADroppedMessageAreDiscarded) {
    const auto good = S101Codec::wrapInS101(GlowCodec::rootCommand(GlowCodec::kGetDirectory));
    // A valid element split in packets; its first packet is lost (a bad CRC, say).
    const auto inner = GlowCodec::setInteger({1, 1, 2}, -500);
    const auto lost = S101Codec::wrapInS101Packets(GlowCodec::root({inner, inner, inner}), 8);
    ASSERT_GT(lost.size(), 3u);
    // Without their first packet, the rest of the packets are orphans. The test expects one
    // warning for the whole run, not one per packet, and a clean start afterwards.
    std::vector<Bytes> leftovers(lost.begin() + 1, lost.end());
    auto out = feed(leftovers);
    EXPECT_TRUE(out.roots.empty());
    EXPECT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(feed({good}).roots.size(), 1u);

    // A message whose first bytes are no valid element: its other packets never count.
    auto bad = hexBytes("1F 80 01");  // a non-minimal tag
    bad.insert(bad.end(), inner.begin(), inner.end());
    // The bad start shows in the first packet, yet every later packet of the message must be
    // swallowed with no further warning or root.
    const auto broken = S101Codec::wrapInS101Packets(bad, 4);
    ASSERT_GT(broken.size(), 3u);
    out = feed(broken);
    EXPECT_TRUE(out.roots.empty());
    ASSERT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(out.warnings[0], "malformed Ember+ message dropped");
    EXPECT_EQ(feed({good}).roots.size(), 1u);

    // Likewise one that announces more than the message limit.
    auto oversized = hexBytes("60 84 01 00 00 10");
    oversized.insert(oversized.end(), inner.begin(), inner.end());
    out = feed(S101Codec::wrapInS101Packets(oversized, 4));
    EXPECT_TRUE(out.roots.empty());
    EXPECT_EQ(out.warnings.size(), 1u);
    EXPECT_EQ(feed({good}).roots.size(), 1u);
}

TEST_F(EmberReader, PayloadStartsAfterTheApplicationBytes) {
    // Application-byte count 3: the payload starts at offset 10.
    Bytes body = hexBytes("00 0E 00 01 C0 01 03 32 02 99");
    const auto glow = GlowCodec::rootCommand(GlowCodec::kGetDirectory);
    body.insert(body.end(), glow.begin(), glow.end());
    auto out = feed({S101Codec::frame(body)});
    EXPECT_EQ(out.roots.size(), 1u);
    // An application-byte count beyond the packet leaves no payload.
    out = feed({S101Codec::frame(hexBytes("00 0E 00 01 C0 01 09 32 02"))});
    EXPECT_TRUE(out.roots.empty());
    EXPECT_TRUE(out.warnings.empty());
}

TEST_F(EmberReader, CountsKeepAliveRequestsAndIgnoresOtherPackets) {
    // Only the two keep-alive requests are counted. The response, a packet of another type and a
    // two-byte packet give neither roots nor a count.
    const auto out =
        feed({S101Codec::keepAliveFrame(S101Codec::kKeepAliveRequest),
              S101Codec::keepAliveFrame(S101Codec::kKeepAliveResponse), S101Codec::frame(hexBytes("00 0F 01 01")),
              S101Codec::frame(hexBytes("00 0E")), S101Codec::keepAliveFrame(S101Codec::kKeepAliveRequest)});
    EXPECT_EQ(out.keepAliveRequests, 2);
    EXPECT_TRUE(out.roots.empty());
}

TEST_F(EmberReader, EmptyFlagCarriesNoPayload) {
    // The same header as a single-packet message, but with E0 in the flag byte: the payload that
    // follows is ignored.
    Bytes body = hexBytes("00 0E 00 01 E0 01 02 32 02");
    const auto glow = GlowCodec::rootCommand(GlowCodec::kGetDirectory);
    body.insert(body.end(), glow.begin(), glow.end());
    const auto out = feed({S101Codec::frame(body)});
    EXPECT_TRUE(out.roots.empty());
}

// The path and integer value of the one parameter in a root built by GlowCodec::setInteger.
std::pair<GlowCodec::Path, std::int64_t> parameterOf(const BerNode& root) {
    // If walk reports several parameters, the last one wins. With none, the pair stays
    // value-initialised, with an empty path and zero.
    std::pair<GlowCodec::Path, std::int64_t> found;
    GlowCodec::walk(root, [&](GlowParameter&& p) { found = {p.path, p.value.integer}; }, nullptr);
    return found;
}

TEST_F(EmberReader, RootsStayIntactWhileLaterMessagesReuseTheStorage) {
    // Messages of different sizes, each dropped or kept before the next one is read.
    struct Message {
        GlowCodec::Path path;
        std::int64_t value;
        bool kept;
    };
    // Paths of one to eight numbers and values up to 2^40 make each message need a different
    // amount of storage. Three rounds repeat the pattern, so later messages can reuse storage that
    // dropped ones had.
    const std::vector<Message> messages = {
        {{1, 1}, 5, true},           {{1, 2, 3, 4, 5, 6, 7, 8}, -70000, false}, {{2}, 1, false},
        {{1, 1, 9}, 1LL << 40, true}, {{3, 3}, 0, false},                       {{1, 2, 3, 4, 5, 6, 7, 9}, 42, true},
    };
    // Pointers into messages stay valid because that vector is const and never resized.
    std::vector<std::pair<const Message*, BerNode>> held;
    for (int round = 0; round < 3; ++round) {
        for (const auto& m : messages) {
            auto out = feed({S101Codec::wrapInS101(GlowCodec::setInteger(m.path, m.value))});
            ASSERT_EQ(out.roots.size(), 1u);
            EXPECT_EQ(parameterOf(out.roots[0]), std::make_pair(m.path, m.value)) << "round " << round;
            if (m.kept) held.emplace_back(&m, std::move(out.roots[0]));
        }
    }
    // These are checked only after all rounds, so a kept root that shared storage with a later
    // message would show wrong values.
    for (const auto& [m, root] : held) EXPECT_EQ(parameterOf(root), std::make_pair(m->path, m->value));
}

TEST(EmberReaderStorage, RootOutlivesItsReader) {
    BerNode root;
    {
        S101Decoder decoder;
        EmberMessageReader reader;
        EmberMessageReader::Output out;
        for (const auto& packet : packetsOf(decoder, S101Codec::wrapInS101(GlowCodec::setInteger({4, 2}, 99))))
            reader.onPacket(packet, out);
        ASSERT_EQ(out.roots.size(), 1u);
        // The root is copied out while the decoder and reader are alive, and read after both are
        // destroyed.
        root = out.roots[0];
    }
    EXPECT_EQ(parameterOf(root), std::make_pair(GlowCodec::Path{4, 2}, std::int64_t{99}));
}

TEST_F(EmberReader, KeepsBoundedMemoryAfterAHostileMessage) {
    // Far more elements and bytes than a reader keeps between messages, in packets of 64 KiB.
    constexpr int kElements = 150000;
    // Each element is a ten-byte octet string. 150000 of them under one root go past kKeepBytes,
    // as the assertion checks.
    const Bytes octets = BerEncoder::tlv(BerNode::Universal, false, berTag::OctetString, Bytes(10, 0x5A));
    Bytes content;
    for (int i = 0; i < kElements; ++i) appendBytes(content, octets);
    const Bytes hostile = BerEncoder::application(GlowCodec::kRoot, content);
    ASSERT_GT(hostile.size(), EmberMessageReader::kKeepBytes);

    // The message is split into packets of 65536 bytes and must decode in full, not be refused.
    auto out = feed(S101Codec::wrapInS101Packets(hostile, 65536));
    ASSERT_EQ(out.roots.size(), 1u) << (out.warnings.empty() ? "" : out.warnings[0]);
    EXPECT_EQ(out.roots[0].children.size(), static_cast<std::size_t>(kElements));
    EXPECT_EQ(out.roots[0].children.back().value.size(), 10u);
    // The roots are cleared first, so only what the reader itself keeps is compared with
    // kKeepBytes.
    out.roots.clear();
    EXPECT_LE(reader.keptBytes(), EmberMessageReader::kKeepBytes);

    // And the reader goes on decoding, within the bound.
    for (int i = 0; i < 20; ++i) {
        // Twenty small messages with paths {1, i} must decode correctly after the large one and
        // keep the reader within its bound.
        out = feed({S101Codec::wrapInS101(GlowCodec::setInteger({1, i}, i))});
        ASSERT_EQ(out.roots.size(), 1u);
        EXPECT_EQ(parameterOf(out.roots[0]), std::make_pair(GlowCodec::Path{1, i}, std::int64_t{i}));
    }
    out.roots.clear();
    EXPECT_LE(reader.keptBytes(), EmberMessageReader::kKeepBytes);
}

// Messages made to cost the most per byte: elements of two bytes, at the top, in a definite
// or an indefinite sequence, and empty constructed ones. Each is about 400 kB, with fewer
// elements than one tree may have.
struct TinyElements {
    const char* name;
    Bytes message;
};

std::vector<TinyElements> tinyElementMessages() {
    // 200000 elements of two bytes make the flat and empty-sequence messages 400000 bytes. The
    // indefinite form adds 30 80 in front and 00 00 at the end, making 400004.
    constexpr std::size_t kCount = 200'000;
    const Bytes octets{0x04, 0x00};
    // 30 00 is an empty constructed sequence: a tree node for only two bytes.
    const Bytes empty{0x30, 0x00};
    Bytes many, manyEmpty;
    for (std::size_t i = 0; i < kCount; ++i) {
        appendBytes(many, octets);
        appendBytes(manyEmpty, empty);
    }
    Bytes indefinite{0x30, 0x80};
    appendBytes(indefinite, many);
    appendBytes(indefinite, Bytes{0x00, 0x00});
    return {{"roots", many},
            {"definite sequence", BerEncoder::tlv(BerNode::Universal, true, berTag::Sequence, many)},
            {"indefinite sequence", indefinite},
            {"empty sequences", manyEmpty}};
}

// What decoding a message costs, measured by the allocator, stays within the reader's bound
// for that message beside a few copies of the message on its way in (the frame, its packets,
// the message buffer), whatever the shape: the message is decoded within it or refused, in
// linear time. The trees it returns hold what the reader counts for them.
TEST_F(EmberReader, ManyTinyElementsCostMemoryInProportionToTheMessage) {
    // Six frame-sized copies are allowed at the peak, and half of that for what is still held
    // afterwards.
    constexpr std::ptrdiff_t kCopies = 6;
    for (const auto& c : tinyElementMessages()) {
        SCOPED_TRACE(c.name);
        const Bytes frame = S101Codec::wrapInS101(c.message);
        const auto bound = static_cast<std::ptrdiff_t>(EmberMessageReader::treeBudget(c.message.size()));
        // treeBudget must stay linear itself. For a 400000-byte message that is at most 64 bytes
        // per byte plus 64 KiB, 25665536 bytes.
        EXPECT_LE(bound, 64 * c.message.size() + 64 * 1024);
        EmberMessageReader::Output out;
        std::ptrdiff_t peak = 0, held = 0;
        const auto started = std::chrono::steady_clock::now();
        {
            // The meter sees only allocations inside this block, so peak and held cover the feed
            // call alone.
            qvtest::AllocationMeter meter;
            out = feed({frame});
            peak = meter.peak();
            held = meter.held();
        }
        const auto took = std::chrono::steady_clock::now() - started;
        // The list of roots is the caller's, beside the trees: one entry per root.
        const auto roots = static_cast<std::ptrdiff_t>(out.roots.capacity() * sizeof(BerNode));
        const auto copies = kCopies * static_cast<std::ptrdiff_t>(frame.size());
        EXPECT_LE(peak, bound + roots + copies);
        // What is still allocated must be accounted for by treeBytes, which the reader reports for
        // the returned trees, plus its own kept bytes, the list of roots and three frame copies.
        EXPECT_LE(held, static_cast<std::ptrdiff_t>(out.treeBytes + reader.keptBytes()) + roots + copies / 2)
            << "the trees hold more than the reader counts: " << out.treeBytes;
        std::printf("%s: %zu bytes; %td at the most while decoding, %td kept, %zu counted, %td in the list of roots\n",
                    c.name, c.message.size(), peak, held, out.treeBytes, roots);
        // Either outcome passes, but success must yield roots, and a refusal must say so in its
        // error.
        if (out.error.empty())
            EXPECT_FALSE(out.roots.empty()) << (out.warnings.empty() ? "" : out.warnings[0]);
        else
            EXPECT_NE(out.error.find("refused"), std::string::npos) << out.error;
        // Some 37 s before the bound; linear decoding takes a small fraction of a second.
        EXPECT_LT(took, std::chrono::seconds(5));
    }
    // A reader that refused goes on with the messages after.
    const auto next = feed({S101Codec::wrapInS101(GlowCodec::setInteger({1, 2}, 7))});
    ASSERT_EQ(next.roots.size(), 1u);
    EXPECT_TRUE(next.error.empty());
}

// An ordinary discovery is never refused.
TEST_F(EmberReader, ACapturedDiscoveryIsWithinTheBound) {
    // The capture is read whole and fed as a single chunk, so the decoder must find the frame
    // boundaries itself. An empty read fails the test instead of passing it vacuously.
    std::ifstream in(std::string(QV_FIXTURE_DIR) + "/ember/discovery80.bin", std::ios::binary);
    const Bytes wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(wire.empty());
    const auto out = feed({wire});
    EXPECT_TRUE(out.error.empty()) << out.error;
    EXPECT_GT(out.roots.size(), 80u);
}

}  // namespace
