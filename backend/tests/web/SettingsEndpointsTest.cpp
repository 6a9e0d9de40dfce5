/*
 * Drives the settings endpoints through the web layer that EndpointFixture serves. Each test
 * checks every answer's status and body, then what reached the SettingsStore file, the router or a
 * RecordingControlApi. The fixture's state holds pointers to the store, router, control API, bus
 * and RTP servers; a test sets or clears one and calls serve() again so later requests see the
 * change. Several tests compare the settings file before and after refused or failed writes to
 * show nothing was stored. ARouteNotSaved plays notes through fake ports to show that a change the
 * store could not write never takes effect.
 */
#include "core/ControlApi.h"
#include "rtp/RtpMidiServer.h"
#include "support/LogCapture.h"
#include "support/ReadOnlyFolder.h"
#include "support/WaitUntil.h"
#include "web/EndpointFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <tuple>

// The endpoints that change the service's settings: routes, the control API, the
// web UI's own preferences, and the RTP-MIDI disconnect.

namespace {

// The control API server as the web layer sees it: runs while enabled; a port it
// cannot open changes nothing.
class RecordingControlApi : public ControlApi {
public:
    // The running flag drives both answers, so port() reads 0 while stopped.
    bool isRunning() const override { return running; }
    int port() const override { return running ? lastPort : 0; }
    // Every call is recorded, refused or not. A start with failure set returns it and leaves
    // running and the port untouched; switching off never fails.
    std::string reconfigure(bool enabled, int port, const std::string& token) override {
        calls.emplace_back(enabled, port, token);
        if (enabled && !failure.empty()) return failure;
        running = enabled;
        lastPort = port;
        return {};
    }
    std::string cause() const override { return standing; }
    // Each entry is (enabled, port, token) in call order.
    std::vector<std::tuple<bool, int, std::string>> calls;
    // It starts running on 9255, the port the default GET reports.
    bool running = true;
    int lastPort = 9255;
    // Why the stored port is not open yet.
    std::string standing;
    // Why the next start fails; empty: it listens.
    std::string failure;
};

// No answer of these endpoints lets a page of another site read it.
class SettingsEndpoints : public EndpointFixture {
protected:
    void expectAnswers(const std::string& path, const std::vector<Exchange>& table) {
        EndpointFixture::expectAnswers(path, table, "");
    }
    // The raw settings file text, compared byte for byte to show a refused change stored nothing.
    std::string file() { return readFile(dir.file("settings.json")); }

    RecordingControlApi control;
};

const std::string kOk = R"({"ok":true})";
const std::string kInvalidBody = R"({"error":"invalid body"})";
const std::string kGetOrPost = R"({"error":"GET or POST only"})";
// 32-bit signed range: a JSON value outside it, or one that is not a whole number, is refused with
// this text.
const std::string kPortType = R"({"error":"port must be a whole number from -2147483648 to 2147483647"})";

}  // namespace

TEST_F(SettingsEndpoints, NamedRoutesInTheRouterAndTheStore) {
    device("Desk");
    serve();
    // A second POST for the same A side replaces the first, so the store keeps one route per A.
    expectAnswers("/api/routing",
                  {
                      {"GET", "", 200, "[]"},
                      {"POST", R"({"kindA":"usb","nameA":"Desk","kindB":"rtp","nameB":"Studio A"})", 200, kOk},
                      {"POST", R"({"kindA":"usb","nameA":"Desk","kindB":"rtp","nameB":"Studio B"})", 200, kOk},
                      {"GET", "", 200, R"([{"kindA":"usb","kindB":"rtp","nameA":"Desk","nameB":"Studio B"}])"},
                  });
    ASSERT_EQ(settings->listRoutes().size(), 1u);
    EXPECT_EQ(settings->listRoutes().front().nameB, "Studio B") << "the second route replaced the first";

    // A body with no B side clears A's route, and clearing it again is still answered ok. An empty
    // nameA is refused.
    expectAnswers("/api/routing", {
                                      {"POST", R"({"kindA":"usb","nameA":"Desk"})", 200, kOk},
                                      {"GET", "", 200, "[]"},
                                      {"POST", R"({"kindA":"usb","nameA":"Desk"})", 200, kOk},
                                      {"POST", R"({"kindA":"usb","nameA":"","kindB":"rtp","nameB":"x"})", 400,
                                       R"({"error":"kindA/nameA required"})"},
                                      {"POST", "", 400, kInvalidBody},
                                      {"PUT", "{}", 405, kGetOrPost},
                                  });
    EXPECT_TRUE(settings->listRoutes().empty()) << "cleared in the store too";

    // A route the service cannot keep is not taken.
    state.router = nullptr;
    state.settings = nullptr;
    serve();
    expectAnswers("/api/routing", {{"GET", "", 200, "[]"},
                                   {"POST", R"({"kindA":"usb","nameA":"Desk","kindB":"rtp","nameB":"x"})", 503,
                                    R"({"error":"storage unavailable"})"}});
}

