#include "console/EmberPlusClient.h"
#include "mapper/BackendMapper.h"
#include "stores/MatrixStore.h"
#include "support/FakeDhdConsole.h"
#include "support/JackServer.h"
#include "support/HttpCall.h"
#include "support/NodeEmberProvider.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <functional>

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kSurface = "iCON P1-M";

int position(double db) { return BackendMapper::_dbToMcu(db, BackendMapper::kFader100mm); }

Bytes bend(int channel, int value) {
    return {static_cast<unsigned char>(0xE0 + channel), static_cast<unsigned char>(value & 0x7F),
            static_cast<unsigned char>(value >> 7)};
}

bool isSysExHolding(const Bytes& m, const std::string& text) {
    return !m.empty() && m[0] == 0xF0 && std::string(m.begin(), m.end()).find(text) != std::string::npos;
}

// The service in its namespace with one surface on JACK, strip 0 assigned to `faderId`
// of the one core that `coreJson` describes.
class SurfaceMappingService : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(jack.unavailable());
        device = std::make_unique<JackVirtualDevice>(kSurface);
        ns = std::make_unique<PrivateNamespace>(library.path());
    }
    void TearDown() override {
        if (svc) {
            svc->signal(SIGTERM);
            EXPECT_EQ(svc->waitExit(30s), 0) << svc->stderrText();
        }
    }

    void start(const std::string& coreJson, const std::string& coreId, int faderId) {
        const std::string data = hostDataDir(library.path());
        Poco::File(data).createDirectories();
        // Port 0 is where the surface is expected; the surface records follow it if not.
        writeFile(data + "/settings.json", R"({"cores":[)" + coreJson + R"(],"surfaces":[{"portIn":0,"portOut":0,)"
                                               R"("kind":"usb","name":")" + kSurface + R"(","routeTo":"Mapper"}]})");
        writeFile(data + "/matrix.json", MatrixStore::toText({{coreId, faderId, "usb", kSurface, 0}}, {}));
        launch();
    }
    void launch() {
        svc = std::make_unique<ChildProcess>(serviceCommand(*ns));
        ASSERT_TRUE(svc->waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc->stderrText();
    }
    void stopService() {
        svc->signal(SIGTERM);
        EXPECT_EQ(svc->waitExit(30s), 0) << svc->stderrText();
        svc.reset();
    }
    HttpReply post(const std::string& path, const std::string& body) {
        HttpReply reply;
        ns->runInNetwork([&] { reply = httpCall("127.0.0.1", 9151, {"POST", path, body, {}, {}}); });
        return reply;
    }

    // Waits until the surface has received a message that matches.
    bool received(const std::function<bool(const Bytes&)>& match) {
        return waitUntil([&] {
            for (const auto& m : device->received())
                if (match(m)) return true;
            return false;
        }, 30s);
    }
    bool receivedFader(double db) {
        const Bytes expected = bend(0, position(db));
        return received([&](const Bytes& m) { return m == expected; });
    }
    // The user's hand on a strip: touch, move, release.
    void moveFader(int value, int strip = 0) {
        const auto touch = static_cast<unsigned char>(104 + strip);
        device->send({0x90, touch, 127});
        device->send(bend(strip, value));
        device->send({0x90, touch, 0});
    }
    void press(unsigned char note) {
        device->send({0x90, note, 127});
        device->send({0x90, note, 0});
    }

    JackServer jack;  // the service inherits its name as the default server
    std::unique_ptr<JackVirtualDevice> device;
    TempDir library;
    std::unique_ptr<PrivateNamespace> ns;
    std::unique_ptr<ChildProcess> svc;
};

}  // namespace

