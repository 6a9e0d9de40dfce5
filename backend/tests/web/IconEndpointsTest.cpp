/*
 * Tests the /api/icon endpoints and /api/mapper/reinit on IconControl drivers registered over
 * in-memory ports. Each test sends HTTP requests, then reads the hex bytes that reached a
 * surface's output, the driver's snapshot, or both. The fixture below fixes which port holds which
 * device.
 */
#include "core/JsonAnswer.h"
#include "support/LogCapture.h"
#include "web/EndpointFixture.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

// Looking at and driving a surface by hand. The exact bytes on a real port are
// the JACK test's; these are the choice of surface, the answers and the refusals.

namespace {

using Poco::JSON::Object;

const std::string kOk = R"({"ok":true})";
const std::string kInvalidBody = R"({"error":"invalid body"})";
// The answer when no surface is found, as given by /api/icon/state.
const std::string kNone = R"({"detected":false,"port":-1})";

// Parses an answer that must be a JSON object.
Object::Ptr parsed(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Object::Ptr>();
}

class IconEndpoints : public EndpointFixture {
protected:
    // Surfaces registered under ports 1 and 4, with plain devices between them.
    void twoSurfaces() {
        // device() uses the current input count as the port, so this order gives Keys 0, Desk A 1,
        // Pad 2, Drums 3 and Desk B 4.
        device("Keys");
        deskA = surface("Desk A");
        device("Pad");
        device("Drums");
        deskB = surface("Desk B");
        // The sentTo calls after serve() discard whatever went out before, so each test sees only
        // the bytes caused by its own requests.
        serve();
        sentTo("Desk A");
        sentTo("Desk B");
    }
    // A request answered as expected, and what it sent to "Desk A".
    std::vector<std::string> expectSent(const std::string& path, const std::string& body, int status,
                                        const std::string& answer) {
        const HttpReply r = web->post(path, body);
        EXPECT_EQ(r.status, status) << path << " " << body;
        EXPECT_EQ(r.body, answer) << path << " " << body;
        EXPECT_EQ(r.contentType, "application/json");
        // Reading the sent bytes also clears them, so each call returns only what this request
        // sent.
        return sentTo("Desk A");
    }
    std::shared_ptr<IconControl> deskA, deskB;
};

}  // namespace

TEST_F(IconEndpoints, TheSurfaceIsChosenByPortElseTheLowest) {
    serve();
    // Before any surface exists, state answers kNone and a command gets 404.
    EXPECT_EQ(web->get("/api/icon/state?port=3").body, kNone) << "no surface registered";
    EXPECT_EQ(web->post("/api/icon/mcu", R"({"cmd":"reset"})").status, 404);

    twoSurfaces();
    // With no usable port, including an unrelated parameter, the lowest registered port, 1, is
    // chosen. A port that parses is taken, even with trailing text, a plus sign, or when it comes
    // after an empty or unreadable one. A parsed port that has no surface gives kNone.
    const std::vector<std::pair<std::string, int>> choices = {
        {"", 1},         {"?port=4", 4},       {"?port=2", -1},       {"?port=abc", 1},
        {"?port=4x", 4}, {"?port=&port=4", 4}, {"?port=x&port=4", 4}, {"?other=4", 1},
        {"?port=+4", 4},
    };
    for (const auto& [query, port] : choices) {
        const HttpReply r = web->get("/api/icon/state" + query);
        EXPECT_EQ(r.status, 200) << query;
        // These endpoints send no cross-origin header.
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << query;
        if (port < 0) {
            EXPECT_EQ(r.body, kNone) << query << ": a port named is the choice, with no fall-back";
        } else {
            EXPECT_EQ(parsed(r.body)->getValue<int>("port"), port) << query;
        }
    }
    // A command aimed at a port without a surface is refused with this error.
    EXPECT_EQ(web->post("/api/icon/mcu?port=2", R"({"cmd":"reset"})").body, R"({"error":"no surface on that port"})");
}

