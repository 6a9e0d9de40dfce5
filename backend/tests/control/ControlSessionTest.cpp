/*
 * Checks ControlSession, which turns JSON get, set, subscribe and auth texts into replies over a
 * VirtualMixer. The mixer is built on the ConsoleDesk stores and the fake DHD console. ask sends
 * one text through handleMessage and returns either the immediate reply or, for a set that waits
 * on the console, the reply that comes later. The fixture keeps a manual clock for uptime, a
 * record of preset loads, and a count of active connections handed to every call. Beyond replies,
 * the tests check which sets reach the console, and that push() sends only what changed since the
 * cache was last primed.
 */
#include "control/ControlSession.h"

#include "ControlFixture.h"
#include "support/ManualClock.h"
#include "support/WaitUntil.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace std::chrono_literals;
using Poco::JSON::Object;

namespace {

// Anything that is not a JSON object makes extract throw.
Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Object::Ptr>();
}

// Keys come out in the object's own order. The expectations list them in byte order, with "_" keys
// first.
std::vector<std::string> keysOf(const Object& obj) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : obj) keys.push_back(key);
    return keys;
}

// The fake console's faders 1 ("Mic 1", -10 dB, on) and 10 ("CD 1", 0 dB, meters)
// as favourites of a DHD core "desk", beside favourites the mixer can only list:
//   1 desk/1   2 desk/10   3 em/3 (an Ember+ core)   4 gone/4 (no core record)
//   5 desk/99 (not on the console)   6 cold/5 (a DHD core without a client)
class ControlSessionTest : public ::testing::Test, protected ConsoleDesk {
protected:
    // Drives "_uptime" so that a test can move time without sleeping.
    ManualClock clock;
    // Each preset name the mixer asks to load, in order.
    std::vector<std::string> loaded;
    // What the load callback answers, so a test can make a name fail as not found.
    bool presetLoads = true;
    VirtualMixer mixer{{&matrix, &settings, &dhd, &presets,
                        [this](const std::string& name) {
                            loaded.push_back(name);
                            return presetLoads;
                        }},
                       clock};
    // Reported as "_activewebsockets" through activeCount.
    int active = 3;
    std::function<int()> activeCount = [this] { return active; };

    // "em" is an Ember+ core, and "cold" a DHD core that never gets a client because open only
    // starts "desk". The six favourites go in the order that gives rows 1 to 6 of the class
    // comment. open waits until the console's three faders are listed.
    void SetUp() override {
        ASSERT_TRUE(settings.upsert(core("em", "Ember Desk", "127.0.0.1:1", "ember")));
        ASSERT_TRUE(settings.upsert(core("cold", "Cold", "127.0.0.1:1")));
        ASSERT_TRUE(open({{"desk", 1}, {"desk", 10}, {"em", 3}, {"gone", 4}, {"desk", 99}, {"cold", 5}}));
    }

    // The reply to one message; a set that waits for its console is waited for.
    Object::Ptr ask(ControlSession& session, const std::string& json, const std::string& token = "") {
        // The token is the configured one; an empty token means auth is not required.
        auto answer = session.handleMessage(json, token, activeCount);
        if (answer.reply) return parse(*answer.reply);
        // No reply and nothing waiting: the text got no answer at all, such as one that is not
        // JSON.
        if (session.waitingSets() == 0) return nullptr;
        std::vector<std::string> replies;
        // Polls until a batch of replies is non-empty, and returns null if waitUntil gives up
        // first.
        if (!waitUntil([&] { return !(replies = session.replies()).empty(); })) return nullptr;
        return parse(replies.back());
    }

};

// label tags every failure, so a looped case shows which input failed.
void expectError(const Object::Ptr& reply, int code, const std::string& message, const std::string& label) {
    ASSERT_TRUE(reply) << label;
    EXPECT_FALSE(reply->getValue<bool>("success")) << label;
    auto error = reply->getObject("error");
    ASSERT_TRUE(error) << label;
    EXPECT_EQ(error->getValue<int>("code"), code) << label;
    EXPECT_EQ(error->getValue<std::string>("message"), message) << label;
}

}  // namespace