TEST_F(SurfaceMappingService, ADhdConsoleAndASurfaceFollowEachOther) {
    std::unique_ptr<FakeDhdConsole> console;
    ns->runInNetwork([&] { console = std::make_unique<FakeDhdConsole>(); });
    start(R"({"id":"c1","host":")" + console->hostPort() + R"(","connMode":"dhd"})", "c1", 1);

    EXPECT_TRUE(receivedFader(-10)) << svc->stderrText();
    EXPECT_TRUE(received([](const Bytes& m) { return isSysExHolding(m, "Mic 1"); })) << "the label";
    EXPECT_TRUE(received([](const Bytes& m) { return isSysExHolding(m, " -10 dB"); })) << "the level text";

    console->pushUpdate(1, R"({"fader":-5.0})");
    EXPECT_TRUE(receivedFader(-5)) << "the console's level moves the motor fader";
    EXPECT_TRUE(received([](const Bytes& m) { return isSysExHolding(m, "-5.0 dB"); })) << "and the display";

    moveFader(8192);
    EXPECT_TRUE(console->waitFor(
        [&] {
            const auto sets = console->requestsFor("set", "/audio/mixers/0/faders/1/fader");
            return !sets.empty() && sets.back()->get("payload").convert<double>() == -7.0;
        },
        20s))
        << "a touched fader move sets the console fader";

    press(16);  // MUTE of strip 0
    EXPECT_TRUE(console->waitFor(
        [&] {
            const auto sets = console->requestsFor("set", "/audio/mixers/0/faders/1/mute");
            return sets.size() == 1 && sets[0]->get("payload").convert<bool>();
        },
        20s));
    EXPECT_TRUE(received([](const Bytes& m) { return m == Bytes{0x90, 16, 127}; })) << "its LED";
}

TEST_F(SurfaceMappingService, AnEmberProviderAndASurfaceFollowEachOther) {
    QV_REQUIRE_PART(NodeEmberProvider::unavailable());
    std::unique_ptr<NodeEmberProvider> provider;
    std::unique_ptr<EmberPlusClient> watcher;  // a second consumer, to change and read the provider
    ns->runInNetwork([&] {
        provider = std::make_unique<NodeEmberProvider>(4, false);
        watcher = std::make_unique<EmberPlusClient>("watch", "127.0.0.1:" + std::to_string(provider->port()));
        watcher->start();
    });
    ASSERT_TRUE(waitUntil([&] { return watcher->snapshot().size() == 4; }));
    start(R"({"id":"e1","host":"127.0.0.1:)" + std::to_string(provider->port()) + R"(","connMode":"ember"})", "e1", 0);

    EXPECT_TRUE(received([](const Bytes& m) { return isSysExHolding(m, "Input 1"); })) << svc->stderrText();
    EXPECT_TRUE(receivedFader(-1.5));

    watcher->setFader(0, -6.0);
    EXPECT_TRUE(receivedFader(-6)) << "the provider's level moves the motor fader";
    EXPECT_TRUE(received([](const Bytes& m) { return isSysExHolding(m, "-6.0 dB"); }));

    moveFader(8192);
    EXPECT_TRUE(waitUntil([&] { return watcher->snapshot().at(0).fader == -7.0; })) << "the surface sets the fader";

    ASSERT_TRUE(watcher->snapshot().at(0).on);
    press(24);  // SELECT of strip 0 switches the channel off
    EXPECT_TRUE(waitUntil([&] { return !watcher->snapshot().at(0).on; }));
    watcher->stop();
}