TEST_F(IconEndpoints, StateMirrorsWhatTheSurfaceShows) {
    twoSurfaces();
    deskA->setLed(IconControl::Btn{16}, true);
    deskA->setLed(IconControl::Btn{3}, true);
    deskA->setFader(2, 9000);
    deskA->setVPotRing(1, 11, IconControl::VPotMode::Wrap);
    deskA->setMeterLevel(7, 5);
    deskA->setDisplayLine(1, "Top line");
    deskA->setTimecode("12345");
    std::array<IconControl::TrackColor, 8> colours{};
    colours[0] = {1, 2, 3};
    deskA->setTrackColors(colours);

    const Object::Ptr s = parsed(web->get("/api/icon/state").body);
    EXPECT_TRUE(s->getValue<bool>("detected"));
    EXPECT_TRUE(s->getValue<bool>("outputOpen"));
    // Only LEDs that are on are listed, sorted by button number rather than in the order they were
    // set.
    const std::string leds = R"([{"btn":3,"on":true},{"btn":16,"on":true}])";
    EXPECT_EQ(toJson(*s->getArray("leds")), leds);
    // Nine fader values, indexes 0 to 8; channel 2 holds 9000.
    EXPECT_EQ(toJson(*s->getArray("faders")), "[0,0,9000,0,0,0,0,0,0]");
    // Wrap is reported as mode 2.
    EXPECT_EQ(toJson(*s->getArray("vpot")->getObject(1)), R"({"ch":1,"mode":2,"pos":11})");
    EXPECT_EQ(toJson(*s->getArray("meters")), "[0,0,0,0,0,0,0,5]");
    EXPECT_EQ(toJson(*s->getArray("faderTouched")), "[false,false,false,false,false,false,false,false]");
    // Members come out in name order: b, g, r.
    EXPECT_EQ(toJson(*s->getArray("trackColors")->getObject(0)), R"({"b":3,"g":2,"r":1})");
    // Each LCD line is padded to 56 characters: "Top line" is 8, plus 48 spaces.
    EXPECT_EQ(s->getValue<std::string>("lcdLine1"), "Top line" + std::string(48, ' '));
    EXPECT_EQ(s->getValue<std::string>("lcdLine0"), std::string(56, ' '));
    // The timecode is right-aligned in ten characters.
    EXPECT_EQ(s->getValue<std::string>("timecode"), "     12345");

    EXPECT_EQ(web->post("/api/icon/led", R"({"btn":16,"on":false})").body, kOk);
    EXPECT_EQ(toJson(*parsed(web->get("/api/icon/state").body)->getArray("leds")), R"([{"btn":3,"on":true}])")
        << "an LED turned off is no longer listed";
}

// Every value that goes out as a MIDI data byte is one: a wider one is refused, not
// sent where it would read as a status byte.
TEST_F(IconEndpoints, ValuesThatAreNoDataByteAreRefused) {
    twoSurfaces();
    // colours() builds an eight-entry list whose first entry is given and whose other seven are
    // this valid colour.
    const std::string colour = R"({"r":1,"g":2,"b":3})";
    const auto colours = [&](const std::string& first) {
        std::string list = R"({"colors":[)" + first;
        for (int i = 1; i < 8; ++i) list += "," + colour;
        return list + "]}";
    };
    // Each value outside 0-127, just past the edge or far beyond it, is answered 400 with its own
    // error text and sends nothing.
    const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
        {"/api/icon/led", R"({"btn":128,"on":true})", "btn must be 0-127"},
        {"/api/icon/led", R"({"btn":300,"on":true})", "btn must be 0-127"},
        {"/api/icon/led", R"({"btn":-1,"on":true})", "btn must be 0-127"},
        {"/api/icon/color", colours(R"({"r":255,"g":0,"b":0})"), "colour components must be 0-127"},
        {"/api/icon/color", colours(R"({"r":0,"g":128,"b":0})"), "colour components must be 0-127"},
        {"/api/icon/color", colours(R"({"r":0,"g":0,"b":-1})"), "colour components must be 0-127"},
        {"/api/icon/mcu", R"({"cmd":"armmeters","mode":128})", "mode must be 0-127"},
    };
    for (const auto& [path, body, error] : refused) {
        const auto sent = expectSent(path, body, 400, R"({"error":")" + error + "\"}");
        EXPECT_TRUE(sent.empty()) << path << " " << body;
    }
    // Entry 1 was valid in every refused list, so its staying 0 shows each list is checked as a
    // whole before any of it is applied.
    EXPECT_TRUE(deskA->snapshot().trackColors[1].r == 0) << "nothing of a refused colour list was applied";

    // 127 is the largest value accepted, and both data bytes come out as 7F.
    EXPECT_EQ(expectSent("/api/icon/led", R"({"btn":127,"on":true})", 200, kOk), std::vector<std::string>{"90 7F 7F"});
    const auto sent = expectSent("/api/icon/color", colours(R"({"r":127,"g":"x","b":null})"), 200, kOk);
    ASSERT_EQ(sent.size(), 1u);
    // Twelve bytes in hex with spaces take 12 * 3 - 1 = 35 characters; the first colour went out
    // as 7F 00 00, its g and b (a string and null) as 00.
    EXPECT_EQ(sent[0].substr(0, 35), "F0 00 02 4E 16 14 7F 00 00 01 02 03") << "a component that is no integer stays 0";
}