// Only rows 1 and 2 have a live console channel. The rest are offline at -160 with meters of -160.
// Labels of channels that are not listed come from the core's label plus the channel number
// ("Ember Desk 3"), or "ch N" when the core has no record.
TEST_F(ControlSessionTest, TheVirtualMixerShowsEveryFavourite) {
    ControlSession session(mixer, false);
    auto reply = ask(session, R"({"method":"get","msgID":7,"path":"/audio/mixers/0/faders/"})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(keysOf(*reply), (std::vector<std::string>{"method", "msgID", "path", "payload", "success"}));
    EXPECT_EQ(reply->getValue<std::string>("path"), "/audio/mixers/0/faders");
    EXPECT_EQ(reply->getValue<int>("msgID"), 7);
    auto faders = reply->getObject("payload");
    ASSERT_TRUE(faders);
    EXPECT_EQ(keysOf(*faders), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));

    struct Row {
        const char* id;
        const char* label;
        double level;
        bool on;
        bool online;
        const char* coreLabel;
        const char* meters;
    };
    const Row rows[] = {
        {"1", "Mic 1", -10.0, true, true, "Studio", "[-160,-160]"},
        {"2", "CD 1", 0.0, false, true, "Studio", "[-12.5,-14]"},
        {"3", "Ember Desk 3", -160.0, false, false, "Ember Desk", "[-160,-160]"},
        {"4", "ch 4", -160.0, false, false, "", "[-160,-160]"},
        {"5", "Studio 99", -160.0, false, false, "Studio", "[-160,-160]"},
        {"6", "Cold 5", -160.0, false, false, "Cold", "[-160,-160]"},
    };
    for (const auto& r : rows) {
        auto f = faders->getObject(r.id);
        ASSERT_TRUE(f) << r.id;
        EXPECT_EQ(keysOf(*f), (std::vector<std::string>{"_corefader", "_coreid", "_corelabel", "_online", "fader", "id",
                                                        "label", "meter", "on"}))
            << r.id;
        EXPECT_EQ(f->getValue<int>("id"), std::stoi(r.id));
        EXPECT_EQ(f->getValue<std::string>("label"), r.label) << r.id;
        EXPECT_DOUBLE_EQ(f->getValue<double>("fader"), r.level) << r.id;
        EXPECT_EQ(f->getValue<bool>("on"), r.on) << r.id;
        EXPECT_EQ(f->getValue<bool>("_online"), r.online) << r.id;
        EXPECT_EQ(f->getValue<std::string>("_corelabel"), r.coreLabel) << r.id;
        std::ostringstream meters;
        f->getObject("meter")->getArray("_input")->stringify(meters);
        EXPECT_EQ(meters.str(), r.meters) << r.id;
    }
    // Row 4 still names the core it was marked for, though no record of it exists.
    EXPECT_EQ(faders->getObject("4")->getValue<std::string>("_coreid"), "gone");
    // Row 2 maps back to console fader 10.
    EXPECT_EQ(faders->getObject("2")->getValue<int>("_corefader"), 10);
}

