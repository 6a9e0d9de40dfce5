/*
 * Checks the icon endpoints against a virtual JACK device. SurfaceOnJack starts a JackUsbRouter,
 * finds the surface's ports by name, registers an IconControl in an IconHolderMap and serves it
 * through a WebTestServer. The first test posts to each endpoint and compares, as hex, every
 * message the device received since the previous drive with the expected list. The second test
 * drops the device and checks that the state endpoint reports it as not connected and that each
 * command is answered 503 without changing the mirrored LCD line or LEDs.
 */
#include "core/UsbPortNames.h"
#include "mapper/BackendMapper.h"
#include "midi/IconControl.h"
#include "support/HexBytes.h"
#include "support/JackServer.h"
#include "support/JackUsbRouter.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"
#include "support/WebTestServer.h"
#include "surfaces/IconHolderMap.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <cstdio>

// The surface test endpoints drive a surface on real JACK MIDI ports: what the
// device receives is checked byte for byte.

using namespace std::chrono_literals;

namespace {

// Two uppercase hex digits; snprintf cuts anything wider to fit the three-byte buffer.
std::string hex2(int value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// One request and the messages it should cause; an empty list means the endpoint must answer 400
// and send nothing.
struct Drive {
    std::string path;
    std::string body;
    std::vector<std::string> received;  // by the device, in order
};

// The service's side of a surface on JACK: its driver registered, and the web port.
struct SurfaceOnJack {
    JackUsbRouter midi;
    std::unique_ptr<WebTestServer> web;

    // Returns false when no surface input is found by name or the driver's output will not open,
    // leaving web null.
    bool open() {
        midi.start();
        const SurfacePortScan scan = scanSurfacePortsByName(midi.usb->inputNames(), midi.usb->outputNames());
        if (scan.in < 0) return false;
        auto icons = std::make_shared<IconHolderMap>(midi.router.get());
        auto driver = std::make_shared<IconControl>(scan.out, midi.ports);
        if (!driver->openOutput()) return false;
        // The driver is keyed by the input index found in the scan.
        icons->set(scan.in, driver);
        AppState state;
        state.icons = icons;
        web = std::make_unique<WebTestServer>(state);
        return true;
    }
};

}  // namespace

TEST(IconEndpointsJack, TheDeviceReceivesExactMcuMessages) {
    JackServer jack;
    QV_REQUIRE_PART(jack.unavailable());
    JackVirtualDevice device("iCON P1-M");
    SurfaceOnJack surface;
    ASSERT_TRUE(surface.open());
    WebTestServer& web = *surface.web;

    const std::string rgb = R"({"r":1,"g":2,"b":3})";
    std::string colours = "F0 00 02 4E 16 14 7F 00 00";
    // Expected colour message: 7F 00 00 for the first strip from {"r":127}, then 01 02 03 for the
    // seven strips given rgb.
    for (int i = 1; i < 8; ++i) colours += " 01 02 03";
    std::vector<std::string> meterModes;
    // One message per strip 0 to 7, differing only in the strip byte.
    for (int s = 0; s < 8; ++s) meterModes.push_back("F0 00 00 66 14 20 " + hex2(s) + " 03 F7");
    const std::vector<Drive> drives = {
        {"/api/icon/led", R"({"btn":16,"on":true})", {"90 10 7F"}},
        {"/api/icon/led", R"({"btn":200,"on":true})", {}},  // refused: no status byte goes out
        {"/api/icon/led", R"({"btn":16,"on":false})", {"90 10 00"}},
        {"/api/icon/fader", R"({"ch":8,"val":8192})", {"E8 00 40"}},
        {"/api/icon/fader",
         R"({"ch":3,"val":16383})",
         {"E3 7F 7F", "B0 33 " + hex2(0x20 + BackendMapper::vpotPosForMcu(16383))}},
        {"/api/icon/meter", R"({"ch":2,"level":20})", {"D0 2C"}},
        {"/api/icon/display", R"({"ch":1,"name":"Kick"})", {"F0 00 00 66 14 12 3F 4B 69 63 6B 20 20 20 F7"}},
        {"/api/icon/color",
         R"({"colors":[{"r":127},)" + rgb + "," + rgb + "," + rgb + "," + rgb + "," + rgb + "," + rgb + "," + rgb +
             "]}",
         {colours + " F7"}},
        {"/api/icon/color", R"({"colors":[{"r":128},{},{},{},{},{},{},{}]})", {}},  // refused
        {"/api/icon/mcu", R"({"cmd":"armmeters","mode":3})", meterModes},
        {"/api/icon/mcu", R"({"cmd":"armmeters","mode":131})", {}},  // refused, not masked to 3
        {"/api/icon/mcu", R"({"cmd":"layout-v"})", {"F0 00 00 66 14 21 01 F7"}},
        {"/api/icon/mcu", R"({"cmd":"layout-h"})", {"F0 00 00 66 14 21 00 F7"}},
        {"/api/icon/mcu", R"({"cmd":"version"})", {"F0 00 00 66 14 13 00 F7"}},
        {"/api/icon/mcu", R"({"cmd":"reset"})", {"F0 00 00 66 14 63 F7"}},
        {"/api/icon/mcu", R"({"cmd":"offline"})", {"F0 00 00 66 14 0F 7F F7"}},
    };
    std::size_t seen = 0;
    for (const auto& d : drives) {
        const HttpReply r = web.post(d.path, d.body);
        // A drive must answer 400 exactly when it lists no messages.
        EXPECT_EQ(r.status, d.received.empty() ? 400 : 200) << d.path << " " << d.body << ": " << r.body;
        if (d.received.empty()) continue;  // the next drive's bytes show nothing came between
        // Waits until the device holds at least seen plus the expected count, then compares
        // everything after seen, so an extra message also fails.
        const auto got = device.waitReceived(seen + d.received.size(), kWaitDeadline);
        ASSERT_GE(got.size(), seen + d.received.size()) << d.path << " " << d.body;
        std::vector<std::string> now;
        for (std::size_t i = seen; i < got.size(); ++i) now.push_back(toHex(got[i]));
        EXPECT_EQ(now, d.received) << d.path << " " << d.body;
        // seen moves to all messages received so far.
        seen = got.size();
    }
    surface.midi.stop();
}

// The surface's device gone: the panel learns it is not connected, and a command to it
// is refused without touching what the mirror says the surface shows.
TEST(IconEndpointsJack, ASurfaceUnpluggedIsNotConnectedAndCommandsToItAreNotSent) {
    JackServer jack;
    QV_REQUIRE_PART(jack.unavailable());
    // Held in a unique_ptr so it can be destroyed mid-test to stand for an unplugged surface.
    auto device = std::make_unique<JackVirtualDevice>("iCON P1-M");
    SurfaceOnJack surface;
    ASSERT_TRUE(surface.open());
    WebTestServer& web = *surface.web;
    // Parses a fresh reply from the state endpoint on each call.
    const auto panel = [&] {
        Poco::JSON::Parser parser;
        return parser.parse(web.get("/api/icon/state").body).extract<Poco::JSON::Object::Ptr>();
    };
    EXPECT_TRUE(panel()->getValue<bool>("connected"));

    device.reset();
    // Waits until the unplug shows on the state endpoint before sending any command.
    ASSERT_TRUE(waitUntil([&] { return !panel()->getValue<bool>("connected"); })) << "the panel still says connected";
    // The LCD line as it stood after the unplug, compared again once the refused commands are
    // done.
    const std::string lcd = panel()->getValue<std::string>("lcdLine0");
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"/api/icon/display", R"({"line":0,"text":"On air"})"},
        {"/api/icon/led", R"({"btn":16,"on":true})"},
        {"/api/icon/fader", R"({"ch":3,"val":16383})"},
        {"/api/icon/meter", R"({"ch":2,"level":5})"},
        {"/api/icon/mcu", R"({"cmd":"reset"})"},
        {"/api/icon/init", "{}"},
    };
    for (const auto& [path, body] : commands) {
        const HttpReply r = web.post(path, body);
        EXPECT_EQ(r.status, 503) << path;
        EXPECT_EQ(r.body, R"({"error":"not sent: the surface is not connected"})") << path;
    }
    const auto after = panel();
    EXPECT_EQ(after->getValue<std::string>("lcdLine0"), lcd) << "nothing shown as displayed";
    // The refused led command leaves no LED entry behind.
    EXPECT_EQ(after->getArray("leds")->size(), 0u);
    surface.midi.stop();
}
