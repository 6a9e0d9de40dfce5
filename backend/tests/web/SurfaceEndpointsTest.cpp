/*
 * Drives the surface endpoints through a test web server built on EndpointFixture, checking both
 * the JSON replies and what changed in the settings store, the router, the driver registry and the
 * bytes sent to desks. Each test arranges devices, drivers or stored records first and then calls
 * serve(). serve() is called again when fixture state changes later, as the motor-fader test does
 * with the router. Requests that are refused are listed in expectAnswers tables and then shown to
 * leave drivers and records as they were.
 */
#include "support/LogCapture.h"
#include "web/EndpointFixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

class SurfaceEndpoints : public EndpointFixture {
protected:
    // Rereads the store's surface list into listed and returns the first record with that name, or
    // nullptr when none matches; the pointer aims into listed, so the next call invalidates it.
    const SettingsStore::SurfaceRecord* record(const std::string& name) {
        listed = settings->listSurfaces();
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& s) { return s.name == name; });
        return it == listed.end() ? nullptr : &*it;
    }
    // Owns the last listing so the pointer handed out by record stays valid until record runs
    // again.
    std::vector<SettingsStore::SurfaceRecord> listed;
};

const std::string kOk = R"({"ok":true})";
const std::string kInvalidBody = R"({"error":"invalid body"})";
// The allowed range is -1 or any non-negative value that fits a signed 32-bit integer.
const std::string kPortIn = R"({"error":"portIn must be a whole number from -1 to 2147483647"})";
const std::string kPortOut = R"({"error":"portOut must be a whole number from -1 to 2147483647"})";

}  // namespace

TEST_F(SurfaceEndpoints, ListingShowsPresentSurfacesWithTheirOptions) {
    serve();
    EXPECT_EQ(web->get("/api/surface").body, "[]");

    ASSERT_TRUE(settings->addSurface(2, -1, "usb", "iCON P1-M"));
    ASSERT_TRUE(settings->addSurface(3, 4, "", ""));
    ASSERT_TRUE(settings->addSurface(5, 5, "usb", "Old desk"));
    ASSERT_TRUE(settings->addSurface(5, 5, "usb", "New desk"));  // the old record loses the port
    ASSERT_TRUE(settings->setSurfaceFlag(5, 5, "usb", "New desk", "fader100mm", false));

    const HttpReply r = web->get("/api/surface");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    // The -1 portOut of the first surface is listed as its portIn, 2. The surface stored with
    // empty kind and name has no "kind" or "name" keys. "Old desk" is gone because "New desk" took
    // port 5.
    EXPECT_EQ(r.body, R"([{"fader100mm":true,"kind":"usb","motorFader":true,"motorFaderEcho":false,"name":"iCON P1-M",)"
                      R"("portIn":2,"portOut":2,"routeTo":"Mapper","vpotSelect":true},)"
                      R"({"fader100mm":true,"motorFader":false,"motorFaderEcho":false,"portIn":3,"portOut":4,)"
                      R"("routeTo":"Mapper","vpotSelect":false},)"
                      R"({"fader100mm":false,"kind":"usb","motorFader":false,"motorFaderEcho":false,"name":"New desk",)"
                      R"("portIn":5,"portOut":5,"routeTo":"Mapper","vpotSelect":false}])");
}

TEST_F(SurfaceEndpoints, AttachingWiresAFreshDriverThatIsInitialised) {
    withMapper();
    // This driver exists before the attach so the test can show it was replaced, not reused.
    const auto old = surface("Desk");
    serve();
    // Drains what was sent so far, so the later sentTo sees only what the new driver sends.
    sentTo("Desk");

    // No portOut is given, so the stored record takes portIn's value, 0.
    const HttpReply r = web->post("/api/surface", R"({"portIn":0,"kind":"usb","name":"Desk"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOk);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");

    const auto* stored = record("Desk");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->portOut, 0) << "no portOut: the input's own index";
    EXPECT_EQ(stored->routeTo, "Mapper");
    const auto now = icons->get(0);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, old) << "the old driver was dropped and a new one wired";
    EXPECT_TRUE(now->snapshot().outputOpen);
    const auto sent = sentTo("Desk");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), "F0 00 00 66 14 00 F7") << "the new driver opens with the device query";
}