TEST_F(SettingsEndpoints, ControlApiSettingsAreCheckedStoredAndApplied) {
    state.wsControl = &control;
    serve();
    expectAnswers("/api/wsapi", {
                                    {"GET", "", 200, R"({"enabled":true,"port":9255,"running":true,"token":""})"},
                                    {"POST", "{}", 200, R"({"ok":true,"running":true})"},
                                });
    // A POST of "{}" stores the current values back and applies them once.
    ASSERT_EQ(control.calls.size(), 1u);
    EXPECT_EQ(control.calls.back(), std::make_tuple(true, 9255, std::string())) << "written back and applied as stored";

    // This snapshot shows that none of the refused bodies below reaches the file.
    const std::string stored = file();
    expectAnswers("/api/wsapi",
                  {
                      {"POST", R"({"enabled":true,"port":80})", 400, R"({"error":"port must be 1024-65535"})"},
                      {"POST", R"({"port":1023})", 400, R"({"error":"port must be 1024-65535"})"},
                      {"POST", R"({"port":65536})", 400, R"({"error":"port must be 1024-65535"})"},
                      {"POST", R"({"enabled":true,"port":9151})", 400,
                       R"({"error":"port is already used by the web interface"})"},
                      {"POST", "", 400, kInvalidBody},
                      {"DELETE", "", 405, kGetOrPost},
                      // Each field takes its own type only.
                      {"POST", R"({"enabled":[]})", 400, R"({"error":"enabled must be true or false"})"},
                      {"POST", R"({"enabled":"false"})", 400, R"({"error":"enabled must be true or false"})"},
                      {"POST", R"({"enabled":0})", 400, R"({"error":"enabled must be true or false"})"},
                      {"POST", R"({"port":[9256]})", 400, kPortType},
                      {"POST", R"({"port":"9256"})", 400, kPortType},
                      {"POST", R"({"port":9256.5})", 400, kPortType},
                      {"POST", R"({"port":true})", 400, kPortType},
                      {"POST", R"({"port":4294967297})", 400, kPortType},
                      {"POST", R"({"port":"abc","token":"s3cret"})", 400, kPortType},
                      {"POST", R"({"token":{"a":1}})", 400, R"({"error":"token must be a text"})"},
                      {"POST", R"({"token":5})", 400, R"({"error":"token must be a text"})"},
                  });
    EXPECT_EQ(file(), stored) << "nothing refused is stored";
    EXPECT_EQ(control.calls.size(), 1u) << "nor applied";

    // The port range is checked only when the result is enabled. {"port":1023} was refused because
    // enabled stayed true, while {"enabled":false,"port":80} is stored. A missing field keeps its
    // stored value, so the token "s3cret" stays.
    expectAnswers("/api/wsapi",
                  {
                      {"POST", R"({"token":"s3cret"})", 200, R"({"ok":true,"running":true})"},
                      {"GET", "", 200, R"({"enabled":true,"port":9255,"running":true,"token":"s3cret"})"},
                      {"POST", R"({"enabled":false,"port":80})", 200, R"({"ok":true,"running":false})"},
                      {"GET", "", 200, R"({"enabled":false,"port":80,"running":false,"token":"s3cret"})"},
                      {"POST", R"({"enabled":true,"port":9300})", 200, R"({"ok":true,"running":true})"},
                  });
    EXPECT_EQ(control.calls.back(), std::make_tuple(true, 9300, std::string("s3cret")));
    EXPECT_EQ(settings->wsApi().port, 9300);

    // Without a control API the settings are still stored, and the answer says nothing is running.
    state.wsControl = nullptr;
    serve();
    expectAnswers("/api/wsapi", {{"POST", "{}", 200, R"({"ok":true,"running":false})"}});
    state.settings = nullptr;
    serve();
    const std::string unavailable = R"({"error":"storage unavailable"})";
    // Without a store even DELETE gets 503, so the store is checked before the method.
    expectAnswers("/api/wsapi", {{"GET", "", 503, unavailable}, {"DELETE", "", 503, unavailable}});
}

