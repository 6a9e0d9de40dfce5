/*
 * Tests V-Pot browsing of favourite channels on a surface strip: the sorted browse list, how turns
 * step and stop at its ends, how a push assigns, swaps or unassigns, and how the five-second
 * browse window ends. SetUp gives the cores and favourites, and attached() assigns (a, 7) to strip
 * 0 before making the mapper and attaching the surface. Turns and presses then drive the mapper,
 * and later() moves the clock past or within the window. The helpers read the strip's browse state
 * and the upper row of the second display.
 */
#include "MapperFixture.h"

namespace {

const std::string kDesk = "iCON P1-M";

// Core "a" with faders 3 and 7, core "b" with fader 2 ("Mic 2"); favourites
// (b, 2), (a, 7), (a, 3); strip 0 of the surface has (a, 7).
class MapperFavoritesTest : public MapperFixture {
protected:
    void SetUp() override {
        MapperFixture::SetUp();
        console.setFaderObject(3, R"({"label":"Host","fader":-3.0,"on":true})");
        console.setFaderObject(7, R"({"label":"Guest","fader":-5.0,"on":false})");
        dhdCore("a", console);
        dhdCore("b", other);
        // The favourites are added out of order, so the browse list's sorting is what puts them in
        // order.
        ASSERT_TRUE(matrix->setFavorite("b", 2, true));
        ASSERT_TRUE(matrix->setFavorite("a", 7, true));
        ASSERT_TRUE(matrix->setFavorite("a", 3, true));
    }
    // The assignment is stored before make(), so strip 0 starts on (a, 7) with no refresh needed.
    std::shared_ptr<IconControl> attached(const std::string& name = kDesk) {
        auto driver = surface(name);
        assign("a", 7, name, 0);
        make();
        attach();
        return driver;
    }
    std::string browseLabel(const std::shared_ptr<IconControl>& driver, int strip) {
        return cell(driver->snapshot().lcdLine2, strip);
    }
    // An idle strip reads as "(idle)", so it cannot be mixed up with a browse standing on the
    // unassign entry ("", -1).
    std::pair<std::string, int> browsing(int strip) {
        const auto s = this->strip(kDesk, strip);
        return {s.browseActive ? s.browseCoreId : "(idle)", s.browseFaderId};
    }
    std::vector<MatrixConnection> connections() { return matrix->list(); }

    FakeDhdConsole other;
};

}  // namespace

TEST_F(MapperFavoritesTest, TheBrowseListIsSortedByCoreAndFaderAndEndsWithUnassign) {
    make();
    const auto list = mapper->_browsableFavorites();
    // Sorted by core, then fader, with the unassign entry always last.
    EXPECT_EQ(list, (std::vector<FavoriteChannel>{{"a", 3}, {"a", 7}, {"b", 2}, {"", -1}}));
}

TEST_F(MapperFavoritesTest, TurningStepsFromTheAssignedChannelAndStopsAtTheEnds) {
    auto driver = attached();
    // The list is a3, a7, b2, unassign; strip 0 sits on a7 (index 1), so +1 lands on b2.
    turn(kDesk, 0, 1);
    EXPECT_EQ(browsing(0), (std::pair<std::string, int>{"b", 2}));
    EXPECT_EQ(browseLabel(driver, 0), "Mic 2  ") << "on the second display's upper row";

    later(6000);  // the browse is over: the next turn starts from the assignment again
    // From index 1, +5 would pass the end and stops on the unassign entry at index 3.
    turn(kDesk, 0, 5);
    EXPECT_EQ(browsing(0), (std::pair<std::string, int>{"", -1}));
    EXPECT_EQ(browseLabel(driver, 0), "<none> ");

    later(6000);
    // From index 1, -9 stops on the first entry, a3.
    turn(kDesk, 0, -9);
    EXPECT_EQ(browsing(0), (std::pair<std::string, int>{"a", 3}));
    EXPECT_EQ(browseLabel(driver, 0), "Host   ");
    turn(kDesk, 0, 1);
    EXPECT_EQ(browsing(0), (std::pair<std::string, int>{"a", 7})) << "a current browse goes on from where it is";

    // An unassigned strip starts at the top: +1 lands on the second entry, -1 on the first.
    turn(kDesk, 4, 1);
    EXPECT_EQ(browsing(4), (std::pair<std::string, int>{"a", 7}));
    later(6000);
    turn(kDesk, 4, -1);
    EXPECT_EQ(browsing(4), (std::pair<std::string, int>{"a", 3}));
}