TEST_F(IconEndpoints, SettersWithoutASurfaceOrWithABadBody) {
    serve();
    // Without a surface each setter answers kOk without reading the body, so even "not json" is
    // accepted.
    for (const char* path : {"/api/icon/led", "/api/icon/fader", "/api/icon/display", "/api/icon/meter",
                             "/api/icon/color", "/api/icon/init"})
        EXPECT_EQ(web->post(path, "not json").body, kOk) << path << ": no surface, body not read";

    twoSurfaces();
    LogCapture log("ApiIcon");
    // Each of these gives 400 "invalid body": a missing member, an empty body, a member of the
    // wrong type, a null name, and an array in place of an object.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"/api/icon/led", R"({"btn":16})"},
        {"/api/icon/led", ""},
        {"/api/icon/fader", R"({"ch":"x","val":1})"},
        {"/api/icon/meter", R"({"ch":1})"},
        {"/api/icon/display", R"({"ch":0,"name":null})"},
        {"/api/icon/color", "[]"},
    };
    for (const auto& [path, body] : bad) {
        const HttpReply r = web->post(path, body);
        EXPECT_EQ(r.status, 400) << path << " " << body;
        EXPECT_EQ(r.body, kInvalidBody) << path << " " << body;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << path;
    }
    // Each refusal also logs a warning under ApiIcon whose text starts with the endpoint's name.
    for (const char* prefix : {"led: ", "fader: ", "meter: ", "display: ", "color: "})
        EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, prefix)) << prefix << log.dump();
}

