/*
 * Drives two sessions over fake sockets on a fake clock and records every datagram they send into
 * a pcap file. It then checks that tshark dissects the file without errors and recognises the
 * session commands and RTP-MIDI data. pump stands in for the network: it hands each sent datagram
 * to the other host's control or data socket, then lets both sessions read. run collects tshark's
 * output. The test connects the hosts, sends MIDI, advances the clock for a resynchronisation and
 * ends the session, pumping after each step.
 */
#include "rtp/AppleMIDISession.h"
#include "rtp/RtpTestSupport.h"
#include "support/RequirePart.h"
#include "support/TempPcap.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace rtpmidi;
using namespace rtptest;

namespace {

using FakeSession = AppleMIDISession<FakeSocket, RtpMidiSettings, FakePlatform>;

// port is the control port, and pump treats port + 1 as the data port.
struct Host {
    IpAddress ip;
    uint16_t port;
    std::unique_ptr<FakeSession> session;
};

// Moves every sent datagram to the other host and records it.
void pump(Host& a, Host& b, std::vector<qvtest::PcapRecord>& capture) {
    // Four rounds let a reply sent during one round's reads go out in the next round.
    for (int round = 0; round < 4; ++round) {
        for (auto* from : {&a, &b}) {
            Host* to = from == &a ? &b : &a;
            for (int which = 0; which < 2; ++which) {
                FakeSocket& s = which == 0 ? from->session->controlSocket() : from->session->dataSocket();
                for (auto& d : s.takeSent()) {
                    // which is 0 for the control socket and 1 for the data socket, so a's data
                    // socket, with a at 5004, sends from 5005.
                    uint16_t srcPort = static_cast<uint16_t>(from->port + which);
                    capture.push_back({from->ip, srcPort, d.ip, d.port, d.bytes});
                    // Datagrams to any other address are captured but not delivered.
                    if (d.ip != to->ip) continue;
                    FakeSocket* dest = d.port == to->port       ? &to->session->controlSocket()
                                       : d.port == to->port + 1 ? &to->session->dataSocket()
                                                                : nullptr;
                    if (dest) dest->inbox.push_back({from->ip, srcPort, d.bytes});
                }
            }
        }
        a.session->read();
        b.session->read();
    }
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // If popen fails, the empty result makes the "Malformed" and "Exception" checks pass but the
    // command-name checks fail.
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(TsharkDissect, SessionAndDataPacketsAreWellFormed) {
    QV_REQUIRE_PART(qvtest::missingCommand("tshark", "tshark"));
    Host a{ipv4("10.0.0.1"), 5004, std::make_unique<FakeSession>("Alpha", 5004)};
    Host b{ipv4("10.0.0.2"), 5006, std::make_unique<FakeSession>("Beta", 5006)};
    ASSERT_TRUE(a.session->begin());
    ASSERT_TRUE(b.session->begin());
    std::vector<qvtest::PcapRecord> capture;

    a.session->sendInvite(b.ip, b.port, false);
    pump(a, b, capture);
    ASSERT_EQ(a.session->participant(0).state, Connected);
    ASSERT_EQ(b.session->participant(0).state, Connected);

    a.session->platform().advance(1500);
    b.session->platform().advance(1500);
    a.session->sendNoteOn(60, 100, 1, 0);
    a.session->sendControlChange(7, 100, 2, 0);
    a.session->sendPitchBend(-8192, 3, 0);
    a.session->sendProgramChange(5, 4, 0);
    a.session->sendAfterTouch(64, 4, 0);
    a.session->sendNoteOff(60, 0, 1, 0);
    b.session->sendControlChange(1, 2, 16, 0);
    Bytes sysex = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    a.session->flushMidiPacket(sysex.data(), sysex.size(), 0);
    pump(a, b, capture);
    a.session->platform().advance(11000);
    pump(a, b, capture);  // a second clock synchronisation
    a.session->disconnectParticipant(a.session->participant(0).ssrc);
    pump(a, b, capture);

    qvtest::TempPcap pcap(capture);
    // 2>&1 folds tshark's errors into the text that failing expectations print.
    std::string out = run("tshark -n -r " + pcap.path() + " -V 2>&1");
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Exception"), std::string::npos) << out;
    for (const char* command : {"Invitation", "Invitation Accepted", "Synchronization", "End Session"})
        EXPECT_NE(out.find(command), std::string::npos) << command << "\n" << out;
    EXPECT_NE(out.find("RTP-MIDI"), std::string::npos) << out;
}

}  // namespace