TEST_F(ControlSessionTest, GetPathsAndTheirErrors) {
    ControlSession session(mixer, false);
    ASSERT_TRUE(presets.save("Show", {}, {}));
    ASSERT_TRUE(settings.setMapperPreset("Show"));

    // " 2xyz" still reads as row 2: leading space and trailing characters are ignored.
    auto one = ask(session, R"({"method":"get","msgID":1,"path":"/audio/mixers/0/faders/ 2xyz"})");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->getObject("payload")->getValue<std::string>("label"), "CD 1");
    EXPECT_EQ(ask(session, R"({"method":"get","msgID":1,"path":"/general/preset"})")->getValue<std::string>("payload"),
              "Show");
    auto list = ask(session, R"({"method":"get","msgID":1,"path":"/general/_presets"})")->getArray("payload");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->getElement<std::string>(0), "Show");

    auto general = ask(session, R"({"method":"get","msgID":1,"path":"/general"})")->getObject("payload");
    ASSERT_TRUE(general);
    EXPECT_EQ(keysOf(*general), (std::vector<std::string>{"_activewebsockets", "_api_version", "_firmware_version",
                                                          "_maxwebsockets", "_presets", "_systemfrequency", "_uptime",
                                                          "preset"}));
    EXPECT_EQ(general->getValue<int>("_activewebsockets"), 3);
    EXPECT_EQ(general->getValue<std::string>("_api_version"), "1.0");
    EXPECT_EQ(general->getValue<std::string>("_firmware_version"), "35.0924");
    EXPECT_EQ(general->getValue<int>("_maxwebsockets"), 8);
    EXPECT_EQ(general->getValue<int>("_systemfrequency"), 48000);
    EXPECT_EQ(general->getValue<std::string>("preset"), "Show");
    // Uptime starts at zero with the manual clock.
    EXPECT_EQ(general->getValue<Poco::Int64>("_uptime"), 0);
    // After 61.9 s, uptime reads 61: whole seconds, rounded down.
    clock.advance(61'900ms);
    general = ask(session, R"({"method":"get","msgID":1,"path":"/general"})")->getObject("payload");
    EXPECT_EQ(general->getValue<Poco::Int64>("_uptime"), 61);

    // Refused in turn: row 0, a non-number, row 7 past the six rows, a leaf of a fader (get takes
    // rows only), the root, an unknown general key, and mixer 1. Each error echoes the path and
    // msgID.
    for (const char* path : {"/audio/mixers/0/faders/0", "/audio/mixers/0/faders/abc", "/audio/mixers/0/faders/7",
                             "/audio/mixers/0/faders/1/fader", "/", "/general/_hardwareserial", "/audio/mixers/1/faders"}) {
        auto reply = ask(session, std::string(R"({"method":"get","msgID":4,"path":")") + path + "\"}");
        expectError(reply, 1203, "invalid path", path);
        EXPECT_EQ(reply->getValue<std::string>("path"), path);
        EXPECT_EQ(reply->getValue<int>("msgID"), 4);
    }
    // An error without a path carries no "path".
    auto noPath = ask(session, R"({"method":"get","msgID":4})");
    expectError(noPath, 1203, "invalid path", "no path");
    EXPECT_EQ(keysOf(*noPath), (std::vector<std::string>{"error", "method", "msgID", "success"}));
}

// A missing, non-numeric or null msgID becomes 0, while "12" as a string becomes 12. Trailing
// slashes are dropped from the echoed path.
TEST_F(ControlSessionTest, RequestKeysAreReadLeniently) {
    ControlSession session(mixer, false);
    struct Case {
        const char* request;
        int msgID;
        const char* method;
        const char* path;
    };
    const Case cases[] = {
        {R"({"method":"get","path":"/general/preset"})", 0, "get", "/general/preset"},
        {R"({"method":"get","msgID":"12","path":"/general/preset"})", 12, "get", "/general/preset"},
        {R"({"method":"get","msgID":"x","path":"/general/preset"})", 0, "get", "/general/preset"},
        {R"({"method":"get","msgID":null,"path":"/general/preset///"})", 0, "get", "/general/preset"},
    };
    for (const auto& c : cases) {
        auto reply = ask(session, c.request);
        ASSERT_TRUE(reply) << c.request;
        EXPECT_TRUE(reply->getValue<bool>("success")) << c.request;
        EXPECT_EQ(reply->getValue<int>("msgID"), c.msgID) << c.request;
        EXPECT_EQ(reply->getValue<std::string>("path"), c.path) << c.request;
    }
    expectError(ask(session, R"({"method":"delete","msgID":2,"path":"/general"})"), 1203, "unknown method", "delete");
    auto noMethod = ask(session, R"({"msgID":2})");
    expectError(noMethod, 1203, "unknown method", "no method");
    // A missing method is echoed as an empty string.
    EXPECT_EQ(noMethod->getValue<std::string>("method"), "");
    // Texts that are not JSON objects get no answer.
    for (const char* text : {"", "not json", "[1,2]", "\"get\"", "{\"method\":"})
        EXPECT_FALSE(session.handleMessage(text, "", activeCount).reply) << text;
}

TEST_F(ControlSessionTest, SetFaderAndOnReachTheConsole) {
    ControlSession session(mixer, false);
    auto reply = ask(session, R"({"method":"set","msgID":5,"path":"/audio/mixers/0/faders/1/fader","payload":-3.5})");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->getValue<bool>("success"));
    // A set reply has no "payload".
    EXPECT_EQ(keysOf(*reply), (std::vector<std::string>{"method", "msgID", "path", "success"}));
    // The client writes the level into its list at once, so it reads back before the console
    // confirms.
    EXPECT_EQ(consoleLevel(1), -3.5);
    // Row 2 is console fader 10, so sets on row 2 reach the console under faders/10.
    EXPECT_TRUE(ask(session, R"({"method":"set","msgID":6,"path":"/audio/mixers/0/faders/2/on","payload":true})")
                    ->getValue<bool>("success"));
    // A number given as text is taken as a number.
    EXPECT_TRUE(ask(session, R"({"method":"set","msgID":7,"path":"/audio/mixers/0/faders/2/fader","payload":"-12"})")
                    ->getValue<bool>("success"));
    // Each set must reach the console exactly once.
    EXPECT_TRUE(console.waitFor([this] {
        return console.requestsFor("set", "/audio/mixers/0/faders/1/fader").size() == 1 &&
               console.requestsFor("set", "/audio/mixers/0/faders/10/on").size() == 1 &&
               console.requestsFor("set", "/audio/mixers/0/faders/10/fader").size() == 1;
    }));
    EXPECT_EQ(console.requestsFor("set", "/audio/mixers/0/faders/1/fader")[0]->getValue<double>("payload"), -3.5);
    EXPECT_EQ(console.requestsFor("set", "/audio/mixers/0/faders/10/on")[0]->getValue<bool>("payload"), true);
    EXPECT_EQ(console.requestsFor("set", "/audio/mixers/0/faders/10/fader")[0]->getValue<double>("payload"), -12.0);
}

