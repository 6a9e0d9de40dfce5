/*
 * Tests the mDNS advertiser: exact DNS encoding of labels, names and full announcement packets,
 * host name derivation, query recognition, and the send schedule. Local helpers build the expected
 * packets independently. They use `encodeLabel` and `encodeName` for names, plus a record builder
 * for TTL and RDATA length. Each result is compared as hex against `buildAnnouncement`. `Schedule`
 * is driven by explicit millisecond timestamps.
 */
#include "rtp/MdnsAdvertiser.h"
#include "rtp/RtpMidiServer.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes label(const std::string& text) {
    Bytes b;
    MdnsAdvertiser::encodeLabel(b, text);
    return b;
}

// Encodes a dotted name as a sequence of length-prefixed labels ending with the zero root byte.
Bytes name(const std::string& text) {
    Bytes b;
    MdnsAdvertiser::encodeName(b, text);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Builds one resource record: the owner name, then type and class given as hex text, a 4-byte
// big-endian TTL and a 2-byte RDATA length, then the RDATA. The formatted text fits easily in the
// 64-byte buffer.
Bytes record(const Bytes& owner, const std::string& typeClass, uint32_t ttl, const Bytes& rdata) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %02X %02X %02X %02X %02X %02X", typeClass.c_str(), ttl >> 24,
                  (ttl >> 16) & 0xFF, (ttl >> 8) & 0xFF, ttl & 0xFF, static_cast<unsigned>(rdata.size() >> 8),
                  static_cast<unsigned>(rdata.size() & 0xFF));
    return cat({owner, hexBytes(buf), rdata});
}

// An HTTP advertiser for `host`: the instance name is built from the host, the target host is
// `host` plus "-midi", the port is 9151, and the TXT record defaults to "path=/".
MdnsAdvertiser web(const std::string& host, std::vector<std::string> txt = {"path=/"}) {
    return MdnsAdvertiser("Quorvanta MIDI @ " + host, host + "-midi", 9151, "_http._tcp", std::move(txt),
                          Poco::Logger::get("RtpMidiServer"));
}

}  // namespace

TEST(MdnsAdvertiserNames, WebAnnouncementOfStudioIsByteExact) {
    const Bytes service = name("_http._tcp.local");
    EXPECT_EQ(toHex(service), toHex(hexBytes("05 5F 68 74 74 70 04 5F 74 63 70 05 6C 6F 63 61 6C 00")));
    const Bytes full = cat({label("Quorvanta MIDI @ studio"), service});
    // The instance text is 23 bytes and stays one label, spaces included.
    ASSERT_EQ(full[0], 0x17);
    const Bytes host = cat({label("studio-midi"), label("local"), Bytes{0}});
    // The SRV RDATA has zero priority and weight, then port 9151 as "23 BF", then the target host
    // name.
    const Bytes srv = cat({hexBytes("00 00 00 00 23 BF"), host});

    // The response header has no questions and four answers: PTR with a plain class, then SRV, A
    // and TXT with the cache-flush bit in their class. The A record's RDATA is the address passed
    // in, and the TXT RDATA is "path=/" with its length byte.
    const Bytes expected = cat({hexBytes("00 00 84 00 00 00 00 04 00 00 00 00"),
                                record(service, "00 0C 00 01", 4500, full),
                                record(full, "00 21 80 01", 4500, srv),
                                record(host, "00 01 80 01", 4500, hexBytes("0A 01 02 03")),
                                record(full, "00 10 80 01", 4500, hexBytes("06 70 61 74 68 3D 2F"))});
    EXPECT_EQ(toHex(web("studio").buildAnnouncement("10.1.2.3", 4500)), toHex(expected));
}

// A TTL of 0 makes the announcement a withdrawal. Only the last two records are compared: the A
// record with the fallback address, and the TXT record.
TEST(MdnsAdvertiserNames, WithdrawalCarriesTtlZeroAndEmptyTxtIsOneZeroByte) {
    MdnsAdvertiser rtp("Desk", "studio-midi", 5006, "_apple-midi._udp", {}, Poco::Logger::get("RtpMidiServer"));
    const Bytes packet = rtp.buildAnnouncement("not an address", 0);
    const Bytes full = cat({label("Desk"), name("_apple-midi._udp.local")});
    const Bytes host = name("studio-midi.local");
    const Bytes tail = cat({record(host, "00 01 80 01", 0, hexBytes("00 00 00 00")),
                            record(full, "00 10 80 01", 0, Bytes{0})});
    ASSERT_GE(packet.size(), tail.size());
    EXPECT_EQ(toHex(Bytes(packet.end() - static_cast<long>(tail.size()), packet.end())), toHex(tail))
        << "an unparsable address gives 0.0.0.0; no TXT strings give RDATA length 1";
}

struct LabelCase {
    const char* what;
    std::string text;
    std::string expected;
};

class MdnsLabel : public testing::TestWithParam<LabelCase> {};

