/*
 * Sets up a googletest fixture around an AppleMIDISession that runs on FakeSocket and
 * FakePlatform. SetUp writes connection events to log and MIDI events to midi, then starts the
 * session. deliver() queues one datagram on the control or data socket and runs one read().
 * acceptPeer() and invitePeer() complete a two-port handshake and then throw away its replies and
 * log lines, so each test starts from a connected session.
 */
#pragma once

#include "rtp/AppleMIDISession.h"

#include "rtp/RtpTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace rtptest {

using namespace rtpmidi;


using TestSession = AppleMIDISession<FakeSocket, RtpMidiSettings, FakePlatform>;

inline constexpr uint16_t kOwnPort = 5004;
inline constexpr uint16_t kPeerControl = 6000;
// The data port is one above the control port, the same rule acceptPeer uses.
inline constexpr uint16_t kPeerData = 6001;
inline constexpr uint32_t kPeerSsrc = 0xCAFE0001;
inline constexpr uint32_t kPeerToken = 0x0BADF00D;
inline const IpAddress peerIp = ipv4("10.0.0.2");

inline std::string u32(uint32_t v) {
    char buf[16];
    // Writes the value big-endian in the same spaced form as toHex, so an SSRC in a log line can
    // be compared with packet bytes.
    std::snprintf(buf, sizeof buf, "%02X %02X %02X %02X", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
    return buf;
}

class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        session = std::make_unique<TestSession>("Ours", kOwnPort);
        auto& cb = session->callbacks;
        cb.connected = [this](uint32_t ssrc, const char* name) { log.push_back("connected " + u32(ssrc) + " " + name); };
        cb.disconnected = [this](uint32_t ssrc) { log.push_back("disconnected " + u32(ssrc)); };
        cb.exception = [this](uint32_t ssrc, Exception kind) {
            log.push_back(std::string("exception ") + u32(ssrc) + " " + exceptionName(kind));
        };
        midi.install(cb);
        // ASSERT_TRUE stops the test when begin fails, so no test body runs without open sockets.
        ASSERT_TRUE(session->begin());
        // Read only after begin() succeeds, so own matches the SSRC the session uses from then on.
        own = u32(session->ssrc());
    }

    FakeSocket& control() { return session->controlSocket(); }
    FakeSocket& data() { return session->dataSocket(); }
    FakePlatform& platform() { return session->platform(); }

    void deliver(amPortType on, const Bytes& bytes, uint16_t port, IpAddress ip = peerIp) {
        (on == Control ? control() : data()).inbox.push_back({ip, port, bytes});
        session->read();
    }

    std::vector<std::string> takeLog() {
        auto out = std::move(log);
        log.clear();
        return out;
    }

    // Sent datagrams as "port: hex".
    static std::vector<std::string> sent(FakeSocket& s) {
        std::vector<std::string> out;
        for (const auto& d : s.takeSent()) out.push_back(std::to_string(d.port) + ": " + toHex(d.bytes));
        return out;
    }

    void acceptPeer(uint32_t ssrc = kPeerSsrc, uint16_t controlPort = kPeerControl, IpAddress ip = peerIp) {
        deliver(Control, ControlPacket::invitation(kPeerToken, ssrc, "Peer"), controlPort, ip);
        // The same invitation goes to the data port at controlPort + 1, completing both halves of
        // the handshake.
        deliver(Data, ControlPacket::invitation(kPeerToken, ssrc, "Peer"), static_cast<uint16_t>(controlPort + 1), ip);
        control().takeSent();
        data().takeSent();
        takeLog();
    }

    // Invites the peer and lets it accept on both ports.
    void invitePeer() {
        session->sendInvite(peerIp, kPeerControl, false);
        // Reads the token from participant 0, so this needs the invite to create the first
        // participant.
        uint32_t token = session->participant(0).token;
        deliver(Control, ControlPacket::accepted(token, kPeerSsrc, "Peer"), kPeerControl);
        deliver(Data, ControlPacket::accepted(token, kPeerSsrc, "Peer"), kPeerData);
        control().takeSent();
        data().takeSent();
        takeLog();
    }

    std::unique_ptr<TestSession> session;
    std::vector<std::string> log;
    MidiRecorder midi;
    std::string own;
};

}  // namespace rtptest
