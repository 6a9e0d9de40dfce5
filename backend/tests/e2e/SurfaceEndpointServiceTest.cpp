/*
 * Runs the service against a private JACK server with one virtual MIDI device that its name alone
 * does not make a surface. The test finds the device's ports through /api/devices and attaches it
 * with POST /api/surface. It then checks the messages the device receives, the surface and icon
 * state the service reports, and that the LED test endpoint reaches the device. The call helper
 * runs each HTTP request inside the namespace network on port 9151.
 */
#include "support/HexBytes.h"
#include "support/HttpCall.h"
#include "support/JackServer.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace std::chrono_literals;

// A device that no name marks as a surface, attached to the mapping through the
// web UI's endpoint on the running service: the service initialises it on its
// JACK port, and the surface test endpoints then drive it.
TEST(SurfaceEndpointService, AttachedSurfaceIsInitialisedOnItsPort) {
    JackServer jack;  // the service inherits its name as the default server
    // Skips the test when no JACK server could be started.
    QV_REQUIRE_PART(jack.unavailable());
    JackVirtualDevice device("Studio Desk");

    TempDir library;
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc.stderrText();
    const auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
        HttpReply reply;
        ns.runInNetwork([&] { reply = httpCall("127.0.0.1", 9151, {method, path, body, {}, ""}); });
        return reply;
    };

    int portIn = -1, portOut = -1;
    Poco::JSON::Parser parser;
    const auto listing = parser.parse(call("GET", "/api/devices").body).extract<Poco::JSON::Object::Ptr>();
    const auto devices = listing->getArray("usb");
    // The devices check guards a missing usb array. If no entry has the name, portIn stays -1 and
    // the next assertion fails, printing how many devices were listed.
    for (unsigned i = 0; devices && i < devices->size(); ++i)
        if (devices->getObject(i)->getValue<std::string>("name") == "Studio Desk") {
            portIn = devices->getObject(i)->getValue<int>("portIn");
            portOut = devices->getObject(i)->getValue<int>("portOut");
        }
    ASSERT_GE(portIn, 0) << listing->getArray("usb")->size();
    EXPECT_TRUE(device.received().empty()) << "not a surface until attached";
    // Before attaching, no surface is detected and the port reads -1.
    EXPECT_EQ(call("GET", "/api/icon/state").body, R"({"detected":false,"port":-1})");

    const std::string ports = R"("portIn":)" + std::to_string(portIn) + R"(,"portOut":)" + std::to_string(portOut);
    const HttpReply attach = call("POST", "/api/surface", "{" + ports + R"(,"kind":"usb","name":"Studio Desk"})");
    EXPECT_EQ(attach.status, 200);
    EXPECT_EQ(attach.body, R"({"ok":true})");

    // Waits for at least ten messages: one opening message, eight indexed ones and one display
    // message.
    const auto init = device.waitReceived(10, kWaitDeadline);
    ASSERT_GE(init.size(), 10u) << svc.stderrText();
    EXPECT_EQ(toHex(init[0]), "F0 00 00 66 14 00 F7");
    // The eight messages differ only in the index i - 1; for example i = 1 gives "F0 00 00 66 14
    // 20 00 07 F7".
    for (std::size_t i = 1; i <= 8; ++i)
        EXPECT_EQ(toHex(init[i]), "F0 00 00 66 14 20 0" + std::to_string(i - 1) + " 07 F7");
    // Only the first 20 characters, seven bytes, are compared; the rest of the display message is
    // not checked.
    EXPECT_EQ(toHex(init[9]).substr(0, 20), "F0 00 00 66 14 12 38") << "the lower display row blanked";

    const std::string surfaces = call("GET", "/api/surface").body;
    // The stored record keeps the ports given and routes the surface to the Mapper.
    EXPECT_NE(surfaces.find(R"("name":"Studio Desk",)" + ports + R"(,"routeTo":"Mapper")"), std::string::npos)
        << surfaces;
    const std::string state = call("GET", "/api/icon/state").body;
    EXPECT_NE(state.find(R"("detected":true)"), std::string::npos) << state;
    EXPECT_NE(state.find(R"("port":)" + std::to_string(portOut) + ","), std::string::npos) << state;

    // The test endpoints reach the surface through the service's own registry.
    EXPECT_EQ(call("POST", "/api/icon/led?port=" + std::to_string(portIn), R"({"btn":16,"on":true})").body,
              R"({"ok":true})");
    // Polls until the LED message for btn 16, hex 10, has reached the device.
    EXPECT_TRUE(waitUntil([&] {
        const auto got = device.received();
        return std::any_of(got.begin(), got.end(), [](const auto& m) { return toHex(m) == "90 10 7F"; });
    }));

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(30s), 0) << svc.stderrText();
}