// Levels from -200 to 50 dB, both ends included, are accepted; -200.5 and 50.01 are refused with
// 1200. "on" takes only a JSON boolean.
TEST_F(ControlSessionTest, ValuesOutsideWhatAConsoleCanMeanAreRefused) {
    ControlSession session(mixer, false);
    struct Case {
        const char* field;
        const char* payload;  // JSON text; empty: no payload key
        bool accepted;
    };
    // JSON has no infinities: they come as texts, or as a number the parser refuses (no reply).
    const Case cases[] = {
        {"fader", "-200", true},      {"fader", "50", true},         {"fader", "0", true},
        {"fader", "-200.5", false},   {"fader", "50.01", false},     {"fader", "\"inf\"", false},
        {"fader", "\"-1e999\"", false}, {"fader", "\"abc\"", false},  {"fader", "\"nan\"", false},
        {"fader", "true", false},     {"fader", "null", false},      {"fader", "", false},
        {"fader", "{}", false},       {"fader", "[1]", false},       {"on", "false", true},
        {"on", "1", false},           {"on", "0", false},            {"on", "\"true\"", false},
        {"on", "null", false},        {"on", "", false},             {"on", "true", true},
    };
    // Accepted sets for each field, to compare with what the console received.
    std::map<std::string, std::size_t> sent;
    auto setsOf = [this](const std::string& field) {
        return console.requestsFor("set", "/audio/mixers/0/faders/1/" + field).size();
    };
    // The client writes an accepted level into its list at once, and the console pushes
    // it back later: a label pushed once the console took every set ends those pushes.
    int marks = 0;
    // After the marker label shows up in the client's list, earlier echoes of levels have been
    // applied. The next case's "before" level therefore no longer moves under it.
    auto settle = [&] {
        ASSERT_TRUE(console.waitFor([&] { return setsOf("fader") == sent["fader"]; }));
        const std::string mark = "mark " + std::to_string(++marks);
        console.pushUpdate(1, R"({"label":")" + mark + R"("})");
        ASSERT_TRUE(waitUntil([&] {
            for (const auto& f : client->snapshot())
                if (f.index == 1) return f.label == mark;
            return false;
        }));
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.field) + " = " + (*c.payload ? c.payload : "(none)");
        // Taken before the request, so a refused value can be shown to leave the level alone.
        const double before = *consoleLevel(1);
        std::string request = std::string(R"({"method":"set","msgID":9,"path":"/audio/mixers/0/faders/1/)") + c.field + "\"";
        if (*c.payload) request += std::string(",\"payload\":") + c.payload;
        auto reply = ask(session, request + "}");
        if (c.accepted) {
            ASSERT_TRUE(reply) << label;
            EXPECT_TRUE(reply->getValue<bool>("success")) << label;
            ++sent[c.field];
            // Only fader sets change the level that later cases compare, so only they are settled.
            if (std::string(c.field) == "fader") settle();
            continue;
        }
        expectError(reply, 1200, "invalid value", label);
        // The refused value reached neither the console nor the client's list.
        EXPECT_EQ(*consoleLevel(1), before) << label;
    }
    // The client sends in order: once the last case (accepted) is in, a refused one would be too.
    EXPECT_TRUE(console.waitFor([&] { return setsOf("on") >= sent["on"]; }));
    // Exact counts: no refused value was sent as well.
    for (const auto& [field, count] : sent) EXPECT_EQ(setsOf(field), count) << field;
}

