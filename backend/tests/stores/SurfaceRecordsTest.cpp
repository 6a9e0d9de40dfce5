/*
 * Tests SettingsStore's surface and route records in settings.json, parsing the file directly to
 * see records that listSurfaces hides. Surfaces are matched by kind and name, falling back to the
 * port. Records with a negative portIn stay stored but are not listed. Routes join two kind and
 * name endpoints, and each endpoint belongs to at most one route.
 */
#include "stores/SettingsStore.h"
#include "support/TempDir.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using Poco::JSON::Array;
using Poco::JSON::Object;

class SurfaceRecords : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so dir must stay declared above it to be initialised first.
    std::string path = dir.file("settings.json");

    // Parses the file afresh on each call, so it shows what the store wrote rather than what it
    // holds in memory.
    Array::Ptr fileArray(const std::string& key) {
        Poco::JSON::Parser parser;
        return parser.parse(readFile(path)).extract<Object::Ptr>()->getArray(key);
    }
    Object::Ptr storedSurface(unsigned i) { return fileArray("surfaces")->getObject(i); }
    // Stored records including the ones not listed.
    std::size_t storedCount() { return fileArray("surfaces")->size(); }
};

TEST_F(SurfaceRecords, AddSurfaceCreatesAMapperRecordAndOthersKeepNoRouting) {
    SettingsStore store(path);
    // A negative input port is refused.
    EXPECT_FALSE(store.addSurface(-1, 0, "usb", "x"));
    // addSurface creates a Mapper record with motorFader, vpotSelect and fader100mm on. Records
    // created by setMotorFaderEcho or setSurfaceFlag get No Routing, and only the flag given is
    // set.
    ASSERT_TRUE(store.addSurface(2, -1, "usb", "iCON P1-M"));
    ASSERT_TRUE(store.setMotorFaderEcho(3, 4, "usb", "Other", true));
    ASSERT_TRUE(store.setSurfaceFlag(5, 5, "rtp", "Peer", "fader100mm", false));

    // The list follows stored order, here the order of creation: ports 2, 3, 5.
    const auto list = store.listSurfaces();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].routeTo, "Mapper");
    EXPECT_EQ(list[0].portOut, 2);  // a new record without an output uses its input
    EXPECT_TRUE(list[0].motorFader);
    EXPECT_TRUE(list[0].vpotSelect);
    EXPECT_TRUE(list[0].fader100mm);
    EXPECT_EQ(list[1].routeTo, "No Routing");
    EXPECT_TRUE(list[1].motorFaderEcho);
    EXPECT_FALSE(list[1].motorFader);
    EXPECT_FALSE(list[1].vpotSelect);
    EXPECT_FALSE(list[2].fader100mm);

    // addSurface on an existing record overrides any target.
    ASSERT_TRUE(store.setSurfaceRouteTo(3, "Elsewhere", "usb", "Other"));
    ASSERT_TRUE(store.addSurface(3, 4, "usb", "Other"));
    EXPECT_EQ(store.listSurfaces()[1].routeTo, "Mapper");
}

TEST_F(SurfaceRecords, ReadingRulesAndDefaults) {
    // Of five entries only the first two are listed: portIn -1 is hidden, and the non-numeric
    // portIn and the non-object entry are skipped.
    writeFile(path, R"({"surfaces":[
        {"portIn":0,"portOut":0,"kind":"usb","name":"iCON V1-M"},
        {"portIn":1,"portOut":1,"name":"Plain","motorFader":"maybe","vpotSelect":null},
        {"portIn":-1,"portOut":2,"name":"Gone"},
        {"portIn":"x","portOut":3,"name":"Unreadable"},
        "not an object"]})");
    SettingsStore store(path);
    const auto list = store.listSurfaces();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].routeTo, "Mapper");
    EXPECT_TRUE(list[0].motorFader);
    EXPECT_TRUE(list[0].vpotSelect);
    EXPECT_TRUE(list[1].motorFader);  // the library reads any other text as true
    // A null flag reads as false.
    EXPECT_FALSE(list[1].vpotSelect);
}

