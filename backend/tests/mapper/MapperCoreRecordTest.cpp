#include "MapperFixture.h"

#include "console/CoreClients.h"
#include "console/EmberPlusClient.h"
#include "support/EmberTestProvider.h"

#include <atomic>
#include <future>
#include <thread>

namespace {

const std::string kDesk = "iCON P1-M";

// A strip reaches its console through the client its core's last save made: a changed host
// takes effect at once, with one client per core that the web layer's own look-up agrees with.
class MapperCoreRecordTest : public MapperFixture {
protected:
    // Saves the core's record as the web page does: stored, then its client follows.
    void rehost(const std::string& id, const std::string& host, const std::string& mode = "dhd") {
        store(id, host, mode);
        followStoredCore(*settings, consoles, &ember, id);
    }
    void store(const std::string& id, const std::string& host, const std::string& mode = "dhd") {
        CoreRecord core;
        core.id = id;
        core.host = host;
        core.connMode = mode;
        ASSERT_TRUE(settings->upsert(core));
    }
};

}  // namespace

TEST_F(MapperCoreRecordTest, ADhdHostChangeMovesTheStripsToTheNewConsoleWithOneClient) {
    FakeDhdConsole next;
    next.setFaderObject(1, R"({"label":"Studio B","fader":-3.0,"on":true})");
    dhdCore("c", console);
    auto driver = surface(kDesk);
    assign("c", 1, kDesk, 0);
    make();
    attach();
    ASSERT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic 1  ");
    const auto before = dhd.get("c").client;

    rehost("c", next.hostPort());
    tick();
    const auto after = dhd.get("c").client;
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
    ASSERT_TRUE(waitFor([&] {
        tick();
        return cell(driver->snapshot().lcdLine1, 0) == "Studio ";
    }));
    EXPECT_EQ(dhd.getOrCreate("c", next.hostPort(), "").client, after) << "the web layer's look-up keeps it";
    EXPECT_EQ(dhd.get("c").client, after);
    EXPECT_TRUE(waitFor([&] { return console.openConnection() == 0; })) << "the old session ended";

    touch(kDesk, 0, true);
    moveFader(kDesk, 0, 8192);
    EXPECT_TRUE(waitFor([&] { return setsOf(next, 1, "fader") == std::vector<std::string>{"-7"}; }));
    EXPECT_TRUE(setsOf(console, 1, "fader").empty());
}

TEST_F(MapperCoreRecordTest, AnEmberHostChangeMovesTheStripsToTheNewProviderWithOneClient) {
    EmberTestProvider first, second;
    first.addChannels(2, false);
    second.addChannels(3, false);  // only the second one has channel index 2
    const std::string hostA = "127.0.0.1:" + std::to_string(first.port());
    const std::string hostB = "127.0.0.1:" + std::to_string(second.port());
    rehost("e", hostA, "ember");
    auto driver = surface(kDesk);
    ASSERT_TRUE(matrix->connect({"e", 2, "usb", kDesk, 0}));
    make();
    attach();
    ASSERT_EQ(ember.get("e").client->hostText(), hostA);

    rehost("e", hostB, "ember");
    tick();
    const auto client = ember.get("e").client;
    ASSERT_TRUE(client);
    EXPECT_EQ(client->hostText(), hostB);
    EXPECT_EQ(ember.getOrCreate("e", hostB).client, client) << "the web layer's look-up keeps it";
    ASSERT_TRUE(waitFor([&] {
        tick();
        return cell(driver->snapshot().lcdLine1, 0) == "Input 3";
    }));
    EXPECT_EQ(ember.get("e").client, client);
}

TEST_F(MapperCoreRecordTest, AConnectionModeChangeTakesEffectAtOnce) {
    EmberTestProvider provider;
    provider.addChannels(2, false);
    dhdCore("c", console);
    auto driver = surface(kDesk);
    assign("c", 1, kDesk, 0);
    make();
    attach();
    rehost("c", "127.0.0.1:" + std::to_string(provider.port()), "ember");
    ASSERT_TRUE(waitFor([&] {
        tick();
        return cell(driver->snapshot().lcdLine1, 0) == "Input 2";
    }));
}

TEST_F(MapperCoreRecordTest, NoClientIsMadeOrDroppedForACoreWithoutAHost) {
    dhdCore("d", console);
    rehost("d", "");
    rehost("e", "", "ember");
    auto driver = surface(kDesk);
    assign("d", 1, kDesk, 0);
    ASSERT_TRUE(matrix->connect({"e", 0, "usb", kDesk, 1}));
    make();
    attach();
    tick(3);
    touch(kDesk, 0, true);
    moveFader(kDesk, 0, 8192);
    touch(kDesk, 1, true);
    moveFader(kDesk, 1, 8192);
    press(kDesk, 24);
    press(kDesk, 25);
    turn(kDesk, 2, -1);  // browses the Ember+ favourite: its label is looked up
    EXPECT_FALSE(ember.get("e").client);
    EXPECT_FALSE(dhd.get("d").client) << "the save ended it, and the mapping made none";
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "       ") << "nothing to show";
    EXPECT_FALSE(mapperLog.contains(Poco::Message::PRIO_WARNING, "getOrCreate")) << mapperLog.dump();
}