// The order of checks: unknown or read-only leaves on a live row give "read-only path". A channel
// without a writable DHD core gives "channel not writable", and a core without a client gives
// "core offline", even for the label leaf. Rows that do not exist, including 99999999999, and
// paths that are not leaves give "invalid path".
TEST_F(ControlSessionTest, SetErrorsComeInTheirOrder) {
    ControlSession session(mixer, false);
    struct Case {
        const char* path;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"/audio/mixers/0/faders/1/label", 1203, "read-only path"},
        {"/audio/mixers/0/faders/1/faderx", 1203, "read-only path"},
        {"/audio/mixers/0/faders/1/meter/_input", 1203, "read-only path"},
        {"/audio/mixers/0/faders/3/label", 1203, "channel not writable"},   // Ember+ core
        {"/audio/mixers/0/faders/4/fader", 1203, "channel not writable"},   // no core record
        {"/audio/mixers/0/faders/6/fader", 1203, "core offline"},           // DHD core without a client
        {"/audio/mixers/0/faders/6/label", 1203, "core offline"},
        {"/audio/mixers/0/faders/1", 1203, "invalid path"},
        {"/audio/mixers/0/faders/x/fader", 1203, "invalid path"},
        {"/audio/mixers/0/faders/9/fader", 1203, "invalid path"},
        {"/audio/mixers/0/faders/99999999999/fader", 1203, "invalid path"},
        {"/audio/mixers/0/faders", 1203, "invalid path"},
        {"/general", 1203, "invalid path"},
        {"/general/_presets", 1203, "read-only path"},
    };
    for (const auto& c : cases)
        expectError(ask(session, std::string(R"({"method":"set","msgID":3,"payload":1,"path":")") + c.path + "\"}"),
                    c.code, c.message, c.path);
}

// A console that is gone: its rows go offline with its session, not with the last values
// the client kept, and a set on them is answered "core offline" and never sent, not even
// once the console is back.
TEST_F(ControlSessionTest, AGoneConsolesRowsAreOfflineAndTakeNoSet) {
    // Refusing the handshake keeps the console down after the drop, so the client's session stays
    // at 0 while the rows are checked.
    ControlSession session(mixer, false);
    const std::string list = R"({"method":"get","msgID":1,"path":"/audio/mixers/0/faders"})";
    auto online = [&](const char* row) {
        return ask(session, list)->getObject("payload")->getObject(row)->getValue<bool>("_online");
    };
    ASSERT_TRUE(online("1"));
    console.setRefuseHandshake(true);
    console.dropConnection();
    ASSERT_TRUE(waitUntil([&] { return client->picture().session == 0; }));
    // Every desk row goes offline, including row 5, whose channel the console never listed.
    for (const char* row : {"1", "2", "5"}) EXPECT_FALSE(online(row)) << row;
    expectError(ask(session, R"({"method":"set","msgID":2,"path":"/audio/mixers/0/faders/1/fader","payload":-144})"),
                1203, "core offline", "fader");
    expectError(ask(session, R"({"method":"set","msgID":3,"path":"/audio/mixers/0/faders/2/on","payload":false})"),
                1203, "core offline", "on");

    // Reconnecting needs the client's retry, hence the 20 s wait.
    console.setRefuseHandshake(false);
    ASSERT_TRUE(waitUntil([&] { return client->picture().session != 0; }, 20s));
    EXPECT_TRUE(online("1"));
    EXPECT_TRUE(ask(session, R"({"method":"set","msgID":4,"path":"/audio/mixers/0/faders/1/on","payload":false})")
                    ->getValue<bool>("success"));
    // Sent in order: once this one is in, a refused one would be too.
    ASSERT_TRUE(console.waitFor([&] { return console.requestsFor("set", "/audio/mixers/0/faders/1/on").size() == 1; }));
    // Sets refused while offline were never queued; none reach the console after it comes back.
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/1/fader").empty());
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/10/on").empty());
}