TEST_F(SurfaceEndpoints, NoRoutingFollowsTheRecordAndLeavesTheSurfaceIdle) {
    device("Desk A");
    const auto driver = surface("Desk B");  // port 1
    ASSERT_TRUE(settings->addSurface(1, 1, "usb", "Desk B"));
    // LED 16 is lit beforehand so the test can see that No Routing clears it.
    driver->setLed(IconControl::Btn{16}, true);
    serve();
    sentTo("Desk B");
    LogCapture log("ApiSurface");

    // portIn -1 selects No Routing; the client's portOut 4 is ignored in favour of port 1 from the
    // stored record, and a warning says so.
    const HttpReply r = web->post("/api/surface", R"({"portIn":-1,"portOut":4,"kind":"usb","name":"Desk B"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kOk);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING,
                             "No Routing: client sent portOut=4 but \"Desk B\" resolves to 1 -- using the record"))
        << log.dump();
    // The driver is removed from the registry slot for port 1 but stays alive through the local
    // shared pointer.
    EXPECT_EQ(icons->get(1), nullptr);
    EXPECT_EQ(record("Desk B")->routeTo, "No Routing");
    EXPECT_FALSE(driver->snapshot().leds[16]) << "the driver was left in its idle picture";
    const auto sent = sentTo("Desk B");
    EXPECT_NE(std::find(sent.begin(), sent.end(), "90 10 00"), sent.end());
}

TEST_F(SurfaceEndpoints, NoRoutingOfAnUnknownPeerOnlyAsksTheStore) {
    const auto driver = surface("Desk");
    ASSERT_TRUE(settings->addSurface(0, 0, "usb", "Desk"));
    serve();
    // Raw file contents are kept so the store can be shown not to have written anything.
    const auto before = readFile(dir.file("settings.json"));

    // An unknown rtp peer still gets ok, while the registry slot and the settings file stay
    // untouched.
    EXPECT_EQ(web->post("/api/surface", R"({"portIn":-1,"kind":"rtp","name":"Nobody"})").body, kOk);
    EXPECT_EQ(icons->get(0), driver);
    EXPECT_EQ(readFile(dir.file("settings.json")), before);
}

// A request whose port cannot be read is refused: read as -1 it would have taken
// the surface off the mapping.
TEST_F(SurfaceEndpoints, SurfaceRequestsThatCannotBeReadChangeNothing) {
    const auto driver = surface("Desk");
    ASSERT_TRUE(settings->addSurface(0, 0, "usb", "Desk"));
    serve();
    LogCapture log("ApiSurface");

    // The cases cover an empty body, a JSON array, truncated JSON, a missing portIn, a string, a
    // fraction, a bool, null, -2, 2^32 and a string portOut. They also cover two refused methods,
    // where the lowercase "get" is turned away, so the method match is case-sensitive.
    expectAnswers(
        "/api/surface",
        {
            {"POST", "", 400, kInvalidBody},
            {"POST", "[1]", 400, kInvalidBody},
            {"POST", "{\"portIn\":", 400, kInvalidBody},
            {"POST", R"({"kind":"usb","name":"Desk"})", 400, R"({"error":"portIn required"})"},
            {"POST", R"({"portIn":"0","kind":"usb","name":"Desk"})", 400, kPortIn},
            {"POST", R"({"portIn":0.5,"kind":"usb","name":"Desk"})", 400, kPortIn},
            {"POST", R"({"portIn":true,"kind":"usb","name":"Desk"})", 400, kPortIn},
            {"POST", R"({"portIn":null,"kind":"usb","name":"Desk"})", 400, kPortIn},
            {"POST", R"({"portIn":-2,"kind":"usb","name":"Desk"})", 400, kPortIn},
            {"POST", R"({"portIn":4294967296,"kind":"usb","name":"Desk"})", 400,
             kPortIn},
            {"POST", R"({"portIn":-1,"portOut":"0","kind":"usb","name":"Desk"})", 400,
             kPortOut},
            {"PUT", R"({"portIn":0})", 405, R"({"error":"GET or POST only"})"},
            {"get", "", 405, R"({"error":"GET or POST only"})"},
        },
        "");
    // None of the refused requests replaced the driver or took the surface off the Mapper route.
    EXPECT_EQ(icons->get(0), driver);
    EXPECT_EQ(record("Desk")->routeTo, "Mapper");
    // One of the unreadable bodies fails before JSON parsing and is logged as a Content-Length
    // error.
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "parse: Data error: missing or oversized Content-Length"))
        << log.dump();
}

// /api/surface reports the missing store even for PUT, so its storage check runs before its method
// check. The other three endpoints refuse GET with 405 first and only then report the missing
// store.
TEST_F(SurfaceEndpoints, WithoutASettingsStore) {
    state.settings = nullptr;
    serve();
    const std::string unavailable = R"({"error":"storage unavailable"})";
    expectAnswers("/api/surface", {{"GET", "", 503, unavailable}, {"PUT", "", 503, unavailable}}, "");
    expectAnswers("/api/motorfader", {{"GET", "", 405, R"({"error":"POST only"})"}, {"POST", "{}", 503, unavailable}},
                  "");
    expectAnswers("/api/surfaceopts", {{"GET", "", 405, R"({"error":"POST only"})"}, {"POST", "{}", 503, unavailable}},
                  "");
    expectAnswers("/api/fadersel", {{"GET", "", 405, R"({"error":"POST only"})"}, {"POST", "{}", 503, unavailable}},
                  "");
}

