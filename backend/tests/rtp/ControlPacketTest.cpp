/*
 * Tests the RTP-MIDI session control packets: each builder has to produce exact bytes, and `parse`
 * has to read them back. The tests also fix the rules for the peer name. It is cut to 64 bytes,
 * both when a packet is built and when one is received. It is never cut inside a UTF-8 character,
 * and invalid bytes are repaired. A parameterised table lists malformed inputs that `parse` must
 * refuse.
 */
#include "rtp/ControlPacket.h"

#include "rtp/RtpTestSupport.h"

#include <gtest/gtest.h>

using rtpmidi::ControlPacket;
using namespace rtptest;
using Command = ControlPacket::Command;

// `accepted` gives the same bytes for an empty name and for a null name: the header followed by a
// single terminating zero. `rejected` and `endSession` carry no name field at all, so they end
// right after the SSRC.
TEST(ControlPacket, EncodesEveryCommandByteExact) {
    EXPECT_EQ(toHex(ControlPacket::invitation(0x01020304, 0xAABBCCDD, "Ab")),
              "FF FF 49 4E 00 00 00 02 01 02 03 04 AA BB CC DD 41 62 00");
    EXPECT_EQ(toHex(ControlPacket::accepted(7, 8, "")), "FF FF 4F 4B 00 00 00 02 00 00 00 07 00 00 00 08 00");
    EXPECT_EQ(toHex(ControlPacket::accepted(7, 8, nullptr)), "FF FF 4F 4B 00 00 00 02 00 00 00 07 00 00 00 08 00");
    EXPECT_EQ(toHex(ControlPacket::rejected(7, 8)), "FF FF 4E 4F 00 00 00 02 00 00 00 07 00 00 00 08");
    EXPECT_EQ(toHex(ControlPacket::endSession(7, 8)), "FF FF 42 59 00 00 00 02 00 00 00 07 00 00 00 08");
    // The arguments are SSRC, count and three timestamps. The expected bytes show the SSRC, the
    // count byte and three zero padding bytes, then each timestamp as eight big-endian bytes.
    EXPECT_EQ(toHex(ControlPacket::synchronization(0x0A0B0C0D, 1, 1, 0x0102030405060708ull, 3)),
              "FF FF 43 4B 0A 0B 0C 0D 01 00 00 00 00 00 00 00 00 00 00 01 "
              "01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 03");
    // The sequence 0x1234 appears as two big-endian bytes, followed by two zero bytes.
    EXPECT_EQ(toHex(ControlPacket::receiverFeedback(0x0A0B0C0D, 0x1234)), "FF FF 52 53 0A 0B 0C 0D 12 34 00 00");
}

// The cut is checked in both directions. The builder's output is 16 header bytes plus 64 name
// bytes plus the terminator. A received name without a terminator is also cut to 64 on parse.
TEST(ControlPacket, NamesAreCutAt64Characters) {
    std::string longName(70, 'x');
    auto packet = ControlPacket::invitation(1, 2, longName.c_str());
    EXPECT_EQ(packet.size(), 16u + 64u + 1u);
    auto parsed = ControlPacket::parse(packet.data(), packet.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, std::string(64, 'x'));

    // A null name leaves the header plus one terminator, so `pop_back` leaves exactly the 16-byte
    // header. The raw name is then appended with no terminator, the way a peer might send it.
    Bytes received = ControlPacket::invitation(1, 2, nullptr);
    received.pop_back();
    received.insert(received.end(), longName.begin(), longName.end());
    parsed = ControlPacket::parse(received.data(), received.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, std::string(64, 'x'));
}

