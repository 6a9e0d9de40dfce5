#include "stores/MatrixStore.h"
#include "support/FakeDhdConsole.h"
#include "support/HttpCall.h"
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

namespace {

// How long a peer is watched for what it must not get: past the watchdog's passes
// that resolve a named route again after a session starts.
constexpr auto kQuietWatch = 10s;

}  // namespace

// A network peer routed (as the page routes) to a USB device that no mapping drives
// gets what that device sends and nothing else: not when the route is set, not when
// its session starts again, while a mapped surface beside it shows a console's levels.
TEST(RoutedPeerJack, APeerRoutedToAnUnmappedSurfaceGetsOnlyWhatTheSurfaceSends) {
    QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
    JackServer jack;  // the service inherits its name as the default server
    QV_REQUIRE_PART(jack.unavailable());
    JackVirtualDevice desk("Desk"), mapped("iCON P1-M");

    TempDir library;
    PrivateNamespace ns(library.path());
    std::unique_ptr<FakeDhdConsole> console;
    ns.runInNetwork([&] { console = std::make_unique<FakeDhdConsole>(); });
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    writeFile(data + "/quorvanta-midi.cfg", "[rtp_1]\nport = 5006\nname = Studio A\n");
    writeFile(data + "/settings.json", R"({"cores":[{"id":"c1","host":")" + console->hostPort() +
                                           R"(","connMode":"dhd"}],"surfaces":[{"portIn":0,"portOut":0,)"
                                           R"("kind":"usb","name":"iCON P1-M","routeTo":"Mapper"}]})");
    writeFile(data + "/matrix.json", MatrixStore::toText({{"c1", 1, "usb", "iCON P1-M", 0}}, {}));
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc.stderrText();
    // The mapped surface's fader stands at the console's level: positions a sync could send.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& m : mapped.received())
            if (m.size() == 3 && m[0] == 0xE0 && (m[1] || m[2])) return true;
        return false;
    }, 30s)) << svc.stderrText();

    std::unique_ptr<NodeRtpMidiPeer> peer;
    ns.runInNetwork([&] { peer = std::make_unique<NodeRtpMidiPeer>(5010, "Guest"); });
    const auto lines = [&](const std::string& prefix) {
        peer->poll();
        std::vector<std::string> found;
        for (const auto& line : peer->lines())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    };
    ASSERT_TRUE(waitUntil([&] { return lines("ready").size() == 1; }));
    peer->command("connect 127.0.0.1 5006");
    ASSERT_TRUE(waitUntil([&] { return lines("synced").size() == 1; })) << ::testing::PrintToString(peer->lines());

    HttpReply set;
    ns.runInNetwork([&] {
        set = httpCall("127.0.0.1", 9151,
                       {"POST", "/api/routing", R"({"kindA":"rtp","nameA":"Guest","kindB":"usb","nameB":"Desk"})", {}, ""});
    });
    ASSERT_EQ(set.status, 200) << set.body;
    std::this_thread::sleep_for(kQuietWatch);
    EXPECT_EQ(lines("midi"), std::vector<std::string>{}) << "after the route was set";

    // The session starts again with the route standing.
    peer->command("end");
    ASSERT_TRUE(waitUntil([&] { return !lines("disconnected").empty(); })) << ::testing::PrintToString(peer->lines());
    const std::size_t sessions = lines("connected ").size();
    peer->command("connect 127.0.0.1 5006");
    ASSERT_TRUE(waitUntil([&] { return lines("connected ").size() > sessions; }))
        << ::testing::PrintToString(peer->lines());
    std::this_thread::sleep_for(kQuietWatch);
    EXPECT_EQ(lines("midi"), std::vector<std::string>{}) << "after its session started again";

    desk.send({0x90, 0x3C, 0x64});
    EXPECT_TRUE(waitUntil([&] { return !lines("midi").empty(); })) << svc.stderrText();
    EXPECT_EQ(lines("midi"), std::vector<std::string>{"midi 90 3C 64"});

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
}