TEST_F(SurfaceEndpoints, MotorFaderEchoFollowsTheNamedPort) {
    device("Keys");
    device("Desk");
    serve();
    expectAnswers("/api/motorfader",
                  {
                      {"POST", "", 400, kInvalidBody},
                      {"POST", R"({"kind":"usb","enabled":true})", 400, R"({"error":"kind/name required"})"},
                      // A port only as a JSON number: "1" once read as port 1.
                      {"POST", R"({"portIn":"1","portOut":1,"kind":"usb","name":"Desk","enabled":true})", 400,
                       R"({"error":"portIn must be a whole number from -1 to 2147483647"})"},
                      {"POST", R"({"portIn":1,"portOut":1,"kind":"evil","name":"Desk","enabled":true})", 400,
                       R"({"error":"kind must be \"usb\" or \"rtp\""})"},
                      {"POST", R"({"portIn":1,"portOut":1,"kind":"usb","name":"Desk","enabled":true})", 200, kOk},
                  },
                  "");
    // Echo follows the named port 1 (Desk) and leaves port 0 (Keys) off.
    EXPECT_TRUE(router.motorFaderEchoEnabled(1));
    EXPECT_FALSE(router.motorFaderEchoEnabled(0));
    ASSERT_NE(record("Desk"), nullptr) << "the store finds or makes the record";
    EXPECT_TRUE(record("Desk")->motorFaderEcho);

    // Sending the same surface without "enabled" switches echo off in both router and store.
    EXPECT_EQ(web->post("/api/motorfader", R"({"portIn":1,"portOut":1,"kind":"usb","name":"Desk"})").body, kOk);
    EXPECT_FALSE(router.motorFaderEchoEnabled(1)) << "\"enabled\" missing reads as false";
    EXPECT_FALSE(record("Desk")->motorFaderEcho);

    // Without a router the endpoint answers 503 with the storage message even though the settings
    // store is still present.
    state.router = nullptr;
    serve();
    expectAnswers("/api/motorfader", {{"POST", "{}", 503, R"({"error":"storage unavailable"})"}}, "");
}

TEST_F(SurfaceEndpoints, SurfaceOptionsAreSetOnlyWhenGiven) {
    withMapper();
    serve();
    expectAnswers(
        "/api/surfaceopts",
        {
            {"POST", R"({"kind":"usb","name":"Desk","fader100mm":null})", 400, R"({"error":"nothing to set"})"},
            {"POST", R"({"kind":"usb","fader100mm":false})", 400, R"({"error":"kind/name required"})"},
            {"POST", "", 400, kInvalidBody},
            {"POST", R"({"portIn":0,"portOut":0,"kind":"usb","name":"Desk","fader100mm":false,"vpotSelect":1})", 400,
             R"({"error":"vpotSelect must be true or false"})"},
            {"POST", R"({"portIn":0,"portOut":0,"kind":"usb","name":"Desk","fader100mm":false,"vpotSelect":true})", 200,
             kOk},
        },
        "");
    ASSERT_NE(record("Desk"), nullptr);
    EXPECT_FALSE(record("Desk")->fader100mm);
    EXPECT_TRUE(record("Desk")->vpotSelect);
    // Only options present in the request are written, so motorFader keeps its earlier false.
    EXPECT_FALSE(record("Desk")->motorFader) << "not given: left as it was";
    EXPECT_EQ(web->post("/api/surfaceopts", R"({"kind":"usb","name":"Desk","motorFader":true})")
                  .header("Access-Control-Allow-Origin"),
              "")
        << "this endpoint sends no cross-origin header";
}

TEST_F(SurfaceEndpoints, FaderSelectOfAStoredCore) {
    CoreRecord core;
    core.id = "desk1";
    ASSERT_TRUE(settings->upsert(core));
    serve();
    expectAnswers("/api/fadersel",
                  {
                      {"POST", R"({"enabled":true})", 400, R"({"error":"coreId required"})"},
                      {"POST", R"({"coreId":"nope","enabled":true})", 404, R"({"error":"core not found"})"},
                      {"POST", "x", 400, kInvalidBody},
                      {"POST", R"({"coreId":"desk1","enabled":true})", 200, kOk},
                  },
                  "");
    // desk1 is the only stored core, so front() is the record the request changed.
    EXPECT_TRUE(settings->list().front().faderSel);
}