// A port the server cannot open is no success and no change: nothing is stored, the
// running server stays, and the saver is told why.
TEST_F(SettingsEndpoints, AControlApiPortThatCannotBeOpenedIsNotSaved) {
    state.wsControl = &control;
    serve();
    control.failure = "port 9300 is in use by another program";
    // The failing start returns 503 with the cause, running true for the server left as it was,
    // and saved false. The GET that follows still shows 9255.
    expectAnswers("/api/wsapi",
                  {
                      {"POST", R"({"enabled":true,"port":9300,"token":"t"})", 503,
                       R"({"cause":"port 9300 is in use by another program","error":"port 9300 is in use by another )"
                       R"(program","running":true,"saved":false})"},
                      {"GET", "", 200, R"({"enabled":true,"port":9255,"running":true,"token":""})"},
                  });
    EXPECT_FALSE(std::filesystem::exists(dir.file("settings.json"))) << "nothing stored";
    control.failure.clear();
    // With the stored port not open, GET adds a "cause" and reports running false.
    control.standing = "port 9255 is in use by another program";
    control.running = false;
    expectAnswers("/api/wsapi", {{"GET", "", 200,
                                  R"({"cause":"port 9255 is in use by another program","enabled":true,"port":9255,)"
                                  R"("running":false,"token":""})"}});
    control.standing.clear();
    expectAnswers("/api/wsapi", {{"POST", R"({"port":9300})", 200, R"({"ok":true,"running":true})"},
                                 {"GET", "", 200, R"({"enabled":true,"port":9300,"running":true,"token":""})"}});
}

// A form sends back the values it showed ("was"): a save from a copy that another page
// changed since is refused with the current values and changes nothing; every save is a
// line that open pages follow, naming the part, never a value.
TEST_F(SettingsEndpoints, AControlApiSaveFromAnOldCopyIsRefusedWithTheCurrentValues) {
    state.wsControl = &control;
    state.bus = &bus;
    serve();
    // The subscription is made before the first save, so its line is not missed.
    const auto lines = bus.subscribe();
    ASSERT_EQ(web->call("POST", "/api/wsapi", R"({"port":9256,"was":{"enabled":true,"port":9255,"token":""}})").status,
              200);
    EXPECT_EQ(lines->pop(1000).value_or(""), R"({"type":"settings","part":"wsapi"})");
    const std::string current =
        R"({"current":{"enabled":true,"port":9256,"token":""},"error":"the settings were changed elsewhere"})";
    // Each member given in "was" is compared with the current value, and any difference gives 409
    // with the current values. "was" must be an object, and its members are checked like the main
    // fields, with a "was: " prefix on the error.
    expectAnswers("/api/wsapi",
                  {
                      // The tablet's form still says 9255 and changes only the token.
                      {"POST", R"({"enabled":true,"port":9255,"token":"t2","was":{"enabled":true,"port":9255,"token":""}})",
                       409, current},
                      {"POST", R"({"token":"t2","was":{"port":9255}})", 409, current},
                      {"POST", R"({"token":"t2","was":{"token":"old"}})", 409, current},
                      {"POST", R"({"enabled":false,"was":{"enabled":false}})", 409, current},
                      {"POST", R"({"token":"t2","was":[]})", 400, R"({"error":"was must be an object"})"},
                      {"POST", R"({"token":"t2","was":{"port":"9256"}})", 400,
                       R"({"error":"was: port must be a whole number from -2147483648 to 2147483647"})"},
                      {"GET", "", 200, R"({"enabled":true,"port":9256,"running":true,"token":""})"},
                  });
    // value_or("closed") makes a missing value fail, so only an empty pop within 50 ms passes.
    EXPECT_EQ(lines->pop(50).value_or("closed"), "") << "no line for a save refused";
    expectAnswers("/api/wsapi",
                  {
                      // Members not given are not compared; a save without "was" is a controller's, as before.
                      {"POST", R"({"token":"t2","was":{"port":9256}})", 200, R"({"ok":true,"running":true})"},
                      {"POST", R"({"token":"t3"})", 200, R"({"ok":true,"running":true})"},
                      {"GET", "", 200, R"({"enabled":true,"port":9256,"running":true,"token":"t3"})"},
                  });
    EXPECT_EQ(lines->pop(1000).value_or(""), R"({"type":"settings","part":"wsapi"})");
}