TEST_F(MapperFavoritesTest, PushingAssignsTheBrowsedChannelAndSwapsWithTheStripThatHadIt) {
    auto driver = attached();
    assign("b", 2, "Other desk", 5);
    mapper->refresh();
    turn(kDesk, 0, 1);
    // At 4900 ms the browse is still current, so the push (button 32, strip 0's) acts on b2.
    later(4900);
    press(kDesk, 32);
    const auto list = connections();
    // (b, 2) was held by strip 5 of "Other desk", which takes strip 0's former channel (a, 7) in
    // return.
    EXPECT_NE(std::find(list.begin(), list.end(), MatrixConnection{"b", 2, "usb", kDesk, 0}), list.end());
    EXPECT_NE(std::find(list.begin(), list.end(), MatrixConnection{"a", 7, "usb", "Other desk", 5}), list.end());
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(strip(kDesk, 0).coreId, "b") << "in force at once";
    EXPECT_EQ(browseLabel(driver, 0), "       ");
    EXPECT_FALSE(strip(kDesk, 0).browseActive);
    tick();
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "Mic 2  ");
}

TEST_F(MapperFavoritesTest, PushingWithNobodyHoldingTheChannelJustChangesIt) {
    attached();
    // -1 from a7 lands on a3, which no strip holds, so only strip 0's connection is replaced.
    turn(kDesk, 0, -1);
    press(kDesk, 32);
    EXPECT_EQ(connections(), (std::vector<MatrixConnection>{{"a", 3, "usb", kDesk, 0}}));
}

TEST_F(MapperFavoritesTest, APushAfterTheWindowOnlyEmptiesTheLabel) {
    auto driver = attached();
    turn(kDesk, 0, 1);
    // 6000 ms is past the window, so the push finds no browse and the assignment stays.
    later(6000);
    press(kDesk, 32);
    EXPECT_EQ(connections(), (std::vector<MatrixConnection>{{"a", 7, "usb", kDesk, 0}}));
    EXPECT_EQ(browseLabel(driver, 0), "       ");
}

TEST_F(MapperFavoritesTest, PushingTheUnassignEntryRemovesTheConnection) {
    auto driver = surface(kDesk);
    assign("a", 7, kDesk, 0);
    assign("a", 3, kDesk, 1);
    make();
    attach();
    turn(kDesk, 0, 5);
    press(kDesk, 32);
    EXPECT_EQ(connections(), (std::vector<MatrixConnection>{{"a", 3, "usb", kDesk, 1}}));
    tick();
    EXPECT_EQ(cell(driver->snapshot().lcdLine1, 0), "       ") << "the strip is cleared";

    turn(kDesk, 1, 5);
    press(kDesk, 33);
    EXPECT_TRUE(connections().empty());
    EXPECT_TRUE(mapper->surfaceEntities().empty()) << "its last assignment: the surface goes idle";
    // With no strip assigned, all eight 7-character cells of the upper line are blank.
    EXPECT_EQ(driver->snapshot().lcdLine1, std::string(56, ' '));
}

TEST_F(MapperFavoritesTest, WithoutFavouritesATurnOffersOnlyUnassign) {
    auto driver = attached();
    for (auto [core, fader] : {std::pair{"a", 3}, {"a", 7}, {"b", 2}}) ASSERT_TRUE(matrix->setFavorite(core, fader, false));
    turn(kDesk, 0, 1);
    EXPECT_EQ(browseLabel(driver, 0), "<none> ");
    press(kDesk, 32);
    EXPECT_TRUE(connections().empty());
}

TEST_F(MapperFavoritesTest, ASurfaceWithoutVPotSelectIgnoresTurns) {
    // The flag is cleared before attached() makes the mapper, so the surface starts without it.
    ASSERT_TRUE(settings->setSurfaceFlag(0, 0, "usb", kDesk, "vpotSelect", false));
    auto driver = attached();
    turn(kDesk, 0, 1);
    EXPECT_FALSE(strip(kDesk, 0).browseActive);
    EXPECT_EQ(browseLabel(driver, 0), "       ");
}

TEST_F(MapperFavoritesTest, TheSyncEndsABrowseAfterFiveSeconds) {
    auto driver = attached();
    turn(kDesk, 0, 1);
    later(4900);
    tick();  // 5000 ms after the turn: still current
    EXPECT_EQ(browseLabel(driver, 0), "Mic 2  ");
    tick();
    EXPECT_EQ(browseLabel(driver, 0), "       ");
    EXPECT_FALSE(strip(kDesk, 0).browseActive);
}

TEST_F(MapperFavoritesTest, UnreadableDhdFavouritesDropOutAndEmberOnesStayAsQuestionMarks) {
    auto driver = attached();
    // With b's client removed its favourite can no longer be read; "gone" has no core at all. The
    // Ember+ core at an unreachable host keeps its entry.
    dhd.remove("b");
    emberCore("e", "127.0.0.1:1");
    ASSERT_TRUE(matrix->setFavorite("e", 4, true));
    ASSERT_TRUE(matrix->setFavorite("gone", 1, true));
    EXPECT_EQ(mapper->_browsableFavorites(), (std::vector<FavoriteChannel>{{"a", 3}, {"a", 7}, {"e", 4}, {"", -1}}));
    // From a7, +1 lands on (e, 4), whose label cannot be read and shows as "?".
    turn(kDesk, 0, 1);
    EXPECT_EQ(browseLabel(driver, 0), "?      ");
}
