/*
 * Tests the JSON listing served at /api/devices: empty state, USB ports with their stored surface
 * flags and output errors, dropped-send counts, the choice of active surface, network-session
 * activity, and per-peer RTP receive losses. The fixture's listing helper checks that every reply
 * is 200 JSON with no Access-Control-Allow-Origin header, whatever the method. ArrivingPorts
 * inserts a new input at index 0 on each enumeration, so a listing that enumerated twice would
 * show an extra device and a count above one. Another test checks that a listing leaves the
 * router's output bindings as they were.
 */
#include "rtp/RtpMidiServer.h"
#include "support/BareRtpPeer.h"
#include "support/LossyUdpRelay.h"
#include "support/ManualClock.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"
#include "web/DevicesHandler.h"
#include "web/EndpointFixture.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using Peer = MidiSendTarget::PeerInfo;

class DevicesEndpoint : public EndpointFixture {
protected:
    // Defaults to GET; other methods go through the same checks and must yield the same body.
    std::string listing(const std::string& method = "GET") {
        const HttpReply r = web->call(method, "/api/devices");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.contentType, "application/json");
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
        return r.body;
    }
};

// A MIDI platform where a device arrives at the front with every enumeration of
// the inputs, as while a hub powers up.
class ArrivingPorts : public MemoryMidiPorts {
public:
    // The names are taken before the new input is added, so the caller never sees the arrival;
    // only a later enumeration would.
    std::vector<std::string> inputNames() override {
        auto names = MemoryMidiPorts::inputNames();
        ++enumerations;
        addInput("Arrived " + std::to_string(enumerations.load()), 0);
        return names;
    }
    std::atomic<int> enumerations{0};
};

}  // namespace

// An empty AppState has no USB layer, router or servers, so both arrays are empty and no surface
// is active.
TEST_F(DevicesEndpoint, NothingToList) {
    state = AppState{};
    serve();
    EXPECT_EQ(listing(), R"({"activeIconId":"","rtp":[],"usb":[]})");
}

TEST_F(DevicesEndpoint, UsbPortsWithTheirSurfaceOptions) {
    device("Keys");
    device("iCON P1-M");
    ports->addInput("MIDIIN2 (Desk A)");
    ports->addOutput("MIDIOUT2 (Desk A)");
    ports->addInput("Loop");  // no output of its own
    usb.restart();
    // A flag stored by the name "Desk A" with -1 ports and one stored at port 2 both show on
    // usb-2, whose port names contain "Desk A". The iCON entry gets motorFader and vpotSelect true
    // without any stored flag.
    ASSERT_TRUE(settings->setSurfaceFlag(-1, -1, "usb", "Desk A", "fader100mm", false));
    ASSERT_TRUE(settings->setSurfaceFlag(2, 2, "usb", "Desk A", "vpotSelect", true));
    ports->failOutputOpens("Keys", "busy");
    // Only Keys shows writeError, carrying the router's own error text, because enabling echo
    // tried and failed to open its output.
    router.setMotorFaderEcho(0, true);  // echo needs the port's output, which fails to open
    ASSERT_FALSE(router.outputError(0).empty());
    serve();

    const std::string expected =
        R"({"activeIconId":"","rtp":[],"usb":[)"
        R"({"fader100mm":true,"id":"usb-0","motorFader":false,"motorFaderEcho":true,"name":"Keys","portIn":0,"portOut":0,"vpotSelect":false,"writeError":")" +
        router.outputError(0) +
        R"("},)"
        R"({"fader100mm":true,"id":"usb-1","motorFader":true,"name":"iCON P1-M","portIn":1,"portOut":1,"vpotSelect":true},)"
        R"x({"fader100mm":false,"id":"usb-2","motorFader":false,"name":"MIDIIN2 (Desk A)","portIn":2,"portOut":2,"vpotSelect":true},)x"
        R"({"fader100mm":true,"id":"usb-3","motorFader":false,"name":"Loop","portIn":3,"portOut":3,"vpotSelect":false}]})";
    EXPECT_EQ(listing(), expected);
    EXPECT_EQ(listing("POST"), expected);
    EXPECT_EQ(listing("DELETE"), expected);
}