// The studio's language is every page's: /api/me says it before any login, and a change
// is a line on the global stream, so open pages follow at once.
TEST_F(SettingsEndpoints, TheStudiosLanguageIsToldBeforeLoginAndEveryChangeIsALine) {
    state.bus = &bus;
    serve();
    const auto lines = bus.subscribe();
    EXPECT_EQ(web->get("/api/me").body.find("\"lang\""), std::string::npos) << "none chosen";
    // Only a readable language code shows in /api/me. An empty text, markup or a number leaves
    // "lang" out, yet each PATCH is still answered 200 and still sends the prefs line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"ui":{"lang":"it"}})", R"("lang":"it")"},
        {R"({"ui":{"lang":""}})", ""},
        {R"({"ui":{"lang":"<script>"}})", ""},
        {R"({"ui":{"lang":7}})", ""},
    };
    for (const auto& [patch, said] : cases) {
        ASSERT_EQ(web->call("PATCH", "/api/settings", patch).status, 200) << patch;
        EXPECT_EQ(lines->pop(1000).value_or(""), R"({"type":"prefs"})") << patch;
        const std::string me = web->get("/api/me").body;
        if (said.empty())
            EXPECT_EQ(me.find("\"lang\""), std::string::npos) << patch << ": " << me;
        else
            EXPECT_NE(me.find(said), std::string::npos) << patch << ": " << me;
    }
    EXPECT_EQ(web->call("PATCH", "/api/settings", "[1]").status, 400);
    EXPECT_EQ(lines->pop(50).value_or("closed"), "") << "no line for a change refused";
}

TEST_F(SettingsEndpoints, ClientSettingsMergeAndRefuseUnreadableBodies) {
    serve();
    LogCapture log("ApiSettings");
    // Top-level keys merge, and keys inside "ui" merge too: a is added beside b. An empty "ui"
    // object or null replaces it. Lower-case "get" is refused like any other method, and a body
    // that is not an object is refused.
    expectAnswers("/api/settings", {
                                       {"GET", "", 200, "{}"},
                                       {"PATCH", R"({"theme":"dark"})", 200, kOk},
                                       {"PATCH", R"({"ui":{"b":1}})", 200, kOk},
                                       {"GET", "", 200, R"({"theme":"dark","ui":{"b":1}})"},
                                       {"PATCH", R"({"ui":{"a":2}})", 200, kOk},
                                       {"GET", "", 200, R"({"theme":"dark","ui":{"a":2,"b":1}})"},
                                       {"PATCH", R"({"ui":{}})", 200, kOk},
                                       {"GET", "", 200, R"({"theme":"dark","ui":{}})"},
                                       {"PATCH", R"({"ui":null})", 200, kOk},
                                       {"GET", "", 200, R"({"theme":"dark","ui":null})"},
                                       {"PATCH", "", 400, kInvalidBody},
                                       {"PATCH", "[1]", 400, kInvalidBody},
                                       {"PATCH", R"({"theme":)", 400, kInvalidBody},
                                       {"GET", "", 200, R"({"theme":"dark","ui":null})"},
                                       {"PUT", "{}", 405, R"({"error":"method not allowed"})"},
                                       {"POST", "{}", 405, R"({"error":"method not allowed"})"},
                                       {"DELETE", "", 405, R"({"error":"method not allowed"})"},
                                       {"get", "", 405, R"({"error":"method not allowed"})"},
                                   });
    // The empty PATCH is read as a request with no Content-Length, and it is logged as a warning.
    EXPECT_TRUE(
        log.contains(Poco::Message::PRIO_WARNING, "PATCH parse: Data error: missing or oversized Content-Length"))
        << log.dump();

    state.settings = nullptr;
    serve();
    const std::string unavailable = R"({"error":"storage unavailable"})";
    expectAnswers("/api/settings", {{"GET", "", 503, unavailable}, {"PATCH", "{}", 503, unavailable}});
}