namespace {

// Eight channels of node-emberplus; strip 0 on channel 6 (id 5), strip 1 on channel 3 (id 2),
// channel 7 (id 6) a favourite, and a preset "show" that puts strip 0 on channel 8 (id 7).
class ChannelIdentityService : public SurfaceMappingService {
protected:
    void SetUp() override {
        SurfaceMappingService::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        QV_REQUIRE_PART(NodeEmberProvider::unavailable());
        ns->runInNetwork([&] {
            provider = std::make_unique<NodeEmberProvider>(8, false);
            watcher = std::make_unique<EmberPlusClient>("watch", provider->hostPort());
            watcher->start();
        });
        const std::string data = hostDataDir(library.path());
        Poco::File(data + "/Presets").createDirectories();
        writeFile(data + "/settings.json",
                  R"({"cores":[{"id":"e1","host":")" + provider->hostPort() +
                      R"(","connMode":"ember"}],"surfaces":[{"portIn":0,"portOut":0,"kind":"usb","name":")" +
                      kSurface + R"(","routeTo":"Mapper"}]})");
        writeFile(data + "/matrix.json",
                  MatrixStore::toText({{"e1", 5, "usb", kSurface, 0}, {"e1", 2, "usb", kSurface, 1}}, {{"e1", 6}}));
        writeFile(data + "/Presets/show.json", MatrixStore::toText({{"e1", 7, "usb", kSurface, 0}}, {}));
        launch();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(received([](const Bytes& m) { return isSysExHolding(m, "Input 6"); })) << svc->stderrText();
        ASSERT_TRUE(received([](const Bytes& m) { return isSysExHolding(m, "Input 3"); }));
    }
    void TearDown() override {
        if (watcher) watcher->stop();
        SurfaceMappingService::TearDown();
    }

    // The provider's level of the channel it labels so, as a consumer of its own sees it.
    double levelOf(const std::string& label) {
        for (const auto& ch : watcher->snapshot())
            if (ch.label == label) return ch.fader;
        return std::nan("");
    }

    // The console comes back without channel 3 and with its numbers closed up: /1/3 is now
    // channel 4, /1/6 channel 7. The service is connected to it when this returns.
    void checkEachStoredChannelMovesItselfOrNothing() {
        ASSERT_TRUE(waitUntil([&] { return watcher->snapshot().size() == 7 && watcher->live(); }, 30s));
        // The favourite's id, as the page reads it from the matrix, reaches channel 7.
        Poco::JSON::Parser parser;
        HttpReply matrix;
        ASSERT_TRUE(waitUntil([&] { return (matrix = httpGet("/api/matrix")).status == 200; }));
        const auto favourite = parser.parse(matrix.body).extract<Poco::JSON::Object::Ptr>()
                                   ->getArray("favorites")->getObject(0)->getValue<int>("faderId");
        ASSERT_EQ(favourite, 6);
        const std::string set = R"({"id":)" + std::to_string(favourite) + R"(,"db":-20})";
        ASSERT_TRUE(waitUntil([&] { return post("/api/ember/e1/fader", set).status == 200; }, 30s))
            << svc->stderrText();
        EXPECT_TRUE(waitUntil([&] { return levelOf("Input 7") == -20.0; })) << "the favourite moves channel 7";

        // The channel gone is refused with why; its neighbour does not move.
        const HttpReply gone = post("/api/ember/e1/fader", R"({"id":2,"db":-30})");
        EXPECT_EQ(gone.status, 400);
        EXPECT_EQ(gone.body, R"({"error":"this channel is offline"})");

        // Strip 0 still moves channel 6.
        EXPECT_TRUE(waitUntil([&] {
            moveFader(8192);
            return levelOf("Input 6") == -7.0;
        }, 30s));
        // Strip 1 was on channel 3: nothing moves.
        moveFader(4096, 1);
        // The preset puts strip 0 on channel 8.
        ASSERT_EQ(post("/api/mapper-presets/load", R"({"name":"show"})").status, 200);
        EXPECT_TRUE(waitUntil([&] {
            moveFader(8192);
            return levelOf("Input 8") == -7.0;
        }, 30s));
        for (int n : {1, 2, 4, 5}) EXPECT_EQ(levelOf("Input " + std::to_string(n)), -1.5 * n) << n;
        EXPECT_EQ(levelOf("Input 6"), -7.0);
        EXPECT_EQ(levelOf("Input 7"), -20.0);
    }

    HttpReply httpGet(const std::string& path) {
        HttpReply reply;
        ns->runInNetwork([&] { reply = httpCall("127.0.0.1", 9151, {"GET", path, "", {}, {}}); });
        return reply;
    }

    std::unique_ptr<NodeEmberProvider> provider;
    std::unique_ptr<EmberPlusClient> watcher;  // a second consumer, to read the provider
};

const std::vector<int> kWithoutChannel3{1, 2, 4, 5, 6, 7, 8};

}  // namespace

// Strips, favourites and presets name a channel by its id, which the channel keeps by what the
// console calls it: back with one channel fewer, each moves its own channel or nothing.
TEST_F(ChannelIdentityService, AProviderBackWithOneChannelFewerWhileTheServiceRuns) {
    ns->runInNetwork([&] {
        provider->kill();
        provider->keepOnly(kWithoutChannel3);
        provider->start();
    });
    checkEachStoredChannelMovesItselfOrNothing();
}

// The ids outlive the service: started again while the console has lost a channel, the
// stored strips, favourite and preset still name their own channels.
TEST_F(ChannelIdentityService, AServiceStartedAgainWhileTheProviderLostAChannel) {
    stopService();
    ns->runInNetwork([&] {
        provider->kill();
        provider->keepOnly(kWithoutChannel3);
        provider->start();
    });
    launch();
    checkEachStoredChannelMovesItselfOrNothing();
}
