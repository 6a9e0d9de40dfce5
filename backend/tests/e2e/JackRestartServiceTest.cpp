#include "midi/ports/RtMidiPortLayer.h"
#include "support/JackServer.h"
#include "support/NodeRtpMidiPeer.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>

using namespace std::chrono_literals;
using qvtest::NodeRtpMidiPeer;
using Bytes = std::vector<unsigned char>;

namespace {

// Sends until the receiving device hears something; the route may be set again by a
// later watchdog pass. What arrived first must be what was sent.
bool carries(const std::function<void()>& send, JackVirtualDevice& to) {
    return waitUntil([&] {
        send();
        return !to.waitReceived(1, 500ms).empty();
    });
}

// The device list of the running service, or nothing when the web API does not answer.
std::optional<std::string> devices(const PrivateNamespace& ns) {
    try {
        const HttpAnswer answer = httpGetInNamespace(ns, 9151, "/api/devices");
        if (answer.status == 200) return answer.body;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool lists(const std::optional<std::string>& body, const std::string& name) {
    return body && body->find("\"name\":\"" + name + "\"") != std::string::npos;
}

}  // namespace

// A studio restarts its JACK server again and again under the running service, with
// MIDI on the way: each time the service's client and ports come back on the new
// server, a USB route between two devices and a route from a network peer to a device
// carry MIDI again, and the service keeps answering; at the end it still shuts down cleanly.
// Four restarts, each kind twice: more would only repeat them.
TEST(ServiceFollowsJack, ServerRestartsInARowEachBringTheRoutesBack) {
    QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    writeFile(data + "/quorvanta-midi.cfg", "[rtp_1]\nport = 5006\nname = Studio A\n");
    writeFile(data + "/settings.json", R"({"routes": [
  {"kindA": "usb", "nameA": "Desk", "kindB": "usb", "nameB": "Booth"},
  {"kindA": "rtp", "nameA": "Guest", "kindB": "usb", "nameB": "Fader"}
]})");
    PrivateNamespace ns(library.path());
    std::unique_ptr<ChildProcess> svc;
    std::unique_ptr<NodeRtpMidiPeer> peer;
    const auto peerSaw = [&](const std::string& prefix) {
        return waitUntil([&] {
            peer->poll();
            return std::any_of(peer->lines().begin(), peer->lines().end(),
                               [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
        });
    };

    for (int round = 0; round <= 4; ++round) {
        SCOPED_TRACE("server " + std::to_string(round + 1));
        // The same name each time: the service's default server.
        auto jack = std::make_unique<JackServer>();
        QV_REQUIRE_PART(jack->unavailable());
        auto desk = std::make_unique<JackVirtualDevice>("Desk");
        auto booth = std::make_unique<JackVirtualDevice>("Booth");
        auto fader = std::make_unique<JackVirtualDevice>("Fader");
        if (!svc) {
            svc = std::make_unique<ChildProcess>(serviceCommand(ns));
            ASSERT_TRUE(svc->waitForStdoutLine(kServiceStartLine, 30s)) << svc->stderrText();
            ns.runInNetwork([&] { peer = std::make_unique<NodeRtpMidiPeer>(5010, "Guest"); });
            ASSERT_TRUE(peerSaw("ready"));
            peer->command("connect 127.0.0.1 5006");
            ASSERT_TRUE(peerSaw("synced")) << ::testing::PrintToString(peer->lines());
        }

        const auto own = [&] {
            const auto names = booth->listeners();
            return std::any_of(names.begin(), names.end(), RtMidiPortLayer::isOwnPort);
        };
        ASSERT_TRUE(waitUntil(own)) << "the service's ports on the new server\n" << svc->stderrText();
        const Bytes note{0x90, 0x3C, static_cast<unsigned char>(round + 1)};
        ASSERT_TRUE(carries([&] { desk->send(note); }, *booth)) << svc->stderrText();
        EXPECT_EQ(booth->received().front(), note);
        ASSERT_TRUE(carries([&] { peer->command("send 90 3D 40"); }, *fader)) << svc->stderrText();
        EXPECT_EQ(fader->received().front(), (Bytes{0x90, 0x3D, 0x40}));
        const auto listed = devices(ns);
        ASSERT_TRUE(lists(listed, "Desk") && lists(listed, "Booth")) << listed.value_or("no answer");
        ASSERT_EQ(svc->waitExit(0ms), std::nullopt) << svc->stderrText();

        // The server goes with the devices on it while both routes are busy.
        for (int n = 0; n < 50; ++n) {
            desk->send(note);
            peer->command("send 90 3D 40");
        }
        fader.reset();
        booth.reset();
        desk.reset();
        jack.reset();
        // Every other time the next server comes at once, as a studio's restart does, before
        // the service need have looked; else only once the service answers without a server.
        if (round % 2 == 0) {
            ASSERT_TRUE(waitUntil([&] {
                const auto now = devices(ns);
                return now && !lists(now, "Desk");
            })) << "the service answers without the server\n" << svc->stderrText();
        }
    }

    svc->signal(SIGTERM);
    EXPECT_EQ(svc->waitExit(kWaitDeadline), 0) << svc->stderrText();
}