// What the settings file could not be read back with is refused before it is stored:
// the next start keeps every core, route and the control API's token.
TEST_F(SettingsEndpoints, ClientSettingsTheFileCouldNotReadBackAreRefused) {
    CoreRecord core;
    core.id = "desk1";
    ASSERT_TRUE(settings->upsert(core));
    ASSERT_TRUE(settings->saveRoute({"usb", "Desk", "rtp", "Peer"}));
    ASSERT_TRUE(settings->setWsApi({true, 9300, "secret"}));
    serve();
    const auto nested = [](int levels) {
        return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // 126 and 127 levels are parsed and refused by the 32-level rule. From 128 levels the body is
    // refused as unreadable. 32 levels are taken.
    const std::string deep = R"({"error":"settings.x may nest at most 32 levels"})";
    const std::string big = R"({"error":"settings may hold at most 256 KB in all"})";
    const std::string before = file();
    expectAnswers("/api/settings", {
                                       {"PATCH", nested(126), 400, deep},
                                       {"PATCH", nested(127), 400, deep},
                                       {"PATCH", nested(128), 400, kInvalidBody},
                                       {"PATCH", nested(129), 400, kInvalidBody},
                                       {"PATCH", nested(130), 400, kInvalidBody},
                                       {"PATCH", R"({"x":")" + std::string(1000000, 'a') + R"("})", 400, big},
                                       {"GET", "", 200, "{}"},
                                   });
    EXPECT_EQ(file(), before) << "nothing stored";
    expectAnswers("/api/settings", {{"PATCH", nested(32), 200, kOk}});

    // A store opened fresh on the same file stands in for the next start. It must find the core,
    // the route and the token, and it must make no corrupt-file copy.
    SettingsStore restarted(dir.file("settings.json"));
    EXPECT_EQ(restarted.list().size(), 1u);
    EXPECT_EQ(restarted.listRoutes().size(), 1u);
    EXPECT_EQ(restarted.wsApi().token, "secret");
    EXPECT_TRUE(restarted.wsApi().enabled);
    EXPECT_TRUE(dir.namesStartingWith("settings.json.corrupt-").empty());
}

// A file that cannot be read costs the control API's token: it starts switched off, and
// says so where the page lists what needs attention.
TEST_F(SettingsEndpoints, AnUnreadableFileLeavesTheControlApiOffAndSaysWhy) {
    writeFile(dir.file("settings.json"), R"({"wsapi":{"enabled":true,"token":"t"},"cores":[)");
    settings = std::make_unique<SettingsStore>(dir.file("settings.json"));
    state.settings = settings.get();
    // The unreadable file is kept once under a "settings.json.corrupt-" name, and the control
    // API's cause text names that file.
    const auto kept = dir.namesStartingWith("settings.json.corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    serve();
    expectAnswers("/api/wsapi",
                  {{"GET", "", 200,
                    R"j({"cause":"control API switched off: the settings file could not be read (kept as )j" +
                        dir.file(kept[0]) + R"j()","enabled":false,"port":9255,"running":false,"token":""})j"}});
}

TEST_F(SettingsEndpoints, EmptyPatchCreatesTheClientObject) {
    writeFile(dir.file("settings.json"), R"({"cores":[]})");
    settings = std::make_unique<SettingsStore>(dir.file("settings.json"));
    state.settings = settings.get();
    serve();
    expectAnswers("/api/settings", {{"PATCH", "{}", 200, kOk}, {"GET", "", 200, "{}"}});
    // A file without a "client" member gets one from an empty PATCH, while GET still shows "{}".
    EXPECT_NE(file().find("\"client\""), std::string::npos);
}

TEST_F(SettingsEndpoints, RtpDisconnectChecksItsPort) {
    serve();
    // Without any RTP server every index gets 503, before the index is checked.
    expectAnswers("/api/rtp/disconnect", {
                                             {"GET", "", 405, R"({"error":"POST required"})"},
                                             {"POST", R"({"portIndex":256})", 503, R"({"error":"rtp not running"})"},
                                         });
    RtpMidiServer server(nullptr, 5006, 256, "Ours");  // not started: no socket
    state.rtpServers = {&server};
    serve();
    LogCapture log("ApiRtpDisconnect");
    // An index of 255 and a missing index are refused. A text index cannot be read at all and logs
    // a parse warning. 999 is answered ok.
    expectAnswers("/api/rtp/disconnect", {
                                             {"POST", R"({"portIndex":255})", 400, R"({"error":"invalid portIndex"})"},
                                             {"POST", "{}", 400, R"({"error":"invalid portIndex"})"},
                                             {"POST", R"({"portIndex":"x"})", 400, kInvalidBody},
                                             {"POST", "", 400, kInvalidBody},
                                             {"POST", R"({"portIndex":999})", 200, kOk},
                                             {"GET", "", 405, R"({"error":"POST required"})"},
                                         });
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "parse: ")) << log.dump();
}

// A change the store could not write is reported, never answered as done.
TEST_F(SettingsEndpoints, WritesThatFailAnswer500) {
    withMapper();
    device("Desk");
    CoreRecord core;
    core.id = "desk1";
    ASSERT_TRUE(settings->upsert(core));
    ASSERT_TRUE(settings->addSurface(0, 0, "usb", "Desk"));
    ASSERT_TRUE(settings->saveRoute({"usb", "Desk", "rtp", "Peer"}));
    // A non-empty directory where the store writes its temporary file makes every save fail with
    // the system's "Is a directory" text.
    std::filesystem::create_directory(dir.file("settings.json.tmp"));
    writeFile(dir.file("settings.json.tmp/keep"), "k");
    state.wsControl = &control;
    serve();

    const std::string failed = R"({"error":"settings could not be saved: Is a directory"})";
    const std::vector<std::tuple<std::string, std::string, std::string>> writes = {
        {"POST", "/api/surface", R"({"portIn":0,"kind":"usb","name":"Desk"})"},
        {"POST", "/api/surface", R"({"portIn":-1,"portOut":0,"kind":"usb","name":"Desk"})"},
        {"POST", "/api/motorfader", R"({"portIn":0,"portOut":0,"kind":"usb","name":"Desk","enabled":true})"},
        {"POST", "/api/surfaceopts", R"({"portIn":0,"portOut":0,"kind":"usb","name":"Desk","fader100mm":false})"},
        {"POST", "/api/fadersel", R"({"coreId":"desk1","enabled":true})"},
        {"POST", "/api/routing", R"({"kindA":"usb","nameA":"Desk","kindB":"rtp","nameB":"Other"})"},
        {"POST", "/api/routing", R"({"kindA":"usb","nameA":"Desk"})"},
        {"POST", "/api/wsapi", R"({"port":9300})"},
        {"PATCH", "/api/settings", R"({"theme":"dark"})"},
    };
    for (const auto& [method, path, body] : writes) {
        const HttpReply r = web->call(method, path, body);
        EXPECT_EQ(r.status, 500) << path << " " << body;
        EXPECT_EQ(r.body, failed) << path << " " << body;
    }
    // The wsapi change was not stored, so the last call made to the control API puts it back on
    // the stored port 9255.
    EXPECT_EQ(control.calls.back(), std::make_tuple(true, 9255, std::string()))
        << "settings that were not stored leave the server as it was";
}

namespace {

// A route or echo change that could not be saved, on a full disk or in a read-only data
// folder, is in effect nowhere: notes keep the way the stored routes give them, before and
// after a restart, and the answer names the cause.
class ARouteNotSaved : public SettingsEndpoints, public testing::WithParamInterface<const char*> {
protected:
    // Two notes played on A, after both reached `arrives`: what every output was sent.
    // The router sends a note to its partner, then its echo, on one thread: once the
    // second note is out, the first one's every copy is.
    std::vector<std::string> playedOnA(const std::string& arrives) {
        sentTo("A");
        sentTo("B");
        sentTo("C");
        std::vector<std::string> outputs;
        // Two note-ons, 0x40 then 0x41, with velocity 0x64, so the second note marks that the
        // first one's copies are all out.
        for (const unsigned char note : {0x40, 0x41}) ports->inject("A", {0x90, note, 0x64});
        EXPECT_TRUE(waitUntil([&] {
            for (const auto& s : ports->sent())
                if (s.output == arrives && s.bytes == MidiBytes{0x90, 0x41, 0x64}) return true;
            return false;
        })) << "nothing reached " << arrives;
        // Output names come in send order, so {"B","A","B","A"} means each note went to its
        // partner and then echoed back.
        for (const auto& s : ports->sent()) outputs.push_back(s.output);
        ports->clearSent();
        return outputs;
    }
    // The service at start: the router follows what the store holds.
    void restart() {
        // The web layer goes first, so no request runs while the router is being emptied and
        // refilled from a freshly read store.
        web.reset();
        for (const auto& r : router.getNamedRoutes()) router.clearNamedRoute(r.kindA, r.nameA);
        for (const auto& e : router.getNamedMotorFaderEcho()) router.setNamedMotorFaderEcho(e, false);
        settings = std::make_unique<SettingsStore>(dir.file("settings.json"));
        state.settings = settings.get();
        for (const auto& r : settings->listRoutes()) router.setNamedRoute({r.kindA, r.nameA, r.kindB, r.nameB});
        for (const auto& s : settings->listSurfaces())
            if (s.motorFaderEcho) router.setNamedMotorFaderEcho({s.kind, s.name}, true);
        serve();
    }
};

TEST_P(ARouteNotSaved, IsNotInEffectBeforeOrAfterARestart) {
    const bool full = std::string(GetParam()) == "full";
    // Both instances need the private mount namespace, although only "readOnly" mounts a read-only
    // folder.
    ASSERT_TRUE(qvtest::enterPrivateMounts()) << "a read-only folder needs a mount namespace";
    for (const char* name : {"A", "B", "C"}) device(name);
    ASSERT_TRUE(settings->saveRoute({"usb", "A", "usb", "B"}));
    restart();
    // The stored route sends both notes to B, and only to B.
    ASSERT_EQ(playedOnA("B"), (std::vector<std::string>{"B", "B"}));

    const std::string failed =
        std::string(R"({"error":"settings could not be saved: )") +
        (full ? "the disk is full" : "the data folder is read-only") + "\"}";
    const std::string stored = file();
    const struct {
        const char* path;
        const char* body;
    } changes[] = {
        {"/api/routing", R"({"kindA":"usb","nameA":"A","kindB":"usb","nameB":"C"})"},
        {"/api/routing", R"({"kindA":"usb","nameA":"A"})"},
        {"/api/motorfader", R"({"portIn":0,"portOut":0,"kind":"usb","name":"A","enabled":true})"},
    };
    {
        std::optional<qvtest::ReadOnlyFolder> readOnly;
        // The read-only mount lives only inside this block, so it is gone before the temporary
        // link is removed.
        if (!full) readOnly.emplace(dir.path());
        for (const auto& c : changes) {
            // Linking the temporary file to /dev/full makes its write fail as a full disk. The
            // link is made only when it is not already there.
            if (full && !std::filesystem::is_symlink(dir.file("settings.json.tmp")))
                std::filesystem::create_symlink("/dev/full", dir.file("settings.json.tmp"));
            const HttpReply r = web->call("POST", c.path, c.body);
            EXPECT_EQ(r.status, 500) << c.path << " " << c.body;
            EXPECT_EQ(r.body, failed) << c.path << " " << c.body;
            // After each failed change the notes still go only to B, and the route list still
            // shows the stored route.
            EXPECT_EQ(playedOnA("B"), (std::vector<std::string>{"B", "B"})) << c.body << ": not in effect";
            EXPECT_EQ(web->call("GET", "/api/routing").body,
                      R"([{"kindA":"usb","kindB":"usb","nameA":"A","nameB":"B"}])")
                << c.body;
        }
        EXPECT_EQ(file(), stored);
    }
    // Removing the link lets the saves after the restart succeed.
    std::filesystem::remove(dir.file("settings.json.tmp"));
    restart();
    EXPECT_EQ(playedOnA("B"), (std::vector<std::string>{"B", "B"})) << "after a restart";

    // Saved, the same changes are in effect at once.
    ASSERT_EQ(web->call("POST", "/api/motorfader", changes[2].body).status, 200);
    // The saved echo sends each note to B and then back to A.
    EXPECT_EQ(playedOnA("A"), (std::vector<std::string>{"B", "A", "B", "A"}));
    ASSERT_EQ(web->call("POST", "/api/routing", changes[0].body).status, 200);
    // The saved route now sends each note to C, with the echo still on.
    EXPECT_EQ(playedOnA("A"), (std::vector<std::string>{"C", "A", "C", "A"}));
}

// Each instance is named after its parameter, "full" or "readOnly".
INSTANTIATE_TEST_SUITE_P(Folders, ARouteNotSaved, testing::Values("full", "readOnly"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