// The mapping reads a core's record on its passes, and a save may come between a read and
// a send: the mapping only asks for the client the last save made, so a record no save has
// acted on (here: stored without one) neither makes a client nor moves one back.
TEST_F(MapperCoreRecordTest, ARecordReadBeforeASaveMakesOrMovesNoClient) {
    EmberTestProvider provider;
    provider.addChannels(2, false);
    FakeDhdConsole next;
    dhdCore("c", console);
    const auto saved = dhd.get("c").client;
    store("c", next.hostPort());
    store("e", "127.0.0.1:" + std::to_string(provider.port()), "ember");
    auto driver = surface(kDesk);
    assign("c", 1, kDesk, 0);
    ASSERT_TRUE(matrix->connect({"e", 1, "usb", kDesk, 1}));
    make();
    attach();
    tick(3);
    for (int strip : {0, 1}) {
        touch(kDesk, strip, true);
        moveFader(kDesk, strip, 8192);
    }
    tick(3);
    EXPECT_FALSE(ember.get("e").client) << "made from a record no save acted on";
    EXPECT_EQ(dhd.get("c").client, saved) << "moved back by a record no save acted on";
    EXPECT_EQ(provider.connections(), 0);
    EXPECT_EQ(next.connections(), 0);
    EXPECT_TRUE(waitFor([&] { return !setsOf(console, 1, "fader").empty(); })) << "the saved client still serves";

    // The save then ends the one and moves the other, and the mapping follows.
    followStoredCore(*settings, consoles, &ember, "c");
    settings->remove("e");
    followStoredCore(*settings, consoles, &ember, "e");
    const auto moved = dhd.get("c").client;
    ASSERT_TRUE(moved);
    EXPECT_NE(moved, saved);
    EXPECT_FALSE(ember.get("e").client);
    ASSERT_TRUE(waitFor([&] { return moved->picture().session != 0; }));
    moveFader(kDesk, 0, 4000);
    EXPECT_TRUE(waitFor([&] { return !setsOf(next, 1, "fader").empty(); }));
}

// The replaced client's thread may take long to end (here: held in a listener it tells);
// the surface input that switched hosts does not wait for it.
TEST_F(MapperCoreRecordTest, AReplacementNeverHoldsTheSurfaceInputThread) {
    ManualClock clientClock;
    DhdManager slow(clientClock);
    CoreRecord core;
    core.id = "c";
    core.host = "127.0.0.1:1";  // refused: the client sits in its reconnect wait
    ASSERT_TRUE(settings->upsert(core));
    slow.getOrCreate("c", core.host, "");
    auto driver = surface(kDesk);
    assign("c", 1, kDesk, 0);
    mapper = std::make_unique<BackendMapper>(settings.get(), matrix.get(), &slow, &ember, icons, &bus, &usb,
                                             std::vector<RtpMidiServer*>{}, &router, &worker, clock);
    mapper->refresh();
    attach();
    const auto old = slow.get("c").client;
    std::atomic<bool> held{true};
    std::atomic<bool> holding{false};
    struct Release {
        std::atomic<bool>& held;
        ~Release() { held = false; }
    } release{held};
    old->setListener([&](const auto&...) {
        holding = true;
        while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // Its next attempt tells the listener, which keeps it there.
    ASSERT_TRUE(waitFor([&] {
        if (!holding) clientClock.advanceToEarliestDeadline();
        return holding.load();
    })) << "the old client is held in its listener";

    store("c", console.hostPort());
    auto save = std::async(std::launch::async, [&] { followStoredCore(*settings, &slow, &ember, "c"); });
    EXPECT_EQ(save.wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "the save waited for the old client to end";
    // The strip of a console that never answered is blank and takes no press; a V-Pot
    // turn still looks the core's client up, on the input thread.
    ASSERT_TRUE(matrix->setFavorite("c", 1, true));
    auto input = std::async(std::launch::async, [&] { turn(kDesk, 0, 1); });
    EXPECT_EQ(input.wait_for(std::chrono::seconds(3)), std::future_status::ready)
        << "the input thread went on while the old client is still ending";
    EXPECT_NE(slow.get("c").client, old);
    held = false;
    input.wait();
    mapper.reset();
}