// A console that echoes no ping takes no command: the set is answered "no answer" within
// about the command window, and nothing is sent.
TEST_F(ControlSessionTest, ASetNoProofOfLifeClearedIsAnsweredNoAnswer) {
    // Silent means the console stops echoing pings, so the client has no proof it is alive.
    ControlSession session(mixer, false);
    ASSERT_NE(client->picture().session, 0u);
    console.setSilent(true);
    expectError(ask(session, R"({"method":"set","msgID":2,"path":"/audio/mixers/0/faders/1/on","payload":false})"),
                1203, "no answer", "on");
    // The refused set never went out.
    EXPECT_TRUE(console.requestsFor("set", "/audio/mixers/0/faders/1/on").empty());
}

// Setting a preset calls the load callback with its name. A load that fails is "preset not found",
// and a missing or null payload is "invalid value". An empty name clears the preset without
// loading anything.
TEST_F(ControlSessionTest, PresetByName) {
    ControlSession session(mixer, false);
    ASSERT_TRUE(settings.setMapperPreset("Old"));
    auto set = [&](const std::string& payload) {
        return ask(session, R"({"method":"set","msgID":1,"path":"/general/preset")" +
                                (payload.empty() ? std::string() : ",\"payload\":" + payload) + "}");
    };
    EXPECT_TRUE(set("\"Show\"")->getValue<bool>("success"));
    EXPECT_EQ(loaded, std::vector<std::string>{"Show"});
    presetLoads = false;
    expectError(set("\"Missing\""), 1200, "preset not found", "missing preset");
    expectError(set(""), 1200, "invalid value", "no payload");
    expectError(set("null"), 1200, "invalid value", "null");
    EXPECT_TRUE(set("\"\"")->getValue<bool>("success"));
    EXPECT_EQ(settings.mapperPreset(), "");
    EXPECT_EQ(ask(session, R"({"method":"get","msgID":1,"path":"/general/preset"})")->getValue<std::string>("payload"),
              "");
    // "Show" and "Missing" were passed to the loader; the empty name was not.
    EXPECT_EQ(loaded.size(), 2u);  // the empty name loads nothing

    // Without a preset store, sets on the preset are refused and the preset list is empty.
    VirtualMixer withoutPresets({&matrix, &settings, &dhd, nullptr, [](const std::string&) { return true; }}, clock);
    ControlSession bare(withoutPresets, false);
    expectError(parse(*bare.handleMessage(R"({"method":"set","msgID":1,"path":"/general/preset","payload":"Show"})", "",
                                          activeCount)
                           .reply),
                1203, "preset storage unavailable", "no preset store");
    auto presetsList = parse(*bare.handleMessage(R"({"method":"get","msgID":1,"path":"/general/_presets"})", "",
                                                 activeCount)
                                  .reply);
    EXPECT_EQ(presetsList->getArray("payload")->size(), 0u);
}

// With every store null there are no rows, the preset reads empty, and a set on any row is
// "invalid path".
TEST_F(ControlSessionTest, WithoutStoresTheMixerIsEmpty) {
    VirtualMixer empty({nullptr, nullptr, nullptr, nullptr, {}}, clock);
    ControlSession session(empty, false);
    auto reply = parse(*session.handleMessage(R"({"method":"get","msgID":1,"path":"/audio/mixers/0/faders"})", "",
                                              activeCount)
                            .reply);
    EXPECT_EQ(reply->getObject("payload")->size(), 0u);
    auto general = parse(*session.handleMessage(R"({"method":"get","msgID":1,"path":"/general"})", "", activeCount)
                              .reply)
                       ->getObject("payload");
    EXPECT_EQ(general->getValue<std::string>("preset"), "");
    expectError(parse(*session.handleMessage(R"({"method":"set","msgID":1,"path":"/audio/mixers/0/faders/1/on",)"
                                             R"("payload":true})",
                                             "", activeCount)
                           .reply),
                1203, "invalid path", "no rows");
}

