#include "MapperFixture.h"

namespace {

// Core "fs" with fader select on; fader 2 ("Mic 2") starts off at -20.5 dB. No surface
// is needed: the rule runs on every tick for every fader of the core.
class MapperFaderSelectTest : public MapperFixture {
protected:
    // A settings file holding the core with this threshold, read by a fresh store.
    void coreWithThreshold(const std::string& threshold) {
        settings.reset();
        writeFile(dir.file("settings.json"), R"({"cores":[{"id":"fs","host":")" + console.hostPort() +
                                                  R"(","connMode":"dhd","faderSel":true,"fader2sel":)" + threshold +
                                                  "}]}");
        settings = std::make_unique<SettingsStore>(dir.file("settings.json"));
        dhd.getOrCreate("fs", console.hostPort(), "");
        ASSERT_TRUE(waitFor([&] { return !faders("fs").empty(); }));
        make();
    }
    bool console2(const std::string& json, const std::function<bool(const DhdFader&)>& seen) {
        return consoleSets(console, "fs", 2, json, seen);
    }
    std::vector<std::string> onSets() { return setsOf(console, 2, "on"); }
    std::vector<std::string> faderSets() { return setsOf(console, 2, "fader"); }
    // Every command the ticks queued has reached the console.
    void settle() {
        const auto before = setsOf(console, 1, "sel").size();
        mapper->_coreSend("fs", {1, ConsoleControl::Sel}, true);
        ASSERT_TRUE(waitFor([&] { return setsOf(console, 1, "sel").size() > before; }));
    }
};

}  // namespace

TEST_F(MapperFaderSelectTest, RaisingAboveTheThresholdSwitchesOnAndLoweringToItSwitchesOff) {
    coreWithThreshold("-60");
    ASSERT_TRUE(console2(R"({"fader":-70})", [](const DhdFader& f) { return f.fader == -70; }));
    tick();  // first sight: recorded only
    settle();
    EXPECT_TRUE(onSets().empty());

    ASSERT_TRUE(console2(R"({"fader":-50})", [](const DhdFader& f) { return f.fader == -50; }));
    tick();
    settle();
    EXPECT_EQ(onSets(), (std::vector<std::string>{"true"}));

    ASSERT_TRUE(console2(R"({"fader":-60})", [](const DhdFader& f) { return f.fader == -60; }));
    tick();
    settle();
    EXPECT_EQ(onSets(), (std::vector<std::string>{"true", "false"}));
    tick(3);
    settle();
    EXPECT_EQ(onSets().size(), 2u) << "once, not on every tick";
    EXPECT_TRUE(faderSets().empty()) << "its own switching is no outside change";
}

TEST_F(MapperFaderSelectTest, SwitchingByOtherMeansMovesTheFaderToZeroOrTheBottom) {
    coreWithThreshold("-60");
    tick();
    ASSERT_TRUE(console2(R"({"on":true})", [](const DhdFader& f) { return f.on; }));
    tick();
    settle();
    EXPECT_EQ(faderSets(), (std::vector<std::string>{"0"}));
    ASSERT_TRUE(console2(R"({"on":false})", [](const DhdFader& f) { return !f.on; }));
    tick();
    settle();
    EXPECT_EQ(faderSets(), (std::vector<std::string>{"0", "-144"}));
    tick(3);
    settle();
    EXPECT_EQ(faderSets().size(), 2u);
    EXPECT_TRUE(onSets().empty());
}

TEST_F(MapperFaderSelectTest, ReEnablingStartsFromFirstSight) {
    coreWithThreshold("-60");
    tick();
    ASSERT_TRUE(settings->setCoreFaderSel("fs", false));
    tick();
    ASSERT_TRUE(console2(R"({"on":true})", [](const DhdFader& f) { return f.on; }));
    ASSERT_TRUE(settings->setCoreFaderSel("fs", true));
    tick();
    settle();
    EXPECT_TRUE(faderSets().empty()) << "the first tick after re-enabling only records";
}

// A threshold at or above 0 dB, or at or below -144 dB, would have the rule undo its own
// move on the next tick; it switches once.
TEST_F(MapperFaderSelectTest, AThresholdOutsideTheRuleOwnLevelsSwitchesOnce) {
    for (const char* threshold : {"0", "6", "-144", "-150"}) {
        SCOPED_TRACE(threshold);
        coreWithThreshold(threshold);
        const bool high = threshold[0] != '-';
        // From a steady state away from the rule's own levels.
        ASSERT_TRUE(console2(high ? R"({"on":false,"fader":-20})" : R"({"on":true,"fader":-20})",
                             [high](const DhdFader& f) { return f.on != high && f.fader == -20; }));
        tick();
        settle();
        const auto onBefore = onSets().size();
        const auto faderBefore = faderSets().size();

        // Someone switches it: the rule sets its level once and leaves the channel as switched.
        ASSERT_TRUE(console2(high ? R"({"on":true})" : R"({"on":false})",
                             [high](const DhdFader& f) { return f.on == high; }));
        tick(4);
        settle();
        EXPECT_EQ(faderSets().size(), faderBefore + 1);
        EXPECT_EQ(onSets().size(), onBefore) << "the channel stays as it was switched";
        EXPECT_EQ(faders("fs")[1].on, high);
        mapper.reset();
    }
}

namespace {

// Faders met as they are, each against the threshold -60 dB: on or off, above or below it.
struct Found {
    int index;
    const char* json;
};
constexpr Found kFound[] = {
    {3, R"({"label":"On low","fader":-80,"on":true})"},
    {4, R"({"label":"On high","fader":-40,"on":true})"},
    {5, R"({"label":"Off low","fader":-80,"on":false})"},
    {6, R"({"label":"Off high","fader":-40,"on":false})"},
};

}  // namespace

class MapperFaderSelectFirstSightTest : public MapperFaderSelectTest {
protected:
    // Nothing was switched or moved on any of the found faders.
    void expectUntouched() {
        for (const auto& f : kFound) {
            SCOPED_TRACE(f.json);
            EXPECT_TRUE(setsOf(console, f.index, "on").empty());
            EXPECT_TRUE(setsOf(console, f.index, "fader").empty());
        }
    }
};

TEST_F(MapperFaderSelectFirstSightTest, AtStartUpTheFadersAreRecordedAsFound) {
    for (const auto& f : kFound) console.setFaderObject(f.index, f.json);
    coreWithThreshold("-60");
    tick(5);
    settle();
    expectUntouched();

    // A later move is acted on as ever.
    ASSERT_TRUE(consoleSets(console, "fs", 3, R"({"fader":-79})", [](const DhdFader& f) { return f.fader == -79; }));
    tick();
    settle();
    EXPECT_EQ(setsOf(console, 3, "on"), (std::vector<std::string>{"false"}));
}

TEST_F(MapperFaderSelectFirstSightTest, AConsoleBackAfterAnOutageIsSeenAfresh) {
    for (const auto& f : kFound) console.setFaderObject(f.index, R"({"fader":-100,"on":false})");
    coreWithThreshold("-60");
    tick(2);
    const auto session = dhd.get("fs").client->picture().session;

    // Gone, and back with every fader changed while nobody watched.
    for (const auto& f : kFound) console.setFaderObject(f.index, f.json);
    console.dropConnection();
    ASSERT_TRUE(waitFor([&] {
        const auto picture = dhd.get("fs").client->picture();
        return picture.session != 0 && picture.session != session && picture.faders.size() >= 4;
    }));
    tick(5);
    settle();
    expectUntouched();
}
