#include "MapperFixture.h"

#include <atomic>

namespace {

using namespace std::chrono_literals;

constexpr auto kStressFor = 3s;

// The mapping as the service runs it: its own timer on the machine's clock, surface input
// on a thread of its own, refreshes after matrix changes and settings changes (host,
// fader select, surface flags) all at once, so every lock of the mapping is contended.
class MapperStressTest : public MapperFixture {
protected:
    void TearDown() override {
        if (stressed) stressed->stop();
        stressed.reset();
        MapperFixture::TearDown();
    }

    // Runs fn over and over on its own thread until the time is up or the count is reached.
    void loop(std::vector<std::thread>& threads, const std::function<void(int)>& fn) {
        threads.emplace_back([this, fn] {
            for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < until; ++i) fn(i);
        });
    }

    FakeDhdConsole second;
    std::unique_ptr<BackendMapper> stressed;
    std::chrono::steady_clock::time_point until;
};

}  // namespace

TEST_F(MapperStressTest, TimerInputRefreshAndSettingsChangesRunTogether) {
    dhdCore("fs", console);
    ASSERT_TRUE(settings->setCoreFaderSel("fs", true));
    surface("iCON P1-M");
    for (int strip = 0; strip < 4; ++strip) assign("fs", strip % 2 == 0 ? 1 : 2, "iCON P1-M", strip);
    for (int fader : {1, 2, 10}) ASSERT_TRUE(matrix->setFavorite("fs", fader, true));
    stressed = std::make_unique<BackendMapper>(settings.get(), matrix.get(), &dhd, &ember, icons, &bus, &usb,
                                               std::vector<RtpMidiServer*>{}, &router, &worker);
    stressed->start();
    ASSERT_TRUE(waitFor([&] { return !setsOf(console, 2, "on").empty() || !stressed->surfaceEntities().empty(); }));

    until = std::chrono::steady_clock::now() + kStressFor;
    std::atomic<int> inputs{0};
    std::vector<std::thread> threads;
    loop(threads, [&](int i) {
        const int strip = i % 4;
        touch("iCON P1-M", strip, true);
        moveFader("iCON P1-M", strip, (i * 977) % 16384);
        touch("iCON P1-M", strip, false);
        press("iCON P1-M", 24 + strip);  // SELECT
        press("iCON P1-M", 16 + strip);  // MUTE
        turn("iCON P1-M", strip, i % 3 == 0 ? -1 : 1);
        if (i % 5 == 0) press("iCON P1-M", 32 + strip);  // V-Pot push: assigns the browsed favourite
        ++inputs;
        std::this_thread::sleep_for(1ms);
    });
    loop(threads, [&](int i) {
        EXPECT_TRUE(matrix->connect({"fs", i % 2 == 0 ? 10 : 2, "usb", "iCON P1-M", 4 + i % 4}));
        stressed->refresh();
        if (i % 3 == 0) stressed->reinitAllSurfaces();
        std::this_thread::sleep_for(2ms);
    });
    loop(threads, [&](int i) {
        CoreRecord core = settings->core("fs").value_or(CoreRecord{});
        core.host = (i % 4 == 3 ? second : console).hostPort();
        EXPECT_TRUE(settings->upsert(core));
        followStoredCore(*settings, &dhd, &ember, "fs");
        EXPECT_TRUE(settings->setCoreFaderSel("fs", i % 2 == 0));
        EXPECT_TRUE(settings->setSurfaceFlag(0, 0, "usb", "iCON P1-M", "motorFader", i % 2 == 0));
        std::this_thread::sleep_for(20ms);
    });
    loop(threads, [&](int i) {
        console.pushUpdate(1 + i % 2, R"({"fader":)" + std::to_string(-70 + i % 60) + "}");
        std::this_thread::sleep_for(5ms);
    });
    for (auto& t : threads) t.join();
    EXPECT_GT(inputs.load(), 100) << "the surface's input thread ran";

    // Still the mapping it was: settled on console A, it follows the console again.
    CoreRecord core = *settings->core("fs");
    core.host = console.hostPort();
    ASSERT_TRUE(settings->upsert(core));
    followStoredCore(*settings, &dhd, &ember, "fs");
    ASSERT_TRUE(settings->setCoreFaderSel("fs", false));
    ASSERT_TRUE(matrix->replaceAll({{"fs", 1, "usb", "iCON P1-M", 0}}));
    stressed->refresh();
    ASSERT_TRUE(consoleSets(console, "fs", 1, R"({"label":"Calm"})", [](const DhdFader& f) { return f.label == "Calm"; }));
    auto driver = icons->get(0);
    ASSERT_TRUE(driver);
    EXPECT_TRUE(waitFor([&] {
        const std::string line = driver->snapshot().lcdLine1;
        return line.find("Calm") != std::string::npos;
    })) << driver->snapshot().lcdLine1;
    stressed->stop();
}