// With a token configured, every method except auth is refused with 1280 before anything else,
// unknown methods included.
TEST_F(ControlSessionTest, AuthGatesEveryOtherMethod) {
    const std::string token = "s3cret";
    ControlSession session(mixer, false);
    const std::string get = R"({"method":"get","msgID":2,"path":"/general/preset"})";
    for (const char* method : {"get", "set", "subscribe", "nonsense"})
        expectError(ask(session, std::string(R"({"method":")") + method + R"(","msgID":2,"path":"/general"})", token),
                    1280, "unauthorized", method);
    EXPECT_FALSE(session.subscribed());

    // A successful auth echoes the token in its reply.
    auto good = ask(session, R"({"method":"auth","msgID":3,"token":"s3cret"})", token);
    ASSERT_TRUE(good);
    EXPECT_EQ(keysOf(*good), (std::vector<std::string>{"method", "msgID", "success", "token"}));
    EXPECT_TRUE(good->getValue<bool>("success"));
    EXPECT_EQ(good->getValue<std::string>("token"), "s3cret");
    EXPECT_TRUE(session.authenticated());
    EXPECT_TRUE(ask(session, get, token)->getValue<bool>("success"));

    // A wrong token takes the earlier success back.
    expectError(ask(session, R"({"method":"auth","msgID":4,"token":"s3creT"})", token), 1281, "invalid token", "wrong");
    EXPECT_FALSE(session.authenticated());
    expectError(ask(session, get, token), 1280, "unauthorized", "after wrong auth");

    // Without a configured token any auth succeeds and nothing is gated.
    ControlSession open(mixer, false);
    EXPECT_TRUE(ask(open, R"({"method":"auth","msgID":1,"token":"anything"})")->getValue<bool>("success"));
    EXPECT_TRUE(ask(open, get)->getValue<bool>("success"));
}

TEST_F(ControlSessionTest, TheFifthWrongTokenEndsTheConnection) {
    ControlSession session(mixer, false);
    // Each wrong token is answered 1281. Only the reply to the last allowed try also asks for the
    // connection to close.
    for (int i = 1; i <= ControlSession::kMaxWrongTokens; ++i) {
        auto answer = session.handleMessage(R"({"method":"auth","msgID":1,"token":"guess"})", "s3cret", activeCount);
        ASSERT_TRUE(answer.reply);
        expectError(parse(*answer.reply), 1281, "invalid token", "try " + std::to_string(i));
        EXPECT_EQ(answer.close, i == ControlSession::kMaxWrongTokens) << i;
    }
    // A good token in between does not reset the count.
    ControlSession other(mixer, false);
    // Four wrong tries and one good one leave the count at four, so the next wrong try closes.
    // Ending there assumes the limit is five.
    for (int i = 0; i < 4; ++i) other.handleMessage(R"({"method":"auth","msgID":1,"token":"guess"})", "s3cret", activeCount);
    EXPECT_FALSE(other.handleMessage(R"({"method":"auth","msgID":1,"token":"s3cret"})", "s3cret", activeCount).close);
    EXPECT_TRUE(other.handleMessage(R"({"method":"auth","msgID":1,"token":"guess"})", "s3cret", activeCount).close);
}

// Subscriptions to general paths succeed but do not count as subscribed, and push nothing. Only a
// fader path sets subscribed().
TEST_F(ControlSessionTest, SubscribePaths) {
    ControlSession session(mixer, false);
    for (const char* path : {"/general", "/general/preset", "/general/_presets"}) {
        auto reply = ask(session, std::string(R"({"method":"subscribe","msgID":1,"path":")") + path + "\"}");
        EXPECT_TRUE(reply->getValue<bool>("success")) << path;
        EXPECT_FALSE(reply->has("payload")) << path;
    }
    EXPECT_FALSE(session.subscribed());
    EXPECT_FALSE(session.push());
    expectError(ask(session, R"({"method":"subscribe","msgID":1,"path":"/audio"})"), 1203, "invalid path", "/audio");

    // A single row's path subscribes as well.
    auto reply = ask(session, R"({"method":"subscribe","msgID":1,"path":"/audio/mixers/0/faders/3"})");
    EXPECT_TRUE(reply->getValue<bool>("success"));
    EXPECT_FALSE(reply->has("payload"));
    EXPECT_TRUE(session.subscribed());
    // The subscription primed the cache: nothing is new yet.
    EXPECT_FALSE(session.push());
}

// A push nests the changed values under audio, mixers and faders, and holds only the keys that
// changed since the last push.
TEST_F(ControlSessionTest, PushesCarryOnlyWhatChanged) {
    ControlSession session(mixer, false);
    ask(session, R"({"method":"subscribe","msgID":1,"path":"/audio/mixers/0/faders"})");

    console.pushUpdate(1, R"({"fader":-7.25})");
    ASSERT_TRUE(console.waitFor([this] { return consoleLevel(1) == -7.25; }));
    auto update = session.push();
    ASSERT_TRUE(update);
    EXPECT_EQ(*update, R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"fader":-7.25}}}}}}})");
    // Once a change has been pushed, the next push has nothing to send.
    EXPECT_FALSE(session.push());

    // Console fader 10 is row 2.
    console.pushUpdate(10, R"({"meter":{"_input":[-3,-4]},"label":"CD Player"})");
    // Fader 10 is the last entry in the client's list.
    ASSERT_TRUE(console.waitFor([this] { return client->snapshot().back().label == "CD Player"; }));
    EXPECT_EQ(*session.push(),
              R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"2":{"label":"CD Player",)"
              R"("meter":{"_input":[-3,-4]}}}}}}}})");

    // A level this connection sets shows in the next push, as the client keeps it at once.
    ask(session, R"({"method":"set","msgID":2,"path":"/audio/mixers/0/faders/1/fader","payload":-1})");
    // The pushed level is -1 from this connection's own set, not from any later echo.
    EXPECT_EQ(*session.push(), R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"fader":-1}}}}}}})");
}