// A routed output and a surface driver's own output each show under their port what they had no room for.
TEST_F(DevicesEndpoint, OutputsThatHadNoRoomShowWhatTheyDropped) {
    const int keys = device("Keys");
    const int desk = device("Desk");
    router.setRoute(keys, desk);
    // The first two sends to Desk fail as full and the third passes, giving dropped 2; the
    // driver's output refuses one send as too large, giving dropped 1. Ports with nothing dropped
    // carry no dropped key, and the driver at port 2 makes usb-2 active.
    ports->failSends("Desk", MidiOutputPort::kFull, 2);
    for (int n = 0; n < 3; ++n) router.routeUsb(keys, {0x90, 1, 1});
    ports->clearFailures();
    const auto driver = surface("iCON P1-M");
    router.setIconControl(driver, driver->usbOutputPort());
    ports->failSends("iCON P1-M", MidiOutputPort::kTooLarge, 1);
    router.forwardToPort(driver->usbOutputPort(), {0x90, 1, 1});
    serve();
    EXPECT_EQ(listing(), R"({"activeIconId":"usb-2","rtp":[],"usb":[)"
                         R"({"fader100mm":true,"id":"usb-0","motorFader":false,"name":"Keys","portIn":0,"portOut":0,"vpotSelect":false},)"
                         R"({"dropped":2,"fader100mm":true,"id":"usb-1","motorFader":false,"name":"Desk","portIn":1,"portOut":1,"vpotSelect":false},)"
                         R"({"dropped":1,"fader100mm":true,"id":"usb-2","motorFader":true,"name":"iCON P1-M","portIn":2,"portOut":2,"vpotSelect":true}]})");
}

TEST_F(DevicesEndpoint, ActiveSurfaceIsTheLowestPort) {
    // Port 2 is lower than 300, so usb-2 is active until port 2 is cleared. The direct calls show
    // 255 as usb-255, 300 as rtpusb-300, and {256, 3} choosing port 3.
    icons->set(300, std::make_shared<IconControl>(-1, ports));
    icons->set(2, std::make_shared<IconControl>(2, ports));
    // With no USB layer the usb array stays empty while the icon map still supplies the active
    // surface.
    state.usb = nullptr;
    serve();
    EXPECT_EQ(listing(), R"({"activeIconId":"usb-2","rtp":[],"usb":[]})");
    icons->set(2, nullptr);
    EXPECT_EQ(listing(), R"({"activeIconId":"rtpusb-300","rtp":[],"usb":[]})");

    EXPECT_EQ(activeIconId({}), "");
    EXPECT_EQ(activeIconId({255}), "usb-255");
    EXPECT_EQ(activeIconId({256, 3}), "usb-3");
}