TEST_F(IconEndpoints, SettersApplyWhatTheyAreGiven) {
    twoSurfaces();
    // 8192 split into two 7-bit bytes, low first, is 00 and 40, after the status byte E8.
    EXPECT_EQ(expectSent("/api/icon/fader", R"({"ch":8,"val":8192})", 200, kOk), std::vector<std::string>{"E8 00 40"})
        << "the master fader moves no ring";
    // Channel 3 at 16383 sends the fader message E3 7F 7F and also moves the V-Pot ring to
    // vpotPosForMcu(16383) in mode 2.
    const auto strip = expectSent("/api/icon/fader", R"({"ch":3,"val":16383})", 200, kOk);
    ASSERT_EQ(strip.size(), 2u);
    EXPECT_EQ(strip[0], "E3 7F 7F");
    EXPECT_EQ(deskA->snapshot().vpotPos[3], BackendMapper::vpotPosForMcu(16383));
    EXPECT_EQ(deskA->snapshot().vpotMode[3], 2);
    // Channel 9 is past the last strip and sends nothing.
    EXPECT_TRUE(expectSent("/api/icon/fader", R"({"ch":9,"val":1})", 200, kOk).empty()) << "no such strip";

    EXPECT_EQ(expectSent("/api/icon/meter", R"({"ch":2,"level":20})", 200, kOk), std::vector<std::string>{"D0 2C"});

    EXPECT_FALSE(expectSent("/api/icon/display", R"({"line":3,"text":"Lower"})", 200, kOk).empty());
    EXPECT_EQ(deskA->snapshot().lcdLine3, "Lower" + std::string(51, ' '));
    // A line without text, and clear set to false, each send nothing.
    EXPECT_TRUE(expectSent("/api/icon/display", R"({"line":2})", 200, kOk).empty());
    EXPECT_TRUE(expectSent("/api/icon/display", R"({"clear":false})", 200, kOk).empty());
    EXPECT_EQ(
        expectSent("/api/icon/display", R"({"ch":1,"name":"Kick","value2":"-3","timecode":"1"})", 200, kOk).size(), 3u);
    const auto s = deskA->snapshot();
    EXPECT_EQ(s.lcdLine0.substr(7, 7), "Kick   ");
    EXPECT_EQ(s.lcdLine3.substr(7, 7), "-3     ");
    EXPECT_EQ(s.timecode, "         1");
    EXPECT_EQ(expectSent("/api/icon/display", R"({"clear":true})", 200, kOk).size(), 4u);
    EXPECT_EQ(deskA->snapshot().lcdLine3, std::string(56, ' '));

    // A list of seven colours, one short of eight, still answers kOk but sends nothing.
    const auto colours = expectSent("/api/icon/color", R"({"colors":[{},{},{},{},{},{},{}]})", 200, kOk);
    EXPECT_TRUE(colours.empty()) << "seven colours send nothing";
    EXPECT_TRUE(sentTo("Desk B").empty()) << "the other surface was never touched";
}

TEST_F(IconEndpoints, McuCommands) {
    twoSurfaces();
    LogCapture log("ApiIconMcu");
    // An empty body and a mode of the wrong type are invalid bodies; a missing cmd or one in the
    // wrong letter case is unknown; none of these sends anything.
    EXPECT_EQ(expectSent("/api/icon/mcu", "", 400, kInvalidBody), std::vector<std::string>{});
    EXPECT_EQ(expectSent("/api/icon/mcu", R"({"cmd":"reset","mode":"x"})", 400, kInvalidBody),
              std::vector<std::string>{});
    EXPECT_EQ(expectSent("/api/icon/mcu", "{}", 400, R"({"error":"unknown cmd"})"), std::vector<std::string>{});
    EXPECT_EQ(expectSent("/api/icon/mcu", R"({"cmd":"Reset"})", 400, R"({"error":"unknown cmd"})"),
              std::vector<std::string>{});
    // armmeters sends eight messages.
    EXPECT_EQ(expectSent("/api/icon/mcu", R"({"cmd":"armmeters","mode":3})", 200, kOk).size(), 8u);
    EXPECT_EQ(expectSent("/api/icon/mcu", R"({"cmd":"query"})", 200, kOk).front(), "F0 00 00 66 14 00 F7");
    // The command is logged at information level, and the bad bodies above left a parse warning
    // under ApiIconMcu.
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "MCU cmd: query")) << log.dump();
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "parse: ")) << log.dump();
}

TEST_F(IconEndpoints, InitAndReinit) {
    serve();
    // With no surface and no mapping, both calls still answer kOk.
    EXPECT_EQ(web->post("/api/icon/init", "").body, kOk);
    EXPECT_EQ(web->post("/api/mapper/reinit", "").body, kOk) << "no mapping at all";
    // withMapper sets state.mapper, and the serve() inside twoSurfaces builds the server again, so
    // that server has the mapping.
    withMapper();
    twoSurfaces();
    // reinit also answers a GET.
    EXPECT_EQ(web->get("/api/mapper/reinit").body, kOk) << "no surface mapped";
    const auto init = expectSent("/api/icon/init", "", 200, kOk);
    // init sends ten messages to the chosen surface, the first being the same message the query
    // command sends.
    ASSERT_EQ(init.size(), 10u);
    EXPECT_EQ(init.front(), "F0 00 00 66 14 00 F7");
    // With port=4 it is Desk B that receives the ten messages.
    EXPECT_EQ(web->get("/api/icon/init?port=4").body, kOk);
    EXPECT_EQ(sentTo("Desk B").size(), 10u);
}
