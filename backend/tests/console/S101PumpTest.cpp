/*
 * Exercises S101Pump over a real loopback TCP pair. The fixture binds a listening socket, connects
 * `far` to it and accepts the other end as `near`, which the pump reads. Each test writes raw S101
 * bytes on `far`, drives the pump with `pumpOnce` (a wait in milliseconds) or `feed`, then checks
 * the ReadResult's outcome, decoded roots and error, and any bytes the pump wrote back.
 */
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include "console/S101Pump.h"
#include "ember/GlowCodec.h"
#include "ember/S101Codec.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"

namespace {

// A connected pair of loopback sockets: the pump reads `near`, the test plays the provider on `far`.
class S101PumpFixture : public ::testing::Test {
protected:
    // Port 0 lets the OS pick a free port; the listen backlog holds the connect, so the accept
    // below does not block on this single thread.
    S101PumpFixture() : server(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        far.connect(server.address());
        near = server.acceptConnection();
        // A read with nothing to get throws Poco::TimeoutException after two seconds, so a missing
        // reply fails a test instead of hanging it.
        far.setReceiveTimeout(Poco::Timespan(2, 0));
    }

    void send(const std::vector<std::uint8_t>& bytes) { far.sendBytes(bytes.data(), static_cast<int>(bytes.size())); }

    // TCP may hand back fewer bytes per call, so this loops; a closed peer stops it early and the
    // shorter vector fails the comparison.
    std::vector<std::uint8_t> receive(std::size_t n) {
        std::vector<std::uint8_t> out(n);
        std::size_t got = 0;
        while (got < n) {
            const int r = far.receiveBytes(out.data() + got, static_cast<int>(n - got));
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }

    Poco::Net::ServerSocket server;
    Poco::Net::StreamSocket far;
    Poco::Net::StreamSocket near;
    S101Pump pump{near, Poco::Logger::get("Application")};
};

TEST_F(S101PumpFixture, AnswersKeepAliveRequestWithGoldenResponse) {
    send(hexBytes("FE 00 0E 01 01 94 E4 FF"));
    const auto r = pump.pumpOnce(1000);
    EXPECT_EQ(r.outcome, S101Pump::ReadResult::Data);
    EXPECT_TRUE(r.roots.empty());
    EXPECT_EQ(toHex(receive(9)), "FE 00 0E 02 01 FD DC CE FF");
}

TEST_F(S101PumpFixture, KeepAliveWithBadCrcIsNotAnswered) {
    // This differs from the golden request only in its CRC's last byte.
    send(hexBytes("FE 00 0E 01 01 94 E5 FF"));
    pump.pumpOnce(1000);
    // After 100 ms a timeout proves the pump sent nothing back.
    far.setReceiveTimeout(Poco::Timespan(0, 100000));
    std::uint8_t b;
    EXPECT_THROW(far.receiveBytes(&b, 1), Poco::TimeoutException);
}

TEST_F(S101PumpFixture, FrameSplitOverReadsCompletesOnItsEndByte) {
    const auto frame = S101Codec::wrapInS101(GlowCodec::rootCommand(GlowCodec::kGetDirectory));
    // Without the end byte the frame stays buffered, so the read yields no roots.
    send(std::vector<std::uint8_t>(frame.begin(), frame.end() - 1));
    auto r = pump.pumpOnce(1000);
    EXPECT_EQ(r.outcome, S101Pump::ReadResult::Data);
    EXPECT_TRUE(r.roots.empty());
    send({frame.back()});
    r = pump.pumpOnce(1000);
    EXPECT_EQ(r.roots.size(), 1u);
}

TEST_F(S101PumpFixture, TimeoutAndClosedAreTold) {
    EXPECT_EQ(pump.pumpOnce(10).outcome, S101Pump::ReadResult::Timeout);
    // The FIN makes the pump's read return zero bytes, which counts as a failure with no error
    // text.
    far.shutdownSend();
    const auto r = pump.pumpOnce(1000);
    EXPECT_EQ(r.outcome, S101Pump::ReadResult::Closed);
    EXPECT_TRUE(r.failed());
    EXPECT_TRUE(r.error.empty());
}

// A message whose decoding would cost more than its bound ends the connection, with a line.
TEST_F(S101PumpFixture, AMessageTooCostlyToDecodeEndsTheConnection) {
    std::vector<std::uint8_t> tiny;
    // 262144 two-byte repeats give a 512 KiB payload.
    for (int i = 0; i < 256 * 1024; ++i) tiny.insert(tiny.end(), {0x04, 0x00});
    const auto frame = S101Codec::wrapInS101(tiny);
    LogCapture log{"Application"};
    S101Pump::ReadResult r;
    pump.feed(frame.data(), frame.size(), r);
    EXPECT_TRUE(r.failed());
    EXPECT_NE(r.error.find("refused"), std::string::npos) << r.error;
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "closing the connection"));
    // Nothing after it is trusted.
    send(S101Codec::wrapInS101(GlowCodec::setInteger({1, 2}, 7)));
    // Once refused, even a valid message yields Error.
    EXPECT_EQ(pump.pumpOnce(1000).outcome, S101Pump::ReadResult::Error);
}

}  // namespace