// With desk/1 unmarked, each row takes its successor's channel. Only the fields that differ from
// the cached row appear in the push.
TEST_F(ControlSessionTest, RemovingAFavouriteMovesTheRowsBelowIt) {
    ControlSession session(mixer, false);
    ask(session, R"({"method":"subscribe","msgID":1,"path":"/audio/mixers/0/faders"})");
    ASSERT_TRUE(matrix.setFavorite("desk", 1, false));
    auto update = session.push();
    ASSERT_TRUE(update);
    auto faders = parse(*update)->getObject("payload")->getObject("audio")->getObject("mixers")->getObject("0")->getObject(
        "faders");
    // Rows 1 to 5 took their successors' channels; row 6 is gone and not reported.
    EXPECT_EQ(keysOf(*faders), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(faders->getObject("1")->getValue<std::string>("label"), "CD 1");
    // Row 1's id is still 1, so it is not reported.
    EXPECT_FALSE(faders->getObject("1")->has("id"));
    EXPECT_FALSE(faders->getObject("1")->has("_coreid"));  // still desk
    EXPECT_EQ(faders->getObject("2")->getValue<std::string>("_coreid"), "em");
    EXPECT_FALSE(session.push());
    // A repeated subscription primes the cache again.
    ASSERT_TRUE(matrix.setFavorite("desk", 1, true));
    ask(session, R"({"method":"subscribe","msgID":1,"path":"/audio/mixers/0/faders"})");
    // Subscribing again primes the cache again, so the restored row is not pushed.
    EXPECT_FALSE(session.push());
}

// changedKeys compares each value by its JSON text. A nested array that differs counts as changed,
// as does a key that did not exist before. With no earlier object, every key counts.
TEST(ControlSessionDiff, ValuesCompareByTheirJsonText) {
    const auto before = parse(R"({"a":1,"b":"x","m":{"_input":[-1,-2]},"f":-10.5})");
    const auto same = parse(R"({"a":1,"b":"x","m":{"_input":[-1,-2]},"f":-10.5})");
    EXPECT_EQ(ControlSession::changedKeys(*same, before.get())->size(), 0u);
    const auto changed = parse(R"({"a":1,"b":"y","m":{"_input":[-1,-3]},"f":-10.5,"new":true})");
    EXPECT_EQ(keysOf(*ControlSession::changedKeys(*changed, before.get())), (std::vector<std::string>{"b", "m", "new"}));
    EXPECT_EQ(ControlSession::changedKeys(*changed, nullptr)->size(), changed->size());
}