TEST_F(DevicesEndpoint, NetworkSessionActivityWithinAMinute) {
    device("Keys");
    device("Session Network 1");
    ManualClock clock;
    usb.setClock(clock);
    serve();
    const std::string keys =
        R"({"fader100mm":true,"id":"usb-0","motorFader":false,"name":"Keys","portIn":0,"portOut":0,"vpotSelect":false},)";
    const std::string session =
        R"({"fader100mm":true,"id":"usb-1","motorFader":false,"name":"Session Network 1","portIn":1,"portOut":1,"vpotSelect":false})";
    const std::string quiet = R"({"activeIconId":"","rtp":[],"usb":[)" + keys + session + "]}";
    EXPECT_EQ(listing(), quiet);

    // The manual clock is set 90 s behind real wall time, so MIDI injected next carries a stamp
    // older than the one-minute window.
    clock.setWallMs(Clock::system().wallMs() - 90'000);
    ASSERT_EQ(ports->inject("Session Network 1", {0x90, 1, 1}), 1);
    EXPECT_EQ(listing(), quiet) << "MIDI 90 s ago is no activity";
    clock.setWallMs(Clock::system().wallMs() - 30'000);
    ASSERT_EQ(ports->inject("Keys", {0x90, 1, 1}), 1);
    EXPECT_EQ(listing(), quiet) << "MIDI on another port is not the session's";
    ASSERT_EQ(ports->inject("Session Network 1", {0x90, 1, 1}), 1);
    // Only MIDI on the session's own port within the last minute adds the rtp-usb Network Session
    // entry, which reuses that port's indices.
    EXPECT_EQ(
        listing(),
        R"({"activeIconId":"","rtp":[],"usb":[)" + keys + session +
            R"(,{"address":"via macOS MIDI Network","id":"rtpusb-net-act","kind":"rtp-usb","name":"Network Session","portIn":1,"portOut":1}]})");
}

// A listing reads: names and indices come from one enumeration, and the router's
// choice of output for an input is left as the watchdog made it.
TEST_F(DevicesEndpoint, ListingEnumeratesOnceAndRebindsNothing) {
    // One listing through ArrivingPorts must show only Desk and leave the enumeration count at
    // exactly 1; no router is set, so only the USB layer is read.
    auto arriving = std::make_shared<ArrivingPorts>();
    arriving->addInput("Desk");
    arriving->addOutput("Desk");
    MidiUsb arrivingUsb(arriving);
    state.usb = &arrivingUsb;
    state.router = nullptr;
    serve();
    EXPECT_EQ(
        listing(),
        R"({"activeIconId":"","rtp":[],"usb":[)"
        R"({"fader100mm":true,"id":"usb-0","motorFader":false,"name":"Desk","portIn":0,"portOut":0,"vpotSelect":false}]})");
    EXPECT_EQ(arriving->enumerations, 1);

    // The router bound input 1 to the output named like it ("B").
    ports->addInput("A");
    ports->addInput("B");
    ports->addOutput("A");
    ports->addOutput("B");
    router.preOpenUsbOutput(1);
    ASSERT_EQ(ports->outputOpens("B"), 1);
    state.usb = &usb;
    state.router = &router;
    serve();
    listing();
    // An output arrives in front, so "B" moves to index 2; the output is reopened.
    ports->addOutput("C", 0);
    // Releasing and pre-opening again must open "B" a second time at its new index 2, while "A",
    // now at the old index 1, is never opened.
    router.releasePreOpenedOutput(1);
    router.preOpenUsbOutput(1);
    EXPECT_EQ(ports->outputOpens("B"), 2) << "the binding still names its device, so the move is noticed";
    EXPECT_EQ(ports->outputOpens("A"), 0) << "never the device now at the old index";
}

// What a peer's packets showed is listed with it: through a link that loses the
// middle segment of a SysEx, its entry counts the lost packet and the SysEx.
TEST_F(DevicesEndpoint, APeersReceiveLossesAreListedWithIt) {
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    RtpMidiServer server(nullptr, 5026, 256, "Ours");
    ASSERT_TRUE(server.start());
    // The relay drops only the packet for which its callback gets 1 and passes every other.
    LossyUdpRelay relay(6600, 5026, [](size_t n) {
        return n == 1 ? LossyUdpRelay::Fate::Drop : LossyUdpRelay::Fate::Pass;
    });
    BareRtpPeer peer("Lossy", 6700);
    ASSERT_TRUE(peer.join(6600, kWaitDeadline));
    state.rtpServers = {&server};
    serve();
    ASSERT_TRUE(waitUntil([&] { return listing().find(R"("name":"Lossy")") != std::string::npos; })) << listing();
    EXPECT_EQ(listing().find(R"("lost")"), std::string::npos) << "nothing lost yet";

    // A 900-byte SysEx framed by 0xF0 and 0xF7, sent in 300-byte segments, gives three segments,
    // so dropping the middle one both loses a packet and spoils the SysEx.
    std::vector<unsigned char> message(900, 0x11);
    message.front() = 0xF0;
    message.back() = 0xF7;
    peer.sendSysEx(message, 300);
    peer.sendList({0x90, 0x3C, 0x40});
    ASSERT_TRUE(waitUntil([&] {
        const std::string l = listing();
        return l.find(R"("lost":1,)") != std::string::npos && l.find(R"("sysexDropped":1,)") != std::string::npos;
    })) << listing();
    // The loss must not also be counted as reused sequence numbers.
    EXPECT_EQ(listing().find(R"("reusedNumbers")"), std::string::npos);
    server.stop();
}
