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
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <thread>

using namespace std::chrono_literals;
using qvtest::NodeRtpMidiPeer;
using Bytes = std::vector<unsigned char>;

namespace {

// How long a peer is watched for what it must not get: past the watchdog's passes
// that resolve a named route again after a session starts.
constexpr auto kQuietWatch = 10s;

// The service in its namespace with a DHD console, a USB device "Desk" that no mapping
// drives and a surface mapped to the console's fader 1, and the npm peer "Guest" in
// session with it.
class RoutedPeerJack : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
        QV_REQUIRE_PART(jack.unavailable());
        desk = std::make_unique<JackVirtualDevice>("Desk");
        mapped = std::make_unique<JackVirtualDevice>("iCON P1-M");
        ns = std::make_unique<PrivateNamespace>(library.path());
        ns->runInNetwork([&] { console = std::make_unique<FakeDhdConsole>(); });
        const std::string data = hostDataDir(library.path());
        Poco::File(data).createDirectories();
        writeFile(data + "/quorvanta-midi.cfg", "[rtp_1]\nport = 5006\nname = Studio A\n");
        writeFile(data + "/settings.json", R"({"cores":[{"id":"c1","host":")" + console->hostPort() +
                                               R"(","connMode":"dhd"}],"surfaces":[{"portIn":0,"portOut":0,)"
                                               R"("kind":"usb","name":"iCON P1-M","routeTo":"Mapper"}]})");
        writeFile(data + "/matrix.json", MatrixStore::toText({{"c1", 1, "usb", "iCON P1-M", 0}}, {}));
        svc = std::make_unique<ChildProcess>(serviceCommand(*ns));
        ASSERT_TRUE(svc->waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc->stderrText();
        // The mapped surface's fader stands at the console's level: positions a sync could send.
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& m : mapped->received())
                if (m.size() == 3 && m[0] == 0xE0 && (m[1] || m[2])) return true;
            return false;
        }, 30s)) << svc->stderrText();

        ns->runInNetwork([&] { peer = std::make_unique<NodeRtpMidiPeer>(5010, "Guest"); });
        ASSERT_TRUE(waitUntil([&] { return lines("ready").size() == 1; }));
        peer->command("connect 127.0.0.1 5006");
        ASSERT_TRUE(waitUntil([&] { return lines("synced").size() == 1; })) << ::testing::PrintToString(peer->lines());
    }
    void TearDown() override {
        if (!svc) return;
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->waitExit(kWaitDeadline), 0) << svc->stderrText();
    }

    // The peer's lines that begin with `prefix`.
    std::vector<std::string> lines(const std::string& prefix) {
        peer->poll();
        std::vector<std::string> found;
        for (const auto& line : peer->lines())
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        return found;
    }
    HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
        HttpReply reply;
        ns->runInNetwork([&] { reply = httpCall("127.0.0.1", 9151, {method, path, body, {}, ""}); });
        return reply;
    }

    JackServer jack;  // the service inherits its name as the default server
    std::unique_ptr<JackVirtualDevice> desk, mapped;
    TempDir library;
    std::unique_ptr<PrivateNamespace> ns;
    std::unique_ptr<FakeDhdConsole> console;
    std::unique_ptr<ChildProcess> svc;
    std::unique_ptr<NodeRtpMidiPeer> peer;
};

}  // namespace

// A network peer routed (as the page routes) to a USB device that no mapping drives
// gets what that device sends and nothing else: not when the route is set, not when
// its session starts again, while a mapped surface beside it shows a console's levels.
TEST_F(RoutedPeerJack, APeerRoutedToAnUnmappedSurfaceGetsOnlyWhatTheSurfaceSends) {
    const HttpReply set = call("POST", "/api/routing", R"({"kindA":"rtp","nameA":"Guest","kindB":"usb","nameB":"Desk"})");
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

    desk->send({0x90, 0x3C, 0x64});
    EXPECT_TRUE(waitUntil([&] { return !lines("midi").empty(); })) << svc->stderrText();
    EXPECT_EQ(lines("midi"), std::vector<std::string>{"midi 90 3C 64"});
}

// Devices that cut a SysEx short and play on: the desk routed to the peer, and the mapped
// surface whose display text lost its end. What each sends next reaches the peer and the
// console as itself, and the page's device list counts the cut on each port.
TEST_F(RoutedPeerJack, WhatFollowsACutSysExReachesThePeerAndTheConsoleAndTheCutIsCounted) {
    const HttpReply set = call("POST", "/api/routing", R"({"kindA":"rtp","nameA":"Guest","kindB":"usb","nameB":"Desk"})");
    ASSERT_EQ(set.status, 200) << set.body;
    // The route carries once a probe arrives; what the test looks for is not a probe.
    const std::string probe = "midi B0 7F 01";
    ASSERT_TRUE(waitUntil([&] {
        desk->send({0xB0, 0x7F, 0x01});
        return !lines("midi").empty();
    }, 20s)) << "the route carries";
    const auto played = [&] {
        std::vector<std::string> found;
        for (auto& line : lines("midi"))
            if (line != probe) found.push_back(line);
        return found;
    };

    desk->send({0xF0, 0x01, 0x02, 0x03});
    desk->send({0x90, 0x3C, 0x64});
    desk->send({0x90, 0x3E, 0x64});
    EXPECT_TRUE(waitUntil([&] { return played().size() >= 2; })) << svc->stderrText();
    EXPECT_EQ(played(), (std::vector<std::string>{"midi 90 3C 64", "midi 90 3E 64"}));

    // A display text cut off, then a touched move to where the console's fader 1 is -7 dB.
    mapped->send({0xF0, 0x00, 0x00, 0x66, 0x14, 0x12, 0x00, 0x41, 0x42});
    mapped->send({0x90, 0x68, 0x7F});
    mapped->send({0xE0, 0x00, 0x40});
    mapped->send({0x90, 0x68, 0x00});
    EXPECT_TRUE(console->waitFor(
        [&] {
            const auto sets = console->requestsFor("set", "/audio/mixers/0/faders/1/fader");
            return !sets.empty() && sets.back()->get("payload").convert<double>() == -7.0;
        },
        20s))
        << "the move after the cut reaches the console";

    // The cut SysEx messages /api/devices counts for each USB port, by name.
    const auto cutByPort = [&] {
        std::map<std::string, std::uint64_t> cut;
        const HttpReply reply = call("GET", "/api/devices");
        if (reply.status != 200) return cut;
        const auto usb = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getArray("usb");
        for (std::size_t i = 0; i < usb->size(); ++i) {
            const auto entry = usb->getObject(static_cast<unsigned>(i));
            if (entry->has("cutSysEx"))
                cut[entry->getValue<std::string>("name")] = entry->getValue<std::uint64_t>("cutSysEx");
        }
        return cut;
    };
    std::map<std::string, std::uint64_t> cut;
    EXPECT_TRUE(waitUntil([&] { return (cut = cutByPort()).size() == 2; }));
    EXPECT_EQ(cut, (std::map<std::string, std::uint64_t>{{"Desk", 1}, {"iCON P1-M", 1}}));
}