TEST_F(SurfaceRecords, FindOrCreateByPortFillsANamelessRecord) {
    // The stored record has a port but no kind or name, so addSurface on that port fills it in
    // instead of adding a second record.
    writeFile(path, R"({"surfaces":[{"portIn":4,"portOut":4,"routeTo":"No Routing"}]})");
    SettingsStore store(path);
    ASSERT_TRUE(store.addSurface(4, 6, "usb", "Desk"));
    ASSERT_EQ(storedCount(), 1u);
    const auto s = store.listSurfaces()[0];
    EXPECT_EQ(s.kind, "usb");
    EXPECT_EQ(s.name, "Desk");
    EXPECT_EQ(s.portOut, 6);
    EXPECT_EQ(s.routeTo, "Mapper");
}

TEST_F(SurfaceRecords, ANewSurfaceOnAnOccupiedPortThenDedupe) {
    SettingsStore store(path);
    ASSERT_TRUE(store.addSurface(1, 1, "usb", "Old"));
    // A new name on an occupied port adds a second record, and both keep portIn 1.
    ASSERT_TRUE(store.migrateSurfacePort(1, 1, "usb", "New"));
    ASSERT_EQ(storedCount(), 2u);
    EXPECT_EQ(storedSurface(0)->getValue<int>("portIn"), 1);
    EXPECT_EQ(storedSurface(1)->getValue<int>("portIn"), 1);

    // Takes the port from every other record: Old drops to portIn -1 but keeps its portOut.
    EXPECT_TRUE(store.dedupeSurfacePort(1, "usb", "New"));
    EXPECT_EQ(storedSurface(0)->getValue<int>("portIn"), -1);
    EXPECT_EQ(storedSurface(0)->getValue<int>("portOut"), 1);
    // With the file gone there is nothing to dedupe, so the call returns false and does not
    // recreate the file.
    fs::remove(path);
    EXPECT_FALSE(store.dedupeSurfacePort(1, "usb", "New"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(store.dedupeSurfacePort(-1, "usb", "New"));
    // An empty name or a negative input port is refused.
    EXPECT_FALSE(store.migrateSurfacePort(2, 2, "usb", ""));
    EXPECT_FALSE(store.migrateSurfacePort(-1, 2, "usb", "New"));
}

TEST_F(SurfaceRecords, AKnownSurfaceOnANewPortTakesItFromEveryOtherRecord) {
    SettingsStore store(path);
    ASSERT_TRUE(store.addSurface(1, 1, "usb", "A"));
    ASSERT_TRUE(store.addSurface(2, 2, "usb", "B"));
    // A moves to input 2 and output 3; B, which held input 2, loses it (portIn -1), so only A is
    // listed.
    ASSERT_TRUE(store.migrateSurfacePort(2, 3, "usb", "A"));
    const auto list = store.listSurfaces();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "A");
    EXPECT_EQ(list[0].portIn, 2);
    EXPECT_EQ(list[0].portOut, 3);
    EXPECT_EQ(storedSurface(1)->getValue<int>("portIn"), -1);
}

TEST_F(SurfaceRecords, SetSurfaceRouteToReportsWhetherItChangedAnything) {
    SettingsStore store(path);
    ASSERT_TRUE(store.addSurface(1, 1, "usb", "A"));
    ASSERT_TRUE(store.dedupeSurfacePort(1, "usb", "Z"));  // A now holds no port

    // By name, also a record that is not listed.
    EXPECT_TRUE(store.setSurfaceRouteTo(7, "No Routing", "usb", "A"));
    // Port 7 matches nothing, but the name found A.
    EXPECT_EQ(storedSurface(0)->getValue<std::string>("routeTo"), "No Routing");

    ASSERT_TRUE(store.addSurface(5, 5, "usb", "B"));
    EXPECT_TRUE(store.setSurfaceRouteTo(5, "No Routing", "usb", "Unknown"));  // falls back to the port
    EXPECT_EQ(store.listSurfaces()[0].routeTo, "No Routing");

    fs::remove(path);
    // With no file and an unknown name there is nothing to change: false, and no file is written.
    EXPECT_FALSE(store.setSurfaceRouteTo(9, "Mapper", "usb", "Unknown"));
    EXPECT_FALSE(store.setSurfaceRouteTo(-1, "Mapper", "usb", "B"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SurfaceRecords, FlagsAndEchoRefuseWhatTheyCannotName) {
    SettingsStore store(path);
    // Flag names are case-sensitive, and routeTo and the empty name are not flags.
    for (const char* flag : {"MotorFader", "fader100MM", "routeTo", ""})
        EXPECT_FALSE(store.setSurfaceFlag(1, 1, "usb", "A", flag, true)) << flag;
    EXPECT_FALSE(store.setSurfaceFlag(1, 1, "", "A", "motorFader", true));
    EXPECT_FALSE(store.setMotorFaderEcho(1, 1, "usb", "", true));
    // None of the refused calls writes a file.
    EXPECT_FALSE(fs::exists(path));

    // A negative port stores the record without listing it.
    ASSERT_TRUE(store.setMotorFaderEcho(-1, -1, "rtp", "Peer", true));
    EXPECT_TRUE(store.listSurfaces().empty());
    EXPECT_EQ(storedCount(), 1u);
}

TEST_F(SurfaceRecords, SaveRouteKeepsEachEndpointInOneRoute) {
    using R = SettingsStore::RouteRecord;
    const R ab{"usb", "A", "rtp", "B"}, ac{"usb", "A", "rtp", "C"}, cd{"usb", "C", "rtp", "D"},
        ba{"rtp", "B", "usb", "A"};
    SettingsStore store(path);
    // An endpoint with an empty name is refused.
    EXPECT_FALSE(store.saveRoute({"usb", "", "rtp", "B"}));

    ASSERT_TRUE(store.saveRoute(ab));
    // Saving an identical route keeps a single copy.
    ASSERT_TRUE(store.saveRoute(ab));
    EXPECT_EQ(store.listRoutes().size(), 1u);
    // ac shares the endpoint usb A with ab, so it replaces ab.
    ASSERT_TRUE(store.saveRoute(ac));
    ASSERT_EQ(store.listRoutes().size(), 1u);
    EXPECT_EQ(store.listRoutes()[0].nameB, "C");
    // usb C differs from ac's rtp C by kind, so cd is a separate route.
    ASSERT_TRUE(store.saveRoute(cd));
    EXPECT_EQ(store.listRoutes().size(), 2u);
    ASSERT_TRUE(store.saveRoute(ab));
    // ba has both of ab's endpoints and replaces it. A replacement is removed and appended, which
    // puts ba second, after cd.
    ASSERT_TRUE(store.saveRoute(ba));
    const auto routes = store.listRoutes();
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[1].kindA, "rtp");
    EXPECT_EQ(routes[1].nameA, "B");
}

TEST_F(SurfaceRecords, ClearRouteRemovesTheEndpointOnEitherSide) {
    writeFile(path, R"({"routes":[
        {"kindA":"usb","nameA":"A","kindB":"rtp","nameB":"B"},
        {"kindA":"rtp","nameA":"C","kindB":"usb","nameB":"A"},
        {"kindA":"usb","nameA":"Half"},
        {"kindA":"usb","nameA":"E","kindB":"rtp","nameB":"F"}]})");
    SettingsStore store(path);
    // The route with no B side stays stored but is not listed.
    EXPECT_EQ(store.listRoutes().size(), 3u);
    // Refused and unmatched calls return false before any temp file is written.
    EXPECT_FALSE(store.clearRoute("usb", ""));
    EXPECT_FALSE(store.clearRoute("usb", "Nobody"));
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    // Removes both routes that name usb A, on either side, leaving only E to F listed.
    EXPECT_TRUE(store.clearRoute("usb", "A"));
    ASSERT_EQ(store.listRoutes().size(), 1u);
    EXPECT_EQ(fileArray("routes")->size(), 2u);  // the incomplete route stays stored
}
