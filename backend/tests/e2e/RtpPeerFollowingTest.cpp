#include "mapper/BackendMapper.h"
#include "stores/MatrixStore.h"
#include "support/BareRtpPeer.h"
#include "support/FakeDhdConsole.h"
#include "support/HexBytes.h"
#include "support/HttpCall.h"
#include "support/JackServer.h"
#include "support/NodeRtpMidiPeer.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using qvtest::NodeRtpMidiPeer;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr uint16_t kEndpoint = 5006;

// Note-ons 0x90 first, first + 1, ...: a run whose every message is told apart.
std::vector<Bytes> notes(unsigned char first, int count) {
    std::vector<Bytes> run;
    for (int i = 0; i < count; ++i) run.push_back({0x90, static_cast<unsigned char>(first + i), 0x40});
    return run;
}

Bytes bend(int value) { return {0xE0, static_cast<unsigned char>(value & 0x7F), static_cast<unsigned char>(value >> 7)}; }

bool holds(const std::vector<Bytes>& messages, const std::function<bool(const Bytes&)>& match) {
    for (const auto& m : messages)
        if (match(m)) return true;
    return false;
}

// Text for the surface's display (MCU LCD), whatever it says.
bool isDisplay(const Bytes& m) {
    return m.size() > 7 && Bytes(m.begin(), m.begin() + 6) == Bytes{0xF0, 0x00, 0x00, 0x66, 0x14, 0x12};
}

bool isSysExHolding(const Bytes& m, const std::string& text) {
    return !m.empty() && m[0] == 0xF0 && std::string(m.begin(), m.end()).find(text) != std::string::npos;
}

// The service with one RTP-MIDI endpoint on 5006, in its own namespace, on JACK.
class RtpPeerFollowing : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(jack.unavailable());
        ns = std::make_unique<PrivateNamespace>(library.path());
        data = hostDataDir(library.path());
        Poco::File(data).createDirectories();
        writeFile(data + "/quorvanta-midi.cfg", "[rtp_1]\nport = 5006\nname = Studio A\n");
    }
    void TearDown() override {
        if (!svc) return;
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->waitExit(30s), 0) << svc->stderrText();
    }
    void launch() {
        svc = std::make_unique<ChildProcess>(serviceCommand(*ns));
        ASSERT_TRUE(svc->waitForStdoutLine(kServiceStartLine, 30s)) << svc->stderrText();
    }
    HttpReply request(const std::string& method, const std::string& path, const std::string& body = "") {
        HttpReply reply;
        ns->runInNetwork([&] { reply = httpCall("127.0.0.1", 9151, {method, path, body, {}, ""}); });
        return reply;
    }
    void route(const std::string& peer, const std::string& device) {
        const auto set = request("POST", "/api/routing",
                                 R"({"kindA":"rtp","nameA":")" + peer + R"(","kindB":"usb","nameB":")" + device + R"("})");
        ASSERT_EQ(set.status, 200) << set.body;
    }
    // The RTP peers of the device listing by the name each is listed by, with what each calls itself.
    std::map<std::string, std::string> listedPeers() {
        std::map<std::string, std::string> listed;
        const auto reply = request("GET", "/api/devices");
        if (reply.status != 200) return listed;
        auto devices = Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>()->getArray("usb");
        for (std::size_t i = 0; i < devices->size(); ++i) {
            auto entry = devices->getObject(static_cast<unsigned>(i));
            if (entry->optValue<std::string>("kind", "") == "rtp-usb")
                listed[entry->getValue<std::string>("name")] = entry->optValue<std::string>("sessionName", "?");
        }
        return listed;
    }
    std::unique_ptr<BareRtpPeer> bare(const std::string& name, uint16_t port) {
        std::unique_ptr<BareRtpPeer> peer;
        ns->runInNetwork([&] { peer = std::make_unique<BareRtpPeer>(name, port); });
        return peer;
    }

    JackServer jack;  // the service inherits its name as the default server
    TempDir library;
    std::string data;
    std::unique_ptr<PrivateNamespace> ns;
    std::unique_ptr<ChildProcess> svc;
};

}  // namespace

