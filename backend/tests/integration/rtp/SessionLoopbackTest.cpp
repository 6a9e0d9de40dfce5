/*
 * Runs two real sessions over UDP loopback to test session setup, MIDI exchange and teardown, and
 * a failed start when a port is taken. Endpoint turns each session callback into a text event.
 * pump reads both sessions until a condition on those events holds, and has searches an endpoint's
 * events. Each session must begin before it invites or sends, and every exchange is confirmed by
 * pumping rather than by a fixed wait.
 */
#include "rtp/AppleMIDISession.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace rtpmidi;

namespace {

using Session = AppleMIDISession<UdpSocket, RtpMidiSettings, Platform>;

// The callbacks capture this, so an Endpoint must stay where it was built while its session runs.
struct Endpoint {
    std::unique_ptr<Session> session;
    std::vector<std::string> events;

    Endpoint(const char* name, uint16_t port) : session(std::make_unique<Session>(name, port)) {
        auto& cb = session->callbacks;
        cb.connected = [this](uint32_t, const char* peer) { events.push_back(std::string("connected ") + peer); };
        cb.disconnected = [this](uint32_t) { events.push_back("disconnected"); };
        // Example: channel 1, note 60, velocity 100 is recorded as "on 1 60 100".
        cb.noteOn = [this](uint8_t ch, uint8_t n, uint8_t v) {
            events.push_back("on " + std::to_string(ch) + " " + std::to_string(n) + " " + std::to_string(v));
        };
        cb.controlChange = [this](uint8_t ch, uint8_t n, uint8_t v) {
            events.push_back("cc " + std::to_string(ch) + " " + std::to_string(n) + " " + std::to_string(v));
        };
        cb.systemExclusive = [this](const uint8_t*, size_t n) { events.push_back("sysex " + std::to_string(n)); };
    }
};

// Reads both endpoints until the condition holds.
bool pump(Endpoint& a, Endpoint& b, const std::function<bool()>& done) {
    // Reading both sessions on every poll lets each side's reply reach the other, so a handshake
    // started by one side completes. The result is whatever waitUntil returns.
    return waitUntil([&] {
        a.session->read();
        b.session->read();
        return done();
    });
}

bool has(const Endpoint& e, const std::string& event) {
    return std::find(e.events.begin(), e.events.end(), event) != e.events.end();
}

TEST(SessionLoopback, TwoSessionsConnectExchangeMidiAndEnd) {
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    Endpoint a("Alpha", 5004), b("Beta", 5006);
    ASSERT_TRUE(a.session->begin());
    ASSERT_TRUE(b.session->begin());

    a.session->sendInvite(htonl(INADDR_LOOPBACK), 5006, false);
    ASSERT_TRUE(pump(a, b, [&] { return has(a, "connected Beta") && has(b, "connected Alpha"); }));
    // Each peer is reported with a data port one above its control port: 5006 gives 5007, and 5004
    // gives 5005.
    EXPECT_EQ(a.session->participant(0).dataPort, 5007);
    EXPECT_EQ(b.session->participant(0).dataPort, 5005);

    a.session->sendNoteOn(60, 100, 1, 0);
    b.session->sendControlChange(7, 99, 2, 0);
    std::vector<uint8_t> sysex = {0xF0, 0x7E, 0x01, 0x02, 0xF7};
    {
        // The guard holds the session's recursive mutex across the raw flush and releases it at
        // the closing brace, before pumping reads the session again.
        std::lock_guard<std::recursive_mutex> guard(b.session->mutex());
        b.session->flushMidiPacket(sysex.data(), sysex.size(), 0);
    }
    // The five flushed sysex bytes are expected to show up at a as "sysex 3".
    ASSERT_TRUE(pump(a, b, [&] { return has(b, "on 1 60 100") && has(a, "cc 2 7 99") && has(a, "sysex 3"); }));

    a.session->disconnectParticipant(a.session->participant(0).ssrc);
    ASSERT_TRUE(pump(a, b, [&] { return has(b, "disconnected"); }));
    EXPECT_FALSE(b.session->participant(0).inUse());
}

TEST(SessionLoopback, BeginFailsWhenTheDataPortIsTaken) {
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    // Binding 5105, one above the session's port 5104, takes its data port while the control port
    // stays free.
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5105);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto session = std::make_unique<Session>("x", 5104);
    Session& s = *session;
    int reports = 0;
    s.callbacks.exception = [&](uint32_t, Exception kind) { reports += kind == UdpBeginPacketFailed; };
    EXPECT_FALSE(s.begin());
    EXPECT_EQ(reports, 1);
    // A failed begin leaves the control socket closed, and begin succeeds once the blocker is
    // released.
    EXPECT_FALSE(s.controlSocket().isOpen());
    ::close(blocker);
    EXPECT_TRUE(s.begin());
}

}  // namespace
