/*
 * Tests DhdProtocol's stateless helpers: splitting host:port text, building compact requests with
 * sorted keys, reading the success field, and parsing JSON objects while repairing invalid UTF-8.
 * It also checks finding the faders object in each payload shape, building and patching DhdFader
 * lists, and the value rules for commands. obj, indices and parsed wrap parseObject, the index
 * list of a fader list, and parseFaderFields. parsed applies fields onto a starting record, so
 * nesting two calls patches one object over another.
 */
#include "console/DhdProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

using Poco::JSON::Object;

namespace {

// Marks a test failure with the text when parsing yields null, yet still returns the result so the
// caller's own checks run.
Object::Ptr obj(const std::string& json) {
    auto o = DhdProtocol::parseObject(json);
    EXPECT_TRUE(o) << json;
    return o;
}

std::vector<int> indices(const std::vector<DhdFader>& list) {
    std::vector<int> out;
    for (const auto& f : list) out.push_back(f.index);
    return out;
}

// start is taken by value, filled in place and returned.
DhdFader parsed(const std::string& json, DhdFader start = {}) {
    DhdProtocol::parseFaderFields(start, obj(json));
    return start;
}

}  // namespace

TEST(DhdProtocol, SplitsHostAndPort) {
    struct Case {
        std::string text, host;
        int port;
    };
    // The split is at the last colon ("a:b:443" gives host "a:b"). A port of 0, above 65535,
    // non-numeric, empty or overflowing leaves the whole text as the host with port 80.
    const std::vector<Case> cases = {
        {"console.local", "console.local", 80},
        {"console.local:8080", "console.local", 8080},
        {"10.0.0.5: 81", "10.0.0.5", 81},
        {"console:0", "console:0", 80},
        {"console:65536", "console:65536", 80},
        {"console:65535", "console", 65535},
        {"console:http", "console:http", 80},
        {"console:", "console:", 80},
        {"console:99999999999", "console:99999999999", 80},
        {"a:b:443", "a:b", 443},
        {"console:8080x", "console", 8080},
    };
    for (const auto& c : cases) {
        auto [host, port] = DhdProtocol::splitHostPort(c.text);
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

// Requests are compact JSON with keys in alphabetical order: method, msgID, then path, payload or
// token.
TEST(DhdProtocol, RequestsAreCompactWithSortedKeys) {
    EXPECT_EQ(DhdProtocol::authRequest(1, "s3cret"), R"({"method":"auth","msgID":1,"token":"s3cret"})");
    EXPECT_EQ(DhdProtocol::getRequest(2, "/general/_uptime"), R"({"method":"get","msgID":2,"path":"/general/_uptime"})");
    EXPECT_EQ(DhdProtocol::subscribeRequest(3, "/audio/mixers/0/faders"),
              R"({"method":"subscribe","msgID":3,"path":"/audio/mixers/0/faders"})");
    EXPECT_EQ(DhdProtocol::setBoolRequest(4, DhdProtocol::faderPath(7, "/mute"), true),
              R"({"method":"set","msgID":4,"path":"/audio/mixers/0/faders/7/mute","payload":true})");
    // The double payload is checked by parsing back, so the test does not depend on how the number
    // is formatted.
    auto set = obj(DhdProtocol::setDoubleRequest(5, DhdProtocol::faderPath(7, "/fader"), -12.5));
    EXPECT_DOUBLE_EQ(set->getValue<double>("payload"), -12.5);
    EXPECT_EQ(set->getValue<std::string>("path"), "/audio/mixers/0/faders/7/fader");
    // a JSON special character in the token stays valid JSON
    auto auth = obj(DhdProtocol::authRequest(6, "a\"b\\c\n"));
    EXPECT_EQ(auth->getValue<std::string>("token"), "a\"b\\c\n");
}

TEST(DhdProtocol, SuccessForms) {
    struct Case {
        std::string reply;
        bool success;
    };
    // True, "1", "true", "True" and any non-zero number count as success. False, 0, other strings
    // including "TRUE" and "0", null, arrays and a missing key do not.
    const std::vector<Case> cases = {
        {R"({"msgID":1,"success":true})", true},     {R"({"msgID":1,"success":"1"})", true},
        {R"({"msgID":1,"success":"true"})", true},   {R"({"msgID":1,"success":"True"})", true},
        {R"({"msgID":1,"success":1})", true},        {R"({"msgID":1,"success":-2.5})", true},
        {R"({"msgID":1,"success":false})", false},   {R"({"msgID":1,"success":0})", false},
        {R"({"msgID":1,"success":"yes"})", false},   {R"({"msgID":1,"success":"TRUE"})", false},
        {R"({"msgID":1,"success":"0"})", false},     {R"({"msgID":1,"success":null})", false},
        {R"({"msgID":1,"success":[true]})", false},  {R"({"msgID":1})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DhdProtocol::isSuccess(*obj(c.reply)), c.success) << c.reply;
}

TEST(DhdProtocol, ParseObjectRefusesNonObjects) {
    // Empty text, non-JSON, an array, a number, a string and truncated JSON all give null.
    for (const char* text : {"", "not json", "[1,2]", "42", "\"x\"", "{\"a\":"}) {
        EXPECT_FALSE(DhdProtocol::parseObject(text)) << text;
    }
}

TEST(DhdProtocol, FindsFadersInEachPayloadShape) {
    struct Case {
        std::string name, payload;
        std::vector<int> expected;  // empty: no faders object
    };
    // Faders are looked up at audio.mixers.<first mixer key>.faders, and keys compare as text, so
    // "10" wins over "2". If that mixer has no faders, the payload's own numeric keys with object
    // values are used, and "x" is ignored. Mixer 1's faders are never reached when the first mixer
    // lacks them.
    const std::vector<Case> cases = {
        {"nested", R"({"audio":{"mixers":{"0":{"faders":{"3":{},"4":{}}}}}})", {3, 4}},
        {"other mixer", R"({"audio":{"mixers":{"1":{"faders":{"5":{}}}}}})", {5}},
        {"first mixer key in byte order", R"({"audio":{"mixers":{"2":{"faders":{"2":{}}},"10":{"faders":{"10":{}}}}}})",
         {10}},
        {"flat", R"({"1":{"label":"a"},"x":{}})", {1}},
        {"mixer 0 without faders falls to flat keys", R"({"audio":{"mixers":{"0":{}}},"7":{}})", {7}},
        {"mixer 0 without faders, no flat keys", R"({"audio":{"mixers":{"0":{},"1":{"faders":{"1":{}}}}}})", {}},
        {"numeric key without object", R"({"1":5,"2":"x"})", {}},
        {"nothing", R"({"general":{}})", {}},
    };
    for (const auto& c : cases) {
        auto faders = DhdProtocol::extractFaders(obj(c.payload));
        if (c.expected.empty()) {
            EXPECT_FALSE(faders) << c.name;
            continue;
        }
        ASSERT_TRUE(faders) << c.name;
        EXPECT_EQ(indices(DhdProtocol::buildFaderList(faders)), c.expected) << c.name;
    }
    // A null payload gives null rather than failing.
    EXPECT_FALSE(DhdProtocol::extractFaders(nullptr));
}

TEST(DhdProtocol, BuildsListInIndexOrderFromKeys) {
    // The list is ordered by numeric index, so "10" follows "2" even though it sorts before it as
    // text.
    auto list = DhdProtocol::buildFaderList(obj(R"({"0":{},"1":{},"2":{},"10":{},"11":{}})"));
    EXPECT_EQ(indices(list), (std::vector<int>{0, 1, 2, 10, 11}));

    // Only a plain whole number names a fader: "01", "1e1", "3ab" and the like name none.
    list = DhdProtocol::buildFaderList(
        obj(R"({"1":{"label":"one"},"01":{"label":"zero-one"},"1e1":{},"3ab":{},"a3":{},"+5":{},"4":7})"));
    EXPECT_EQ(indices(list), (std::vector<int>{1}));
    EXPECT_EQ(list[0].label, "one");
    // patchFader returns true because the label changed.
    EXPECT_TRUE(DhdProtocol::patchFader(list, 1, obj(R"({"label":"patched"})")));
    EXPECT_EQ(list[0].label, "patched");
}

TEST(DhdProtocol, FaderKeysArePlainWholeNumbers) {
    // A fader key is digits only, with no leading zero except "0" itself, and must fit an int:
    // 2147483647 is accepted, 2147483648 is not.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"0", 0},           {"7", 7},           {"10", 10},           {"2147483647", 2147483647},
        {"01", std::nullopt}, {"1e1", std::nullopt}, {"+1", std::nullopt}, {"-1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt},  {"", std::nullopt},   {"2147483648", std::nullopt},
        {"3ab", std::nullopt}, {"1.0", std::nullopt},
    };
    for (const auto& [key, id] : cases) EXPECT_EQ(DhdProtocol::readFaderKey(key), id) << key;
}

TEST(DhdProtocol, TextThatIsNotUtf8IsRepairedNotRefused) {
    // Each of the two invalid bytes becomes one replacement character, and the text around them is
    // kept.
    const auto msg = DhdProtocol::parseObject("{\"label\":\"Gr\xF6\xDF" "e\"}");
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->getValue<std::string>("label"), "Gr\xEF\xBF\xBD\xEF\xBF\xBD" "e");
}

// A record built from an empty object has two meter values at the -160 floor, and no capability
// flags.
TEST(DhdProtocol, NewRecordDefaults) {
    auto list = DhdProtocol::buildFaderList(obj(R"({"5":{}})"));
    ASSERT_EQ(list.size(), 1u);
    const DhdFader& f = list[0];
    EXPECT_EQ(f.index, 5);
    EXPECT_EQ(f.label, "");
    EXPECT_EQ(f.fader, 0.0);
    EXPECT_FALSE(f.on || f.pfl1 || f.pfl2 || f.mute || f.solo || f.sel || f.record || f.offair);
    EXPECT_EQ(f.r + f.g + f.b, 0);
    EXPECT_EQ(f.pan, 0.0);
    EXPECT_EQ(f.meters, (std::vector<double>{-160.0, -160.0}));
    EXPECT_FALSE(f.hasPfl1 || f.hasRecord || f.hasSolo || f.hasMute);
}

TEST(DhdProtocol, ReadsEveryField) {
    // 1 and "true" read as true. Colour takes the first three values, reads "20" as text, cuts
    // 30.9 to 30 and ignores the fourth. Pan comes from params.panbal.panbal given as text, and
    // the unreadable meter value "loud" becomes -160 while its neighbours are kept. The has flags
    // are set because their keys are present.
    DhdFader f = parsed(R"({"label":"Mic","fader":-12.5,"on":true,"pfl1":true,"pfl2":1,"mute":"true","solo":false,
        "sel":true,"record":true,"offair":true,"_colour":[10,"20",30.9,99],"params":{"panbal":{"panbal":"-3.25"}},
        "meter":{"_input":[-20,"loud",-6]}})");
    EXPECT_EQ(f.label, "Mic");
    EXPECT_EQ(f.fader, -12.5);
    EXPECT_TRUE(f.on && f.pfl1 && f.pfl2 && f.mute && f.sel && f.record && f.offair);
    EXPECT_FALSE(f.solo);
    EXPECT_EQ(f.r, 10);
    EXPECT_EQ(f.g, 20);
    EXPECT_EQ(f.b, 30);
    EXPECT_EQ(f.pan, -3.25);
    EXPECT_EQ(f.meters, (std::vector<double>{-20.0, -160.0, -6.0}));
    EXPECT_TRUE(f.hasPfl1 && f.hasMute && f.hasSolo && f.hasRecord);
}

TEST(DhdProtocol, FieldEdgeCases) {
    struct Case {
        std::string name, start, patch;
        std::function<void(const DhdFader&)> check;
    };
    // Each case builds a record from start, then patches it. Colour needs at least three values;
    // at a bad value the earlier ones are kept, so [7,"x",8] over 1,2,3 gives 7,2,3. Pan is held
    // to ±10. A capability flag follows the mere presence of its key and stays set in later
    // patches. Non-finite text is refused: the fader keeps -3, pan keeps 0, and "-inf" in meters
    // becomes -160.
    const std::vector<Case> cases = {
        {"default label fills an empty label", "{}", R"({"_defaultlabel":"CD"})",
         [](const DhdFader& f) { EXPECT_EQ(f.label, "CD"); }},
        {"default label never replaces a label", R"({"label":"Mic"})", R"({"_defaultlabel":"CD"})",
         [](const DhdFader& f) { EXPECT_EQ(f.label, "Mic"); }},
        {"empty label with default brings the default", R"({"label":"Mic"})", R"({"label":"","_defaultlabel":"CD"})",
         [](const DhdFader& f) { EXPECT_EQ(f.label, "CD"); }},
        {"empty label alone empties it", R"({"label":"Mic"})", R"({"label":""})",
         [](const DhdFader& f) { EXPECT_EQ(f.label, ""); }},
        {"two colour values change nothing", R"({"_colour":[1,2,3]})", R"({"_colour":[9,9]})",
         [](const DhdFader& f) { EXPECT_EQ(std::vector<int>({f.r, f.g, f.b}), std::vector<int>({1, 2, 3})); }},
        {"colour stops at the first bad value", R"({"_colour":[1,2,3]})", R"({"_colour":[7,"x",8]})",
         [](const DhdFader& f) { EXPECT_EQ(std::vector<int>({f.r, f.g, f.b}), std::vector<int>({7, 2, 3})); }},
        {"pan above range is limited", "{}", R"({"params":{"panbal":{"panbal":12.5}}})",
         [](const DhdFader& f) { EXPECT_EQ(f.pan, 10.0); }},
        {"pan below range is limited", "{}", R"({"params":{"panbal":{"panbal":-40}}})",
         [](const DhdFader& f) { EXPECT_EQ(f.pan, -10.0); }},
        {"empty meter input keeps meters", R"({"meter":{"_input":[-1]}})", R"({"meter":{"_input":[]}})",
         [](const DhdFader& f) { EXPECT_EQ(f.meters, std::vector<double>{-1.0}); }},
        {"unconvertible values keep fields", R"({"fader":-3,"on":true,"label":"L"})",
         R"({"fader":"loud","on":null,"label":null,"mute":true})",
         [](const DhdFader& f) {
             EXPECT_EQ(f.fader, -3.0);
             EXPECT_TRUE(f.on);
             EXPECT_EQ(f.label, "L");
             EXPECT_TRUE(f.mute);
         }},
        {"capability flag set by the key alone and kept", R"({"pfl1":null})", R"({"on":true})",
         [](const DhdFader& f) {
             EXPECT_TRUE(f.hasPfl1);
             EXPECT_FALSE(f.pfl1);
         }},
        {"text numbers are accepted", "{}", R"({"fader":"-7.5","on":"1"})",
         [](const DhdFader& f) {
             EXPECT_EQ(f.fader, -7.5);
             EXPECT_TRUE(f.on);
         }},
        {"non-finite numbers are not taken", R"({"fader":-3,"meter":{"_input":[-1]}})",
         R"({"fader":"nan","params":{"panbal":{"panbal":"inf"}},"meter":{"_input":["-inf",-2]}})",
         [](const DhdFader& f) {
             EXPECT_EQ(f.fader, -3.0);
             EXPECT_EQ(f.pan, 0.0);
             EXPECT_EQ(f.meters, (std::vector<double>{-160.0, -2.0}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The inner call builds the record from defaults and the outer one applies the patch over
        // it.
        c.check(parsed(c.patch, parsed(c.start)));
    }
}

TEST(DhdProtocol, PatchFaderReportsLabelChanges) {
    // Fader 1 starts labelled "A" and fader 2 gets "B" from its default label; the cases below all
    // change this one list in order.
    auto list = DhdProtocol::buildFaderList(obj(R"({"1":{"label":"A"},"2":{"_defaultlabel":"B"}})"));
    struct Case {
        std::string name;
        int index;
        std::string patch;
        bool renamed;
    };
    // Only a changed label counts as a rename; a default label counts only when it replaces a
    // label that was just cleared.
    const std::vector<Case> cases = {
        {"unknown index adds nothing", 9, R"({"label":"X"})", false},
        {"same label", 1, R"({"label":"A","fader":-1})", false},
        {"new label", 1, R"({"label":"A2"})", true},
        {"default label does not count", 2, R"({"_defaultlabel":"C"})", false},
        {"label cleared and default restored", 1, R"({"label":"","_defaultlabel":"D"})", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DhdProtocol::patchFader(list, c.index, obj(c.patch)), c.renamed) << c.name;
    }
    // Patching the unknown index 9 added no record.
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].label, "D");
    EXPECT_EQ(list[0].fader, -1.0);
    EXPECT_EQ(list[1].label, "B");
}

TEST(DhdProtocol, CommandValueRules) {
    // roundPan rounds halves away from zero (3.5 gives 4, -2.5 gives -3) and holds the result to
    // ±10. isUsableLevel accepts -144 and 10 but refuses non-finite values, 1e6 and -1e300.
    EXPECT_EQ(DhdProtocol::roundPan(3.5), 4.0);
    EXPECT_EQ(DhdProtocol::roundPan(-2.5), -3.0);
    EXPECT_EQ(DhdProtocol::roundPan(25), 10.0);
    EXPECT_EQ(DhdProtocol::roundPan(-40), -10.0);
    EXPECT_TRUE(DhdProtocol::isUsableLevel(-144.0));
    EXPECT_TRUE(DhdProtocol::isUsableLevel(10.0));
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       1e6, -1e300}) {
        EXPECT_FALSE(DhdProtocol::isUsableLevel(bad)) << bad;
    }
}

TEST(DhdProtocolLabels, LabelsThatAreNotUtf8AreRepaired) {
    // The objects are built directly, so the invalid bytes reach buildFaderList and patchFader
    // without going through parseObject.
    Poco::JSON::Object::Ptr fader = new Poco::JSON::Object;
    fader->set("label", std::string("Mic \xFF\xFE"));
    Poco::JSON::Object::Ptr faders = new Poco::JSON::Object;
    faders->set("3", fader);
    auto list = DhdProtocol::buildFaderList(faders);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].label, "Mic \xEF\xBF\xBD\xEF\xBF\xBD");
    Poco::JSON::Object::Ptr patch = new Poco::JSON::Object;
    // The two leading bytes each become a replacement character and " ok" is kept; the changed
    // label makes patchFader return true.
    patch->set("label", std::string("\xE2\x82 ok"));
    EXPECT_TRUE(DhdProtocol::patchFader(list, 3, patch));
    EXPECT_EQ(list[0].label, "\xEF\xBF\xBD\xEF\xBF\xBD ok");
}