// A name is cut on a character, never inside one, and bytes that are no UTF-8 are repaired:
// the name goes into JSON answers and is matched by routes as it is shown.
TEST(ControlPacket, NamesAreCutOnACharacterAndRepaired) {
    // Each `sent` name is appended unterminated after the header, and `parsed` is the name `parse`
    // must return. The last case has a lone invalid byte, which must come back as the UTF-8
    // replacement character.
    const struct {
        std::string sent;
        std::string parsed;
    } cases[] = {
        // 87 bytes: "Ä" takes bytes 63 and 64, so the cut falls before it.
        {std::string(63, 'a') + "\xC3\x84" + std::string(22, 'b'), std::string(63, 'a')},
        {std::string(62, 'a') + "\xC3\x84" + std::string(23, 'b'), std::string(62, 'a') + "\xC3\x84"},
        {"Caf\xE9", "Caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        Bytes received = ControlPacket::invitation(1, 2, nullptr);
        received.pop_back();
        received.insert(received.end(), c.sent.begin(), c.sent.end());
        const auto parsed = ControlPacket::parse(received.data(), received.size());
        ASSERT_TRUE(parsed);
        // The sent length is printed on failure, so it is clear which case broke.
        EXPECT_EQ(parsed->name, c.parsed) << c.sent.size();
    }
}

TEST(ControlPacket, ParsesWhatItBuilds) {
    // 21 is the 16-byte header plus the four bytes of "Peer" plus the terminator.
    auto in = ControlPacket::parse(ControlPacket::invitation(5, 6, "Peer").data(), 21);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->command, Command::Invitation);
    EXPECT_EQ(in->token, 5u);
    EXPECT_EQ(in->ssrc, 6u);
    EXPECT_EQ(std::string(in->name.c_str()), "Peer");

    // Arguments map as SSRC 9, count 2 and timestamps 10, 20, 30, which the parsed fields must
    // reproduce.
    auto ck = ControlPacket::synchronization(9, 2, 10, 20, 30);
    auto sync = ControlPacket::parse(ck.data(), ck.size());
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->command, Command::Synchronization);
    EXPECT_EQ(sync->ssrc, 9u);
    EXPECT_EQ(sync->count, 2);
    EXPECT_EQ(sync->timestamps, (std::array<uint64_t, 3>{10, 20, 30}));

    auto rs = ControlPacket::receiverFeedback(9, 77);
    auto feedback = ControlPacket::parse(rs.data(), rs.size());
    ASSERT_TRUE(feedback);
    EXPECT_EQ(feedback->sequence, 77);
}

// Eight body bytes after the signature, command and version fields are the shortest invitation
// accepted. Compare the rejected "IN body of seven bytes" case below.
TEST(ControlPacket, AnInvitationBodyOfExactlyEightBytesHasAnEmptyName) {
    auto b = hex("FF FF 49 4E 00 00 00 02 00 00 00 01 00 00 00 02");
    auto p = ControlPacket::parse(b.data(), b.size());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->name.empty());
}

struct Malformed {
    const char* what;
    const char* bytes;
};

// Lets gtest print the case's description instead of raw bytes when a parameter is reported.
std::ostream& operator<<(std::ostream& o, const Malformed& c) { return o << c.what; }

class ControlPacketRejects : public testing::TestWithParam<Malformed> {};

// Every table entry must make `parse` return false.
TEST_P(ControlPacketRejects, Malformed) {
    auto b = hex(GetParam().bytes);
    EXPECT_FALSE(ControlPacket::parse(b.data(), b.size())) << GetParam().what;
}

// Test names are generated as "case" plus the index, because the descriptions contain spaces,
// which gtest does not allow in parameter names.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlPacketRejects,
    testing::Values(Malformed{"empty", ""}, Malformed{"three bytes", "FF FF 49"},
                    Malformed{"no signature", "FE FF 49 4E 00 00 00 02 00 00 00 01 00 00 00 02"},
                    Malformed{"version 1", "FF FF 49 4E 00 00 00 01 00 00 00 01 00 00 00 02"},
                    Malformed{"no version", "FF FF 49 4E 00 00"},
                    Malformed{"IN body of seven bytes", "FF FF 49 4E 00 00 00 02 00 00 00 01 00 00 00"},
                    Malformed{"BY without SSRC", "FF FF 42 59 00 00 00 02 00 00 00 01"},
                    Malformed{"unknown command", "FF FF 58 58 00 00 00 02 00 00 00 01 00 00 00 02"},
                    Malformed{"CK one byte short",
                              "FF FF 43 4B 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                              "00 00 00 00 00 00 00 00 00 00 00"},
                    Malformed{"CK count 3",
                              "FF FF 43 4B 00 00 00 01 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                              "00 00 00 00 00 00 00 00 00 00 00 00"},
                    Malformed{"RS without sequence", "FF FF 52 53 00 00 00 01 00"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });
