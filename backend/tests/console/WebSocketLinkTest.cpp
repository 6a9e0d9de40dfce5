/*
 * Checks the WebSocket pieces against RFC 6455 examples, hex tables and a raw loopback server.
 * WsFrameCodec must write client frames masked and server frames unmasked, in every length form,
 * and WsFrameDecoder must read back what the codec writes. The decoder and WsMessageReader tables
 * are each run twice, once fed whole and once a byte at a time, and must give the same result both
 * ways. WebSocketLink is then opened against RawPeer, which writes whatever upgrade answer each
 * test scripts. ManualClock stands in for time, so a handshake timeout can pass in milliseconds.
 */
#include "console/WebSocketLink.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/SHA1Engine.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "support/HexBytes.h"
#include "support/ManualClock.h"

using namespace std::chrono_literals;

namespace {

// Turns each byte into the space-separated uppercase hex pairs that toHex gives, so expectations
// read like wire dumps such as "81 05 48".
std::string hexOf(const std::string& bytes) { return toHex(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

TEST(WsFrames, ClientFramesAreMaskedAsTheRfcShows) {
    // RFC 6455, 5.7: a masked "Hello" from a client.
    EXPECT_EQ(hexOf(WsFrameCodec::encodeClientFrame(0x81, "Hello", 5, 0x37FA213D)), "81 85 37 FA 21 3D 7F 9F 4D 51 58");
    // An empty ping still carries all four mask bytes: the second byte 0x80 is the mask bit with a
    // length of zero.
    EXPECT_EQ(hexOf(WsFrameCodec::encodeClientFrame(0x8A, "", 0, 0x01020304)), "8A 80 01 02 03 04");
    const std::string big(300, 'a');
    // 300 is over 125, so the length byte is 126 with the mask bit (0xFE), followed by 0x012C =
    // 300. The zero mask comes next. substr(0, 23) keeps eight bytes: 8 × 3 characters minus the
    // last space.
    EXPECT_EQ(hexOf(WsFrameCodec::encodeClientFrame(0x82, big.data(), big.size(), 0)).substr(0, 23), "82 FE 01 2C 00 00 00 00");
    const std::string huge(70000, 'a');
    // 70000 is over 65535, so the length byte is 127 with the mask bit (0xFF), followed by a
    // 64-bit 0x11170 = 70000. Ten bytes make 29 hex characters.
    EXPECT_EQ(hexOf(WsFrameCodec::encodeClientFrame(0x82, huge.data(), huge.size(), 0)).substr(0, 29),
              "82 FF 00 00 00 00 00 01 11 70");
}

TEST(WsFrames, ServerFramesAreNotMasked) {
    // With no mask bit, the second byte is the bare length 5 and the payload follows as plain
    // text.
    EXPECT_EQ(hexOf(WsFrameCodec::encodeServerFrame(0x81, "Hello")), "81 05 48 65 6C 6C 6F");  // RFC 6455, 5.7
    EXPECT_EQ(hexOf(WsFrameCodec::encodeServerFrame(0x8A, "")), "8A 00");
    // 125 (0x7D) is the largest length that fits in the seven-bit field.
    EXPECT_EQ(hexOf(WsFrameCodec::encodeServerFrame(0x81, std::string(125, 'a'))).substr(0, 5), "81 7D");
    // 126 moves to the 16-bit form: marker 0x7E, then 00 7E.
    EXPECT_EQ(hexOf(WsFrameCodec::encodeServerFrame(0x81, std::string(126, 'a'))).substr(0, 11), "81 7E 00 7E");
    // 65535 is the largest length the 16-bit form can hold.
    EXPECT_EQ(hexOf(WsFrameCodec::encodeServerFrame(0x81, std::string(65535, 'a'))).substr(0, 11), "81 7E FF FF");
    // 65536 needs the 64-bit form with marker 0x7F.
    EXPECT_EQ(hexOf(WsFrameCodec::encodeServerFrame(0x82, std::string(65536, 'a'))).substr(0, 29),
              "82 7F 00 00 00 00 00 01 00 00");
    // What the codec writes, its decoder reads back.
    WsFrameDecoder decoder(131072);
    // 300 bytes takes the 16-bit length path, and the decoder's limit of 131072 leaves room for
    // it.
    const std::string wire = WsFrameCodec::encodeServerFrame(0x81, std::string(300, 'z'));
    decoder.feed(wire.data(), wire.size());
    WsFrame frame;
    // ASSERT stops here when no frame came, so the payload check below never reads an empty frame.
    ASSERT_EQ(decoder.next(frame), WsFrameDecoder::Status::Frame);
    EXPECT_EQ(frame.payload, std::string(300, 'z'));
}

TEST(WsFrames, AcceptKeyAsTheRfcShows) {
    // The key and accept value are the handshake sample given in RFC 6455.
    EXPECT_EQ(WsFrameCodec::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455, 1.3
}

// One row of the decoder table, with its wire bytes written as hex.
struct DecodeCase {
    const char* name;
    const char* wire;
    int flags;            // of the first frame, or -1 when none is complete
    const char* payload;  // hex
    // True when the decoder must answer TooLarge instead of NeedMore or Frame.
    bool tooLarge;
};

class WsFrameDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WsFrameDecoding, YieldsWholeFramesOnly) {
    const auto& c = GetParam();
    const auto wire = hexBytes(c.wire);
    // Fed in one piece and byte by byte, the result is the same.
    for (bool bytewise : {false, true}) {
        WsFrameDecoder decoder(131072);
        WsFrame frame;
        auto status = WsFrameDecoder::Status::NeedMore;
        if (bytewise) {
            // Feeding stops at the first status other than NeedMore, so a finished frame is not
            // followed by further next() calls.
            for (std::size_t i = 0; i < wire.size() && status == WsFrameDecoder::Status::NeedMore; ++i) {
                decoder.feed(reinterpret_cast<const char*>(&wire[i]), 1);
                status = decoder.next(frame);
            }
        } else {
            decoder.feed(reinterpret_cast<const char*>(wire.data()), wire.size());
            status = decoder.next(frame);
        }
        // TooLarge is checked apart from Frame, because a refused frame also has flags of -1.
        EXPECT_EQ(status == WsFrameDecoder::Status::TooLarge, c.tooLarge) << bytewise;
        ASSERT_EQ(status == WsFrameDecoder::Status::Frame, c.flags >= 0) << bytewise;
        // Rows with no complete frame have no flags or payload to compare.
        if (c.flags < 0) continue;
        EXPECT_EQ(frame.flags, c.flags);
        EXPECT_EQ(hexOf(frame.payload), c.payload);
    }
}

// "masked" is the RFC frame and must come out unmasked as "Hello". A continuation without FIN is
// still a whole frame, since this level does not join fragments. "over_the_limit" announces
// 0x20001 = 131073 bytes, one more than the limit, and is refused from its header alone.
// "absurd_length" announces 2^64 − 1.
INSTANTIATE_TEST_SUITE_P(
    Table, WsFrameDecoding,
    ::testing::Values(DecodeCase{"text", "81 03 61 62 63", 0x81, "61 62 63", false},
                      DecodeCase{"masked", "81 85 37 FA 21 3D 7F 9F 4D 51 58", 0x81, "48 65 6C 6C 6F", false},
                      DecodeCase{"empty_ping", "89 00", 0x89, "", false},
                      DecodeCase{"continuation_without_fin", "00 01 7A", 0x00, "7A", false},
                      DecodeCase{"incomplete", "81 05 61 62", -1, "", false},
                      DecodeCase{"sixteen_bit_length_incomplete", "81 7E 01", -1, "", false},
                      DecodeCase{"over_the_limit", "81 7F 00 00 00 00 00 02 00 01", -1, "", true},
                      DecodeCase{"absurd_length", "81 7F FF FF FF FF FF FF FF FF", -1, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Messages of at most four bytes; each output is "flags:payload" in hex.
struct MessageCase {
    // Used as the test's name suffix and by PrintTo.
    const char* name;
    const char* wire;
    // Each message read, in order, written as "flags:payload" in hex.
    std::vector<std::string> out;
    const char* cause;  // once the outputs are read, or null while more may come
};

// gtest uses this to print a case as its name rather than as the bytes of the struct.
void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }

class WsMessageReading : public ::testing::TestWithParam<MessageCase> {};

TEST_P(WsMessageReading, JoinsFragmentsWithinTheBound) {
    const auto& c = GetParam();
    const auto wire = hexBytes(c.wire);
    for (bool bytewise : {false, true}) {
        // A bound of four bytes keeps the over-limit rows short.
        WsMessageReader reader(4);
        std::vector<std::string> out;
        auto status = WsMessageReader::Status::NeedMore;
        // Pulls every finished message, leaving status at the first value that is not Message. The
        // check after feeding reads that value.
        const auto drain = [&] {
            WsFrame frame;
            // The flags byte goes through hexOf as a one-character string, so it prints as two hex
            // digits.
            while ((status = reader.next(frame)) == WsMessageReader::Status::Message)
                out.push_back(hexOf(std::string(1, static_cast<char>(frame.flags))) + ":" + hexOf(frame.payload));
        };
        if (bytewise) {
            for (std::size_t i = 0; i < wire.size(); ++i) {
                reader.feed(reinterpret_cast<const char*>(&wire[i]), 1);
                drain();
            }
        } else {
            reader.feed(reinterpret_cast<const char*>(wire.data()), wire.size());
            drain();
        }
        EXPECT_EQ(out, c.out) << bytewise;
        // Only the status left by the last drain decides whether the reader ended in TooLarge.
        ASSERT_EQ(status == WsMessageReader::Status::TooLarge, c.cause != nullptr) << bytewise;
        if (c.cause) {
            EXPECT_EQ(reader.tooLargeCause(), c.cause) << bytewise;
        }
    }
}

// Joined fragments are reported as FIN plus the first frame's opcode (0x81 for a text start). A
// ping between fragments comes out first and does not count toward the bound: 3 + 1 = 4 bytes
// still fits. A header alone can refuse: 0x0100 = 256, or 1 + 3 queued + 2 announced = 5. In
// "absurd_continuation", 2 + (2^64 − 1) would wrap to 1 and fit under 4, yet the cause names 2^64
// − 1 and the message is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, WsMessageReading,
    ::testing::Values(
        MessageCase{"whole", "81 03 61 62 63", {"81:61 62 63"}, nullptr},
        MessageCase{"fragments_joined", "01 02 61 62 00 01 63 80 01 64", {"81:61 62 63 64"}, nullptr},
        MessageCase{"binary_fragments", "02 01 61 80 01 62", {"82:61 62"}, nullptr},
        MessageCase{"ping_between_fragments_first", "01 01 61 89 01 70 80 01 62", {"89:70", "81:61 62"}, nullptr},
        MessageCase{"control_frames_do_not_count", "01 03 61 62 63 8A 02 70 71 80 01 64", {"8A:70 71", "81:61 62 63 64"},
                    nullptr},
        MessageCase{"message_begun_not_ended", "01 02 61 62", {}, nullptr},
        MessageCase{"continuation_without_a_start", "80 01 61", {"80:61"}, nullptr},
        MessageCase{"new_message_replaces_an_unended_one", "01 01 61 81 01 62", {"81:62"}, nullptr},
        MessageCase{"messages_in_a_row", "81 01 61 01 01 62 80 01 63 81 00", {"81:61", "81:62 63", "81:"}, nullptr},
        MessageCase{"one_frame_over", "81 05 61 62 63 64 65", {}, "a message of 5 bytes is over the limit of 4"},
        MessageCase{"refused_by_its_head", "82 7E 01 00", {}, "a message of 256 bytes is over the limit of 4"},
        MessageCase{"joined_over_refused_by_the_head", "81 01 7A 01 03 61 62 63 80 02", {"81:7A"},
                    "a message of 5 bytes is over the limit of 4"},
        MessageCase{"absurd_length", "81 7F FF FF FF FF FF FF FF FF", {},
                    "a message of 18446744073709551615 bytes is over the limit of 4"},
        MessageCase{"absurd_continuation", "01 02 61 62 80 7F FF FF FF FF FF FF FF FF", {},
                    "a message of 18446744073709551615 bytes is over the limit of 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// Works out Sec-WebSocket-Accept on its own with Poco: SHA-1 of the key plus the RFC 6455 GUID,
// then Base64. The link's check is thus compared with a second computation.
std::string acceptFor(const std::string& key) {
    Poco::SHA1Engine sha1;
    sha1.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    const auto d = sha1.digest();
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << std::string(d.begin(), d.end());
    // close() flushes the last Base64 group and its padding; before it the stream holds an
    // incomplete value.
    enc.close();
    return out.str();
}

// A peer on loopback that answers the upgrade with bytes the test writes, sent as it says.
class RawPeer {
public:
    // Binds port 0 on loopback so the system picks a free port. The thread accepts one connection,
    // reads up to the blank line that ends the request headers, takes out the key and hands it to
    // answer. server is declared before done and thread, so it is bound and done is set before the
    // thread starts; reordering the members would break that.
    explicit RawPeer(std::function<void(Poco::Net::StreamSocket&, const std::string& key)> answer)
        : server(Poco::Net::SocketAddress("127.0.0.1", 0)), thread([this, answer] {
              Poco::Net::StreamSocket s = server.acceptConnection();
              std::string request;
              char buf[1024];
              while (request.find("\r\n\r\n") == std::string::npos) {
                  const int n = s.receiveBytes(buf, sizeof buf);
                  // If the link closes or fails before the headers end, no answer is sent.
                  if (n <= 0) return;
                  request.append(buf, static_cast<std::size_t>(n));
              }
              // 19 is the length of "Sec-WebSocket-Key: ", so the value starts right after the
              // header name.
              const auto at = request.find("Sec-WebSocket-Key: ") + 19;
              answer(s, request.substr(at, request.find("\r\n", at) - at));
              while (!done) std::this_thread::sleep_for(5ms);
          }) {}
    // done lets the thread, which is idling after answer, return so that join can finish.
    ~RawPeer() {
        done = true;
        thread.join();
    }
    // The port the system gave at bind time, for the link to connect to.
    int port() const { return server.address().port(); }

private:
    Poco::Net::ServerSocket server;
    std::atomic<bool> done{false};
    std::thread thread;
};

// A stop check that never fires, so the link's waits end only on success, failure or timeout.
bool neverStop() { return false; }

// The frame arrives in the same send as the headers. The link must keep the bytes it read past the
// blank line rather than drop them.
TEST(WebSocketLinkTest, FrameSentWithTheUpgradeAnswerIsRead) {
    RawPeer peer([](Poco::Net::StreamSocket& s, const std::string& key) {
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: " + acceptFor(key) + "\r\n\r\n\x81\x02hi";
        s.sendBytes(answer.data(), static_cast<int>(answer.size()));
    });
    ManualClock clock;
    WebSocketLink link({}, clock, neverStop);
    ASSERT_TRUE(link.open("127.0.0.1", peer.port(), "console", "/api/ws"));
    PollWakeup wake;
    // The frame is already buffered after open, so poll is expected to report it without waiting.
    EXPECT_TRUE(link.poll(wake, clock.now()));
    WsFrame frame;
    ASSERT_EQ(link.receive(frame), WebSocketLink::Received::Frame);
    EXPECT_EQ(frame.payload, "hi");
}

// "AAAA" cannot be the Base64 SHA-1 of any key, so open must throw instead of returning false.
TEST(WebSocketLinkTest, WrongAcceptIsRefused) {
    RawPeer peer([](Poco::Net::StreamSocket& s, const std::string&) {
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: AAAA\r\n\r\n";
        s.sendBytes(answer.data(), static_cast<int>(answer.size()));
    });
    ManualClock clock;
    WebSocketLink link({}, clock, neverStop);
    EXPECT_THROW(link.open("127.0.0.1", peer.port(), "console", "/api/ws"), Poco::Net::WebSocketException);
}

// The peer sends one byte every 20 ms and never finishes the headers. The ticker moves the manual
// clock 100 ms every 5 ms of real time, so the link's handshake deadline passes long before the
// slow answer would end.
TEST(WebSocketLinkTest, AnUpgradeAnswerThatTricklesInTimesOut) {
    std::atomic<bool> gone{false};
    RawPeer peer([&](Poco::Net::StreamSocket& s, const std::string&) {
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n";
        for (char c : answer) {
            // Once the test has moved on, the peer stops sending.
            if (gone) return;
            try {
                s.sendBytes(&c, 1);
            } catch (...) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    ManualClock clock;
    WebSocketLink link({}, clock, neverStop);
    std::thread ticker([&] {
        while (!gone) {
            clock.advance(100ms);
            std::this_thread::sleep_for(5ms);
        }
    });
    EXPECT_THROW(link.open("127.0.0.1", peer.port(), "console", "/api/ws"), Poco::Net::WebSocketException);
    // The ticker captures clock by reference, so it is stopped and joined before the clock goes
    // out of scope.
    gone = true;
    ticker.join();
}

}  // namespace
