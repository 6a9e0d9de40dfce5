#include "support/JackServer.h"
#include "support/NodeRtpMidiPeer.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;
using qvtest::NodeRtpMidiPeer;
using Bytes = std::vector<unsigned char>;

// Stored routes and echo settings are live once the service has started, and
// the USB name of the first route to an RTP peer names the RTP endpoint.
TEST(NamedRouteStartup, StoredRoutesEchoAndSessionNameAreRestored) {
    QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
    JackServer jack;  // the service inherits its name as the default server
    QV_REQUIRE_PART(jack.unavailable());
    JackVirtualDevice desk("Desk"), booth("Booth 2"), fader("Fader");

    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    writeFile(data + "/quorvanta-midi.cfg", "[rtp_1]\nport = 5006\nname = Studio A\n");
    writeFile(data + "/settings.json", R"({
  "routes": [
    {"kindA": "usb", "nameA": "Desk", "kindB": "usb", "nameB": "Booth"},
    {"kindA": "rtp", "nameA": "Far", "kindB": "usb", "nameB": "Absent"},
    {"kindA": "rtp", "nameA": "Near", "kindB": "usb", "nameB": "Fader"}
  ],
  "surfaces": [
    {"portIn": 7, "portOut": 7, "kind": "usb", "name": "Fader", "routeTo": "No Routing", "motorFaderEcho": true},
    {"portIn": 8, "portOut": 8, "kind": "", "name": "Desk", "routeTo": "No Routing", "motorFaderEcho": true}
  ]
})");
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc.stderrText();

    desk.send({0x90, 0x3C, 0x7F});
    EXPECT_EQ(booth.waitReceived(1, kWaitDeadline), (std::vector<Bytes>{{0x90, 0x3C, 0x7F}}));
    fader.send({0xE0, 0x00, 0x40});
    EXPECT_EQ(fader.waitReceived(1, kWaitDeadline), (std::vector<Bytes>{{0xE0, 0x00, 0x40}}));
    // An echo goes out in the same routing call as the forward, so two more
    // round trips through the route leave it every chance to have arrived.
    desk.send({0x80, 0x3C, 0x00});
    desk.send({0x90, 0x3D, 0x7F});
    EXPECT_EQ(booth.waitReceived(3, kWaitDeadline).size(), 3u);
    EXPECT_TRUE(desk.received().empty()) << "a record without a kind switches no echo on";

    std::unique_ptr<NodeRtpMidiPeer> peer;
    ns.runInNetwork([&] { peer = std::make_unique<NodeRtpMidiPeer>(5010, "Guest"); });
    const auto seen = [&](const std::string& prefix) {
        return waitUntil([&] {
            peer->poll();
            for (const auto& line : peer->lines())
                if (line.rfind(prefix, 0) == 0) return true;
            return false;
        });
    };
    ASSERT_TRUE(seen("ready"));
    peer->command("connect 127.0.0.1 5006");
    EXPECT_TRUE(seen("connected Fader")) << ::testing::PrintToString(peer->lines());

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
}

// MIDI of a network peer reaches the USB device a stored named route joins it to,
// through the running service, and the device's MIDI reaches the peer. The
// service already goes by the device's name, so resolving the route again and
// again never drops the peer's session.
TEST(NamedRouteStartup, PeerAndUsbDeviceOfAStoredRouteHearEachOther) {
    QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
    JackServer jack;
    QV_REQUIRE_PART(jack.unavailable());
    JackVirtualDevice desk("Desk");

    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    writeFile(data + "/quorvanta-midi.cfg", "[rtp_1]\nport = 5006\nname = Studio A\n");
    writeFile(data + "/settings.json", R"({"routes": [{"kindA": "rtp", "nameA": "Guest", "kindB": "usb", "nameB": "Desk"}]})");
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc.stderrText();

    std::unique_ptr<NodeRtpMidiPeer> peer;
    ns.runInNetwork([&] { peer = std::make_unique<NodeRtpMidiPeer>(5010, "Guest"); });
    auto count = [&](const std::string& prefix) {
        peer->poll();
        int n = 0;
        for (const auto& line : peer->lines()) n += line.rfind(prefix, 0) == 0;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return count("ready") == 1; }));
    peer->command("connect 127.0.0.1 5006");
    ASSERT_TRUE(waitUntil([&] { return count("connected Desk") == 1 && count("synced") == 1; }))
        << ::testing::PrintToString(peer->lines());

    // The route is set by the watchdog's next pass: send until the device hears it.
    const bool heard = waitUntil([&] {
        peer->command("send 90 3C 64");
        return !desk.waitReceived(1, 500ms).empty();
    });
    ASSERT_TRUE(heard) << svc.stderrText();
    EXPECT_EQ(desk.received().front(), (Bytes{0x90, 0x3C, 0x64}));

    desk.send({0xB0, 0x07, 0x63});
    EXPECT_TRUE(waitUntil([&] { return count("midi B0 07 63") == 1; })) << ::testing::PrintToString(peer->lines());

    // Two more passes resolve the route again: the peer keeps its one session.
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(count("disconnected"), 0) << ::testing::PrintToString(peer->lines());
    EXPECT_EQ(count("connected "), 1);

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
}
