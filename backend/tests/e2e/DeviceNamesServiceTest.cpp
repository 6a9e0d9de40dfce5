#include "support/BareRtpPeer.h"
#include "support/HttpCall.h"
#include "support/JackServer.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <memory>
#include <string>

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

namespace {

// Where text stops being UTF-8 as a strict reader takes it (no overlong forms, no
// surrogates, nothing past U+10FFFF); npos when it all is.
std::size_t firstInvalidUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) length = 1;
        else if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else
            return i;
        if (i + length > n) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
            if (s[i + k] < lo || s[i + k] > hi) return i;
        }
        i += length;
    }
    return std::string::npos;
}

HttpReply call(const PrivateNamespace& ns, const std::string& method, const std::string& path,
               const std::string& body = "") {
    HttpReply reply;
    ns.runInNetwork([&] { reply = httpCall("127.0.0.1", 9151, {method, path, body, {}, ""}); });
    return reply;
}

// The answer decodes as strict UTF-8 and parses as JSON.
::testing::AssertionResult strictJson(const HttpReply& reply) {
    if (reply.status != 200) return ::testing::AssertionFailure() << "HTTP " << reply.status << " " << reply.body;
    if (const std::size_t at = firstInvalidUtf8(reply.body); at != std::string::npos)
        return ::testing::AssertionFailure() << "not UTF-8 at byte " << at << ": " << reply.body;
    try {
        Poco::JSON::Parser().parse(reply.body);
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "not JSON: " << e.what() << ": " << reply.body;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// A JACK port whose name is no UTF-8 and an RTP peer whose name is longer than a session
// name holds, with an "Ä" across the cut: every answer that names them is UTF-8 a strict
// reader takes, and a route by the peer's name as the service shows it carries its MIDI.
TEST(DeviceNamesService, NamesThatAreNoUtf8OrTooLongAreAnsweredAsUtf8AndARouteByThemMatches) {
    JackServer jack;  // the service inherits its name as the default server
    QV_REQUIRE_PART(jack.unavailable());
    JackVirtualDevice odd("Odd \xFF\xC3( port");
    JackVirtualDevice desk("Desk");

    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    writeFile(data + "/quorvanta-midi.cfg", "[rtp_1]\nport = 5006\nname = Studio A\n");
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, 30s)) << svc.stderrText();

    // 87 bytes; the second "Ä" takes bytes 63 and 64, so the 64 bytes a name may hold end
    // inside it and the name is cut before it.
    const std::string fullName = "Studio \xC3\x84 " + std::string(53, 'x') + "\xC3\x84" + std::string(22, 'y');
    ASSERT_EQ(fullName.size(), 87u);
    const std::string shownName = fullName.substr(0, 63);
    std::unique_ptr<BareRtpPeer> peer;
    ns.runInNetwork([&] { peer = std::make_unique<BareRtpPeer>(fullName, 5010); });
    ASSERT_TRUE(peer->join(5006, kWaitDeadline)) << svc.stderrText();

    // Both name MIDI events: the JACK port's and the peer's.
    odd.send({0x90, 0x40, 0x7F});
    peer->sendList({0x90, 0x41, 0x7F});
    HttpReply devices, events;
    ASSERT_TRUE(waitUntil([&] {
        devices = call(ns, "GET", "/api/devices");
        events = call(ns, "GET", "/api/events");
        return devices.body.find("( port") != std::string::npos && devices.body.find(shownName) != std::string::npos &&
               events.body.find("( port") != std::string::npos && events.body.find(shownName) != std::string::npos;
    })) << devices.body << "\n" << events.body;
    EXPECT_TRUE(strictJson(devices));
    EXPECT_TRUE(strictJson(events));
    // The port's name repaired, the peer's cut before the character that does not fit.
    const std::string port = "Odd \xEF\xBF\xBD\xEF\xBF\xBD( port";
    EXPECT_NE(devices.body.find(port), std::string::npos) << devices.body;
    EXPECT_NE(events.body.find(port), std::string::npos) << events.body;
    EXPECT_NE(devices.body.find("\"" + shownName + "\""), std::string::npos) << devices.body;
    EXPECT_NE(events.body.find("\"" + shownName + "\""), std::string::npos) << events.body;

    const std::string route =
        R"({"kindA":"rtp","nameA":")" + shownName + R"(","kindB":"usb","nameB":"Desk"})";
    ASSERT_EQ(call(ns, "POST", "/api/routing", route).status, 200);
    // The route is set by the watchdog's next pass: send until the device hears it.
    const bool heard = waitUntil([&] {
        peer->sendList({0x90, 0x3C, 0x64});
        return !desk.waitReceived(1, 500ms).empty();
    });
    ASSERT_TRUE(heard) << svc.stderrText();
    EXPECT_EQ(desk.received().front(), (Bytes{0x90, 0x3C, 0x64}));
    desk.send({0xB0, 0x07, 0x63});
    EXPECT_TRUE(peer->waitFor(
        [&] {
            return std::find(peer->messages.begin(), peer->messages.end(), BareRtpPeer::Bytes{0xB0, 0x07, 0x63}) !=
                   peer->messages.end();
        },
        kWaitDeadline))
        << "the device's MIDI never reached the peer";

    peer.reset();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
}