// Routes set while their peers are away. A session that starts afterwards, or starts
// again, has every message routed from its first: none waits for a later resolution.
TEST_F(RtpPeerFollowing, APeerThatJoinsAfterItsRouteWasSetHasEveryMessageRoutedFromItsFirst) {
    QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
    JackVirtualDevice desk("Desk"), keys("Keys");
    launch();
    route("Bare", "Desk");
    route("Node", "Keys");

    // The RFC peer plays the moment it is in, twice: a new session, then one started again.
    std::vector<Bytes> played;
    for (int session = 0; session < 2; ++session) {
        auto peer = bare("Bare", 5010);
        ASSERT_TRUE(peer->join(kEndpoint, kWaitDeadline)) << svc->stderrText();
        for (const auto& m : notes(static_cast<unsigned char>(0x10 + 0x20 * session), 20)) {
            peer->sendList(m);
            played.push_back(m);
        }
        EXPECT_EQ(desk.waitReceived(played.size(), kWaitDeadline), played) << "session " << session;
        peer.reset();  // says goodbye
        ASSERT_TRUE(waitUntil([&] { return !listedPeers().count("Bare"); })) << svc->stderrText();
    }

    // npm rtpmidi sends nothing before its first clock sync; from then on, every 50 ms.
    std::unique_ptr<NodeRtpMidiPeer> node;
    ns->runInNetwork([&] { node = std::make_unique<NodeRtpMidiPeer>(5020, "Node"); });
    const auto count = [&](const std::string& line) {
        node->poll();
        std::size_t n = 0;
        for (const auto& l : node->lines()) n += l == line;
        return n;
    };
    ASSERT_TRUE(waitUntil([&] { return count("ready") == 1; }));
    std::vector<Bytes> sent;
    for (std::size_t session = 1; session <= 2; ++session) {
        node->command("connect 127.0.0.1 5006");
        ASSERT_TRUE(waitUntil([&] { return count("synced") == session; })) << testing::PrintToString(node->lines());
        for (const auto& m : notes(static_cast<unsigned char>(0x10 + 0x20 * session), 20)) {
            node->command("send " + toHex(m));
            sent.push_back(m);
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_EQ(keys.waitReceived(sent.size(), kWaitDeadline), sent) << "session " << session;
        node->command("end");
        ASSERT_TRUE(waitUntil([&] { return count("disconnected") == session; }));
        ASSERT_TRUE(waitUntil([&] { return !listedPeers().count("Node"); })) << svc->stderrText();
    }
}

// Two peers that give one session name, and one that gives none, are each listed
// by a name of its own, the page is told what each calls itself, and a route by
// each listed name carries that peer's MIDI and no other's.
TEST_F(RtpPeerFollowing, PeersNamedAlikeAndANamelessPeerAreEachListedAndRoutable) {
    JackVirtualDevice first("First"), second("Second"), third("Third");
    launch();
    auto twin = bare("Twin", 5010);
    ASSERT_TRUE(twin->join(kEndpoint, kWaitDeadline)) << svc->stderrText();
    auto otherTwin = bare("Twin", 5012);
    ASSERT_TRUE(otherTwin->join(kEndpoint, kWaitDeadline)) << svc->stderrText();
    auto nameless = bare("", 5014);
    ASSERT_TRUE(nameless->join(kEndpoint, kWaitDeadline)) << svc->stderrText();

    const std::map<std::string, std::string> expected = {
        {"Twin", "Twin"}, {"Twin (2)", "Twin"}, {"127.0.0.1:5014", ""}};
    ASSERT_TRUE(waitUntil([&] { return listedPeers() == expected; })) << testing::PrintToString(listedPeers());

    route("Twin", "First");
    route("Twin (2)", "Second");
    route("127.0.0.1:5014", "Third");
    const std::vector<std::pair<BareRtpPeer*, JackVirtualDevice*>> pairs = {
        {twin.get(), &first}, {otherTwin.get(), &second}, {nameless.get(), &third}};
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto run = notes(static_cast<unsigned char>(0x10 + 0x10 * k), 8);
        for (const auto& m : run) pairs[k].first->sendList(m);
        EXPECT_EQ(pairs[k].second->waitReceived(run.size(), kWaitDeadline), run) << "peer " << k;
    }
    std::this_thread::sleep_for(300ms);
    for (std::size_t k = 0; k < pairs.size(); ++k)
        EXPECT_EQ(pairs[k].second->received().size(), 8u) << "device " << k << " heard another peer";
}