// The first byte is the label length, so it must equal the payload size and never exceed 63. Cuts
// drop a whole multi-byte character when it would end past byte 63.
TEST_P(MdnsLabel, IsAtMost63BytesAndNeverSplitsACharacter) {
    const Bytes b = label(GetParam().text);
    ASSERT_FALSE(b.empty());
    EXPECT_LE(b[0], 63);
    EXPECT_EQ(b[0], b.size() - 1);
    EXPECT_EQ(std::string(b.begin() + 1, b.end()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, MdnsLabel,
    testing::Values(LabelCase{"short", "Desk", "Desk"}, LabelCase{"exactly63", std::string(63, 'a'), std::string(63, 'a')},
                    LabelCase{"long", std::string(200, 'b'), std::string(63, 'b')},
                    // 62 ASCII bytes, then a two-byte character that would end at byte 64.
                    LabelCase{"twoByteAtEdge", std::string(62, 'c') + "\xC3\xA9", std::string(62, 'c')},
                    // 61 bytes, then a three-byte character ending at byte 64.
                    LabelCase{"threeByteAtEdge", std::string(61, 'd') + "\xE2\x82\xAC", std::string(61, 'd')},
                    LabelCase{"fits", std::string(60, 'e') + "\xE2\x82\xAC", std::string(60, 'e') + "\xE2\x82\xAC"}),
    [](const auto& info) { return std::string(info.param.what); });

// The dot inside "Desk 1.2" must not split the instance into two labels. The PTR record begins
// right after the 12-byte header.
TEST(MdnsAdvertiserNames, InstanceWithPointsIsOneLabel) {
    MdnsAdvertiser rtp("Desk 1.2", "studio-midi", 5006, "_apple-midi._udp", {}, Poco::Logger::get("RtpMidiServer"));
    const Bytes packet = rtp.buildAnnouncement("10.0.0.1", 4500);
    const Bytes full = cat({label("Desk 1.2"), name("_apple-midi._udp.local")});
    const Bytes ptr = record(name("_apple-midi._udp.local"), "00 0C 00 01", 4500, full);
    EXPECT_EQ(toHex(Bytes(packet.begin() + 12, packet.begin() + 12 + static_cast<long>(ptr.size()))), toHex(ptr));
}

// Everything up to the first dot is kept. An empty result, from an empty name or a leading dot,
// falls back to "quormidi".
TEST(MdnsAdvertiserNames, HostNameIsTheNodeNameUpToItsFirstPoint) {
    EXPECT_EQ(RtpMidiServer::hostNameFrom("studio.example.net"), "studio");
    EXPECT_EQ(RtpMidiServer::hostNameFrom("studio"), "studio");
    EXPECT_EQ(RtpMidiServer::hostNameFrom(""), "quormidi");
    EXPECT_EQ(RtpMidiServer::hostNameFrom(".local"), "quormidi");
}

// A query needs the full 12-byte header and must not carry the response flags. Eleven bytes or a
// response header is refused.
TEST(MdnsAdvertiserQueries, OnlyFullQueriesAreAnswered) {
    const Bytes query = hexBytes("00 00 00 00 00 01 00 00 00 00 00 00");
    const Bytes response = hexBytes("00 00 84 00 00 00 00 01 00 00 00 00");
    EXPECT_TRUE(MdnsAdvertiser::isQuery(query.data(), query.size()));
    EXPECT_FALSE(MdnsAdvertiser::isQuery(query.data(), 11));
    EXPECT_FALSE(MdnsAdvertiser::isQuery(response.data(), response.size()));
}

// The steady clock is a number the test moves; the schedule never reads the wall clock.
TEST(MdnsAdvertiserSchedule, AnnouncesAtZeroOneAndTwoSecondsThenEveryMinute) {
    // Starting at a non-zero time shows that the schedule does not assume time zero. Polling every
    // 250 ms over 130 s catches sends at 0, 1 and 2 s, then at 62 s and 122 s.
    MdnsAdvertiser::Schedule s;
    const int64_t t0 = 7'000'000;
    std::vector<int64_t> sent;
    for (int64_t t = t0; t <= t0 + 130'000; t += 250)
        if (s.announceIfDue(t)) sent.push_back(t - t0);
    EXPECT_EQ(sent, (std::vector<int64_t>{0, 1000, 2000, 62000, 122000}));
}

// Announcements and answers share one rate limit. Each query is checked against the time of the
// last send of either kind, so an answer at 1200 blocks the query at 1500.
TEST(MdnsAdvertiserSchedule, AnswersAtMostOnceASecond) {
    struct Step {
        bool announce;  // else a query
        int64_t at;
        bool sends;
    };
    const std::vector<std::vector<Step>> cases = {
        // Two queries 300 ms apart, more than 1 s after the last send: one answer.
        {{true, 0, true}, {false, 1200, true}, {false, 1500, false}},
        // 500 ms after an announcement: not answered; 1500 ms after: answered.
        {{true, 0, true}, {false, 500, false}, {false, 1500, true}},
    };
    for (const auto& steps : cases) {
        MdnsAdvertiser::Schedule s;
        for (const auto& step : steps) {
            const bool sent = step.announce ? s.announceIfDue(step.at) : s.answerIfAllowed(step.at);
            EXPECT_EQ(sent, step.sends) << "at " << step.at;
        }
    }
}
