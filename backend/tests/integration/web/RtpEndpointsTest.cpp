/*
 * Checks that a live RTP-MIDI peer shows up in the device listing, that its MIDI reaches the
 * events endpoint, and that a disconnect request ends its session. The fixture wires a memory port
 * "Desk" into the USB and router objects, starts our server on UDP 5006 and a node peer on 5008,
 * then builds the web server from an AppState that points at all of them. waitFor drives the
 * peer's output on every round, so each condition sees the newest lines the peer printed.
 */
#include "core/MidiEventBus.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "rtp/RtpMidiServer.h"
#include "support/RequirePart.h"
#include "support/NodeRtpMidiPeer.h"
#include "support/PrivateNetwork.h"
#include "support/TextPattern.h"
#include "support/WaitUntil.h"
#include "support/WebTestServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

// The device listing, the recent events and the disconnect of a live RTP-MIDI peer:
// the npm rtpmidi peer joins our endpoint on loopback in a private network.

using namespace std::chrono_literals;
using qvtest::NodeRtpMidiPeer;

namespace {

class RtpEndpoints : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
        QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
        ports->addInput("Desk");
        ports->addOutput("Desk");
        router.setUsb(&usb);
        peer = std::make_unique<NodeRtpMidiPeer>(5008, "NodePeer");
        server = std::make_unique<RtpMidiServer>(&bus, 5006, 256, "Ours");
        // The server must be listening and the peer must report "ready" before any test sends it a
        // connect command.
        ASSERT_TRUE(server->start());
        ASSERT_TRUE(waitFor([&] { return peer->saw("ready"); })) << dump();
        AppState state;
        state.usb = &usb;
        state.router = &router;
        state.rtpServers = {server.get()};
        // AppState holds raw pointers to usb, router and the server, so the web server is built
        // last and must not outlive them.
        web = std::make_unique<WebTestServer>(state);
    }
    void TearDown() override {
        // The web server goes first because its state still points at the RTP server stopped on
        // the next line.
        web.reset();
        if (server) server->stop();
    }

    bool waitFor(const std::function<bool()>& done) {
        return waitUntil([&] {
            // Polling here is what moves the peer's new output lines into view for saw() and
            // lines().
            peer->poll();
            return done();
        });
    }
    std::string dump() const {
        std::string out = "node:";
        for (const auto& l : peer->lines()) out += "\n  " + l;
        return out;
    }

    // Members are built in declaration order, so ports exists before usb and router take their
    // copies of it.
    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    MidiUsb usb{ports};
    MidiRouter router{ports};
    MidiEventBus bus;
    std::unique_ptr<NodeRtpMidiPeer> peer;
    std::unique_ptr<RtpMidiServer> server;
    std::unique_ptr<WebTestServer> web;
};

const std::string kDesk =
    R"({"fader100mm":true,"id":"usb-0","motorFader":false,"name":"Desk","portIn":0,"portOut":0,"vpotSelect":false})";
const std::string kPeer =
    R"({"address":"127.0.0.1:5008","fader100mm":true,"id":"rtpusb-256","kind":"rtp-usb","motorFader":false,)"
    R"("name":"NodePeer","portIn":256,"portOut":256,"sessionName":"NodePeer","status":"connected","vpotSelect":false})";

}  // namespace

TEST_F(RtpEndpoints, ALivePeerIsListedHeardAndDisconnected) {
    EXPECT_EQ(web->get("/api/devices").body, R"({"activeIconId":"","rtp":[],"usb":[)" + kDesk + "]}");

    peer->command("connect 127.0.0.1 5006");
    // Both sides are awaited: the peer's "synced" line and a non-empty peer list on our server.
    ASSERT_TRUE(waitFor([&] { return peer->saw("synced") && !server->peers().empty(); })) << dump();
    // The listing follows the session's state, which may still be on its way.
    const std::string withPeer = R"({"activeIconId":"","rtp":[],"usb":[)" + kDesk + "," + kPeer + "]}";
    EXPECT_TRUE(waitFor([&] { return web->get("/api/devices").body == withPeer; })) << web->get("/api/devices").body;

    // The hex bytes 91 3C 64 arrive as 145, 60, 100, which is what the pattern below expects.
    peer->command("send 91 3C 64");
    std::string events;
    ASSERT_TRUE(waitFor([&] {
        events = web->get("/api/events?port=256").body;
        return events != "[]";
    })) << dump();
    // The first group captures the event's "ms" stamp, and it is reused below as the since value.
    const auto match = matchGroups(events, R"(\[\{"bytes":\[145,60,100\],"ms":(\d+),"name":"NodePeer","port":256\}\])");
    ASSERT_FALSE(match.empty()) << events;
    EXPECT_EQ(web->get("/api/events").body, events) << "all ports: the peer's event is the only one";
    // Asking for events after that stamp must return nothing, because this event is the newest
    // one.
    EXPECT_EQ(web->get("/api/events?port=256&since=" + match[1]).body, "[]");
    EXPECT_EQ(web->get("/api/events?port=257").body, "[]") << "a virtual port without a peer";
    EXPECT_EQ(web->get("/api/events?port=281").body, "[]") << "beyond the server's ports";

    // A port index that no peer holds still answers ok and leaves the live peer connected.
    EXPECT_EQ(web->post("/api/rtp/disconnect", R"({"portIndex":300})").body, R"({"ok":true})") << "no such port";
    EXPECT_FALSE(peer->saw("disconnected"));
    const HttpReply r = web->post("/api/rtp/disconnect", R"({"portIndex":256})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_TRUE(waitFor([&] { return peer->saw("disconnected"); })) << "the peer got the end of its session\n"
                                                                    << dump();
    const std::string withoutPeer = R"({"activeIconId":"","rtp":[],"usb":[)" + kDesk + "]}";
    EXPECT_TRUE(waitFor([&] { return web->get("/api/devices").body == withoutPeer; })) << web->get("/api/devices").body;
}