// A Mackie Control app over RTP set up as a surface comes back while another peer
// holds its old virtual port, and the USB surface beside it is well, so nothing on
// the USB side calls for a pass: it is sent its display, LEDs and motor position at
// once on its new port, its moves reach the console, and the peer on its old port
// is sent none of it.
TEST_F(RtpPeerFollowing, AnRtpSurfaceBackOnAnotherPortIsDrivenAtOnce) {
    JackVirtualDevice usbSurface("iCON P1-M");
    std::unique_ptr<FakeDhdConsole> console;
    ns->runInNetwork([&] { console = std::make_unique<FakeDhdConsole>(); });
    writeFile(data + "/settings.json",
              R"({"cores":[{"id":"c1","host":")" + console->hostPort() + R"(","connMode":"dhd"}],"surfaces":[)"
              R"({"portIn":0,"portOut":0,"kind":"usb","name":"iCON P1-M","routeTo":"Mapper"},)"
              R"({"portIn":256,"portOut":256,"kind":"rtp","name":"Console App","routeTo":"Mapper","motorFader":true}]})");
    writeFile(data + "/matrix.json", MatrixStore::toText({{"c1", 1, "usb", "iCON P1-M", 0},
                                                          {"c1", 2, "rtp", "Console App", 0}}, {}));
    launch();
    // The USB surface is driven: nothing on its side will call for a pass.
    ASSERT_TRUE(waitUntil([&] {
        return holds(usbSurface.received(), [](const Bytes& m) { return isSysExHolding(m, "Mic 1"); });
    }, 30s)) << svc->stderrText();

    const Bytes level = bend(BackendMapper::_dbToMcu(-20.5, BackendMapper::kFader100mm));
    const auto driven = [&](BareRtpPeer& app) {
        return app.waitFor(
            [&] {
                return holds(app.messages, [](const Bytes& m) { return isDisplay(m); }) &&
                       holds(app.messages, [](const Bytes& m) { return m.size() == 3 && m[0] == 0x90; }) &&
                       holds(app.messages, [&](const Bytes& m) { return m == level; });
            },
            kWaitDeadline);
    };
    const auto heard = [&](const BareRtpPeer& app) {
        std::string text = "the level " + toHex(level) + "; " + std::to_string(app.messages.size()) + " messages:";
        for (std::size_t i = app.messages.size() > 120 ? app.messages.size() - 120 : 0; i < app.messages.size(); ++i)
            text += "\n" + toHex(app.messages[i]).substr(0, 90);
        return text;
    };
    auto app = bare("Console App", 5010);
    ASSERT_TRUE(app->join(kEndpoint, kWaitDeadline)) << svc->stderrText();
    ASSERT_TRUE(driven(*app)) << "on its first port\n" << heard(*app) << "\n" << listedPeers().size() << svc->stderrText();

    auto other = bare("Other", 5012);
    ASSERT_TRUE(other->join(kEndpoint, kWaitDeadline));
    app.reset();
    ASSERT_TRUE(waitUntil([&] { return !listedPeers().count("Console App"); }));
    // Its old port (256, the lowest free) goes to a peer of another name.
    auto third = bare("Third", 5014);
    ASSERT_TRUE(third->join(kEndpoint, kWaitDeadline));

    app = bare("Console App", 5010);
    ASSERT_TRUE(app->join(kEndpoint, kWaitDeadline)) << svc->stderrText();
    ASSERT_TRUE(driven(*app)) << "back on another port\n" << heard(*app) << svc->stderrText();

    // Touch, move to the middle, release: the console's fader follows.
    app->sendList({0x90, 104, 127});
    app->sendList(bend(8192));
    app->sendList({0x90, 104, 0});
    EXPECT_TRUE(console->waitFor(
        [&] {
            const auto sets = console->requestsFor("set", "/audio/mixers/0/faders/2/fader");
            return !sets.empty() && sets.back()->get("payload").convert<double>() == -7.0;
        },
        kWaitDeadline))
        << svc->stderrText();

    third->waitFor([] { return false; }, 300ms);
    EXPECT_FALSE(holds(third->messages, [&](const Bytes& m) { return m == level; }))
        << "the peer on the surface's old port was sent its fader position";
}
