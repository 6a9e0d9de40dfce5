/*
 * Exercises SettingsStore, which keeps cores, surfaces, routes, page (client) settings, the mapper
 * preset and the control API (wsapi) configuration in one JSON file. Each test gets a temp
 * settings.json and a capture of the store's log. parseFile reads what was written through Poco's
 * JSON parser, independent of the store. Tests cover defaults without a file, setting aside
 * unusable files and wrong-typed sections, and the rules for core records, patches and removals.
 * They also check results that tell not-needed apart from not-saved, failed saves that leave
 * memory and file unchanged, client-setting bounds, concurrent writers, non-UTF-8 names and file
 * permissions.
 */
#include "core/AtomicFile.h"
#include "stores/SettingsStore.h"
#include "support/LogCapture.h"
#include "support/ReadOnlyFolder.h"
#include "support/TempDir.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using Poco::JSON::Object;

namespace {

// extract to Object::Ptr throws when the top level is not a JSON object, which fails the calling
// test.
Object::Ptr parseFile(const std::string& path) {
    Poco::JSON::Parser parser;
    return parser.parse(readFile(path)).extract<Object::Ptr>();
}

// Only id and host are set; every other field keeps the CoreRecord default.
CoreRecord core(const std::string& id, const std::string& host = "10.0.0.1") {
    CoreRecord r;
    r.id = id;
    r.host = host;
    return r;
}

}  // namespace

class SettingsStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("settings.json");
    LogCapture logs{"SettingsStore"};
};

// With no file, the store gives empty cores, an empty client object, an empty preset, and the
// control API enabled on 9255 with no token, and it writes nothing. The first real change writes
// every section and version 1.
TEST_F(SettingsStoreTest, WithoutAFileGivesDefaultsAndWritesOnlyOnChange) {
    SettingsStore store(path);
    EXPECT_TRUE(store.list().empty());
    EXPECT_EQ(store.getClient()->size(), 0u);
    EXPECT_EQ(store.mapperPreset(), "");
    const auto ws = store.wsApi();
    EXPECT_TRUE(ws.enabled);
    EXPECT_EQ(ws.port, 9255);
    EXPECT_EQ(ws.token, "");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(logs.contains("Ready: " + path));

    ASSERT_TRUE(store.setMapperPreset("Morning"));
    const auto file = parseFile(path);
    EXPECT_EQ(file->getValue<int>("version"), 1);
    EXPECT_TRUE(file->isArray("cores"));
    EXPECT_TRUE(file->isArray("routes"));
    EXPECT_TRUE(file->isObject("client"));
    EXPECT_EQ(file->getValue<std::string>("mapperPreset"), "Morning");
}

// An unusable file is kept under another name before anything can overwrite it.
struct RecoveryCase {
    const char* name;
    std::string content;
    bool movedAside;
    const char* warning;  // prefix of the expected warning, empty for none
};

class SettingsRecovery : public SettingsStoreTest, public ::testing::WithParamInterface<RecoveryCase> {};

// When the file is set aside, the control API is forced off. controlApiLostWith names the copy,
// and a second store on the path also reports it off. Otherwise the API keeps its default of on
// and no loss is recorded.
TEST_P(SettingsRecovery, KeepsTheUnusableFile) {
    const auto& c = GetParam();
    writeFile(path, c.content);
    SettingsStore store(path);
    EXPECT_TRUE(store.list().empty());
    const auto kept = dir.namesStartingWith("settings.json.corrupt-");
    if (c.movedAside) {
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(readFile(dir.file(kept[0])), c.content);
        EXPECT_TRUE(logs.contains(kept[0]));
        // The token was lost with the file: the control API stays off, also after a restart.
        EXPECT_FALSE(store.wsApi().enabled);
        EXPECT_EQ(store.controlApiLostWith(), dir.file(kept[0]));
        EXPECT_FALSE(SettingsStore(path).wsApi().enabled);
        EXPECT_TRUE(logs.contains("Control API switched off until it is set again: its settings were in " +
                                  dir.file(kept[0])));
    } else {
        EXPECT_TRUE(kept.empty());
        EXPECT_TRUE(store.wsApi().enabled);
        EXPECT_EQ(store.controlApiLostWith(), "");
    }
    if (*c.warning) {
        EXPECT_TRUE(logs.contains(c.warning)) << c.name;
    }

    ASSERT_TRUE(store.upsert(core("a")));
    EXPECT_EQ(store.list().size(), 1u);
    for (const auto& name : kept) EXPECT_EQ(readFile(dir.file(name)), c.content);
}

// A whitespace-only file is a parse error and is moved aside, while a zero-length file counts as
// no file.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsRecovery,
    ::testing::Values(RecoveryCase{"empty", "", false, ""},
                      RecoveryCase{"array", "[{\"cores\":[]}]", true, "Parse error ("},
                      RecoveryCase{"null", "null", true, "Parse error ("},
                      RecoveryCase{"scalar", "42", true, "Parse error ("},
                      RecoveryCase{"broken", "{\"cores\": [{\"id\": \"a\"", true, "Parse error ("},
                      RecoveryCase{"whitespace", "  \n", true, "Parse error ("}),
    [](const auto& info) { return std::string(info.param.name); });

// The wrong-typed cores (an object) and client (an array) fall back to defaults while mapperPreset
// still loads. The copy is made and the file rewritten with proper types during construction,
// before any change, and later saves leave the copy alone.
TEST_F(SettingsStoreTest, WrongTypedSectionsKeepACopyAndTheRestLoads) {
    const std::string text = R"({"cores":{"id":"x"},"client":[1],"mapperPreset":"Evening","routes":[]})";
    writeFile(path, text);
    SettingsStore store(path);
    EXPECT_EQ(store.mapperPreset(), "Evening");
    EXPECT_TRUE(store.list().empty());
    const auto kept = dir.namesStartingWith("settings.json.corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(dir.file(kept[0])), text);
    const auto file = parseFile(path);
    EXPECT_TRUE(file->isArray("cores"));
    EXPECT_TRUE(file->isObject("client"));
    EXPECT_EQ(file->getValue<std::string>("mapperPreset"), "Evening");

    ASSERT_TRUE(store.upsert(core("a")));
    EXPECT_TRUE(parseFile(path)->isArray("cores"));
    EXPECT_EQ(readFile(dir.file(kept[0])), text);
}

// A wrong-typed surfaces section is dropped from the rewritten file. A wrong-typed wsapi is
// rewritten with enabled false rather than the default true. Five starts make only one copy.
TEST_F(SettingsStoreTest, AWrongTypedSectionIsSetAsideOnceNotAtEveryStart) {
    const std::string text = R"({"mapperPreset":"Evening","surfaces":"none","wsapi":[]})";
    writeFile(path, text);
    for (int start = 0; start < 5; ++start) {
        SettingsStore store(path);
        EXPECT_EQ(store.mapperPreset(), "Evening");
        EXPECT_TRUE(store.listSurfaces().empty());
    }
    const auto kept = dir.namesStartingWith("settings.json.corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(dir.file(kept[0])), text);
    const auto file = parseFile(path);
    EXPECT_FALSE(file->has("surfaces"));
    EXPECT_FALSE(file->getObject("wsapi")->getValue<bool>("enabled"));
}

// A directory at the settings path is renamed aside whole, contents included, and saving works
// afterwards.
TEST_F(SettingsStoreTest, AnUnreadablePathIsMovedAsideToo) {
    fs::create_directory(path);
    writeFile(path + "/inside", "k");
    SettingsStore store(path);
    const auto kept = dir.namesStartingWith("settings.json.corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(fs::exists(dir.file(kept[0]) + "/inside"));
    EXPECT_TRUE(store.setMapperPreset("x"));
}

// Obsolete keys are dropped at the next save, and a file that had no version does not gain one.
TEST_F(SettingsStoreTest, LoadDropsObsoleteKeysAndKeepsAMissingVersionMissing) {
    writeFile(path, R"({"motorFaderEcho":true,"rtpPeers":[],"surfacePortIn":1,"surfacePortOut":2})");
    SettingsStore store(path);
    ASSERT_TRUE(store.setMapperPreset("p"));
    const auto file = parseFile(path);
    for (const char* key : {"motorFaderEcho", "rtpPeers", "surfacePortIn", "surfacePortOut", "version"})
        EXPECT_FALSE(file->has(key)) << key;
    EXPECT_TRUE(file->isArray("cores"));
}

// Elements without an id, with an empty id, or that are not objects are left out of list(). A
// non-numeric fader2sel falls back to -60, a numeric string sortOrder is parsed, and label and
// connMode take their defaults.
TEST_F(SettingsStoreTest, CoresFollowTheRecordRules) {
    writeFile(path, R"({"cores":[
        {"id":"a","host":"h1","faderSel":true,"fader2sel":-40,"extra":1},
        {"id":"b","fader2sel":"loud","sortOrder":"7"},
        {"host":"noid"}, 5, {"id":""}]})");
    SettingsStore store(path);
    auto cores = store.list();
    ASSERT_EQ(cores.size(), 2u);
    EXPECT_DOUBLE_EQ(cores[0].fader2sel, -40.0);
    EXPECT_TRUE(cores[0].faderSel);
    EXPECT_DOUBLE_EQ(cores[1].fader2sel, -60.0);
    EXPECT_EQ(cores[1].sortOrder, 7);
    EXPECT_EQ(cores[1].label, CoreRecord::kDefaultLabel);
    EXPECT_EQ(cores[1].connMode, "dhd");

    // Upserting an existing id takes the new host but keeps the stored faderSel and fader2sel,
    // even though the update carries faderSel false.
    CoreRecord update = core("a", "h2");
    update.faderSel = false;
    ASSERT_TRUE(store.upsert(update));
    cores = store.list();
    EXPECT_EQ(cores[0].host, "h2");
    EXPECT_TRUE(cores[0].faderSel);
    EXPECT_DOUBLE_EQ(cores[0].fader2sel, -40.0);

    // An empty id updates the first element without one.
    ASSERT_TRUE(store.upsert(core("", "h3")));
    // The file still holds the skipped elements, so index 2 is the id-less record now carrying h3.
    // The first record carries every field plus its unknown "extra" key.
    auto file = parseFile(path)->getArray("cores");
    EXPECT_EQ(file->getObject(2)->getValue<std::string>("host"), "h3");
    std::vector<std::string> keys;
    file->getObject(0)->getNames(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"connMode", "extra", "fader2sel", "faderSel", "host", "id", "label",
                                              "sortOrder", "token", "type"}));

    // setCoreFaderSel succeeds only for a stored id, and an empty id is refused.
    EXPECT_TRUE(store.setCoreFaderSel("b", true));
    EXPECT_FALSE(store.setCoreFaderSel("zz", true));
    EXPECT_FALSE(store.setCoreFaderSel("", true));

    // Removing an id no core has is reported and rewrites nothing.
    fs::remove(path);
    EXPECT_FALSE(store.remove("zz"));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(store.remove("a"));
    file = parseFile(path)->getArray("cores");
    EXPECT_EQ(file->size(), 3u);  // the non-object element goes with the rebuild
    EXPECT_EQ(store.list().size(), 1u);
}

// A core id the file holds twice names its first record, for readers and changes alike.
TEST_F(SettingsStoreTest, ACoreIdHeldTwiceIsItsFirstRecord) {
    writeFile(path, R"({"cores":[
        {"id":"desk","host":"first","faderSel":true},
        {"id":"b","host":"hb"},
        {"id":"desk","host":"second","connMode":"ember"}]})");
    // Only the first "desk" record is listed and returned. Its connMode is the default "dhd", not
    // the second record's "ember".
    SettingsStore store(path);
    auto cores = store.list();
    ASSERT_EQ(cores.size(), 2u);
    EXPECT_EQ(cores[0].host, "first");
    EXPECT_EQ(cores[1].id, "b");
    ASSERT_TRUE(store.core("desk"));
    EXPECT_EQ(store.core("desk")->host, "first");
    EXPECT_EQ(store.core("desk")->connMode, "dhd");
    EXPECT_FALSE(store.core("zz"));

    ASSERT_TRUE(store.upsert(core("desk", "edited")));
    EXPECT_EQ(store.core("desk")->host, "edited") << "an edit reaches the record readers use";
    ASSERT_TRUE(store.setCoreFaderSel("desk", false));
    EXPECT_FALSE(store.core("desk")->faderSel);

    ASSERT_TRUE(store.remove("desk"));
    EXPECT_FALSE(store.core("desk")) << "no second record comes forward";
}

// A save that was given no token must not wipe the console's credentials.
TEST_F(SettingsStoreTest, ACoreSavedWithoutATokenKeepsTheStoredOne) {
    SettingsStore store(path);
    CoreRecord withToken = core("a");
    withToken.token = "secret";
    ASSERT_TRUE(store.upsert(withToken));

    // core() sets no token, so this edit carries an empty one.
    CoreRecord edit = core("a", "10.0.0.9");
    ASSERT_TRUE(store.upsert(edit, SettingsStore::StoredToken::Keep));
    EXPECT_EQ(store.list().front().host, "10.0.0.9");
    EXPECT_EQ(store.list().front().token, "secret");
    EXPECT_EQ(SettingsStore(path).list().front().token, "secret") << "and so it is written";

    CoreRecord fresh = core("b");
    fresh.token = "new";
    ASSERT_TRUE(store.upsert(fresh, SettingsStore::StoredToken::Keep));
    EXPECT_EQ(store.list().back().token, "new") << "a new record takes the token it was given";

    ASSERT_TRUE(store.upsert(edit));
    EXPECT_EQ(store.list().front().token, "") << "a token given, even empty, replaces the stored one";
}

// A partial edit changes only its fields; a removal says whether there was anything
// to remove, apart from a failed write.
TEST_F(SettingsStoreTest, CorePatchesAndRemovals) {
    SettingsStore store(path);
    // The patch fields are label, host, token, connMode and sortOrder, and empty ones leave the
    // field as it is. Patching an unknown id creates a record with the default label, type "dhd"
    // and connMode "dhd".
    ASSERT_TRUE(store.patchCore("new", {{}, std::string("10.0.0.5"), {}, {}, {}}));
    auto cores = store.list();
    ASSERT_EQ(cores.size(), 1u);
    EXPECT_EQ(cores[0].host, "10.0.0.5");
    EXPECT_EQ(cores[0].label, CoreRecord::kDefaultLabel);
    EXPECT_EQ(cores[0].type, "dhd");
    EXPECT_EQ(cores[0].connMode, "dhd");
    ASSERT_TRUE(store.patchCore("new", {std::string("Desk"), {}, std::string("tok"), std::string("ember"), 4}));
    cores = store.list();
    EXPECT_EQ(cores[0].host, "10.0.0.5") << "not given, kept";
    EXPECT_EQ(cores[0].label, "Desk");
    EXPECT_EQ(cores[0].token, "tok");
    EXPECT_EQ(cores[0].connMode, "ember");
    EXPECT_EQ(cores[0].sortOrder, 4);
    EXPECT_FALSE(store.patchCore("", {std::string("x"), {}, {}, {}, {}}));

    // tryRemove separates an absent id, a write that failed and kept the record, and a saved
    // removal.
    EXPECT_EQ(store.tryRemove("none"), SettingsStore::Removal::NotFound);
    fs::create_symlink("/dev/full", path + ".tmp");
    EXPECT_EQ(store.tryRemove("new"), SettingsStore::Removal::NotSaved);
    EXPECT_EQ(store.list().size(), 1u) << "a removal not saved removed nothing";
    fs::remove(path + ".tmp");
    EXPECT_EQ(store.tryRemove("new"), SettingsStore::Removal::Removed);
    EXPECT_TRUE(store.list().empty());
}

// A change that finds nothing to do says so apart from one that was saved and one that
// was not: callers answer by it, whatever other changes the store saves meanwhile.
TEST_F(SettingsStoreTest, ChangesSayWhetherTheyWereNeeded) {
    using Change = SettingsStore::Change;
    SettingsStore store(path);
    // The setup gives surface port 3 "Desk", a route between usb/Desk and rtp/Peer, and core a.
    ASSERT_TRUE(store.addSurface(3, 3, "usb", "Desk"));
    ASSERT_TRUE(store.saveRoute({"usb", "Desk", "rtp", "Peer"}));
    ASSERT_TRUE(store.upsert({"a", "dhd", "A", "h", "", "dhd", 0}));
    const struct {
        const char* name;
        std::function<Change()> change;
        Change expected;
    } cases[] = {
        {"route of a surface without a record", [&] { return store.trySetSurfaceRouteTo(7, "No Routing", "rtp", "Nobody"); }, Change::NotNeeded},
        {"route of no port", [&] { return store.trySetSurfaceRouteTo(-1, "No Routing", "rtp", "Nobody"); }, Change::NotNeeded},
        {"route of a recorded surface", [&] { return store.trySetSurfaceRouteTo(3, "No Routing", "usb", "Desk"); }, Change::Saved},
        {"clearing a route not stored", [&] { return store.tryClearRoute("usb", "Nowhere"); }, Change::NotNeeded},
        {"clearing a stored route", [&] { return store.tryClearRoute("rtp", "Peer"); }, Change::Saved},
        {"clearing it again", [&] { return store.tryClearRoute("usb", "Desk"); }, Change::NotNeeded},
        {"fader select of a core not stored", [&] { return store.trySetCoreFaderSel("b", true); }, Change::NotNeeded},
        {"fader select of a stored core", [&] { return store.trySetCoreFaderSel("a", true); }, Change::Saved},
    };
    for (const auto& c : cases) EXPECT_EQ(c.change(), c.expected) << c.name;

    // The route is saved again so that the clears below have something to try to write.
    ASSERT_TRUE(store.saveRoute({"usb", "Desk", "rtp", "Peer"}));
    // The next write fails (a failed write removes its temp file, so once each).
    const auto unwritable = [&] {
        fs::remove(path + ".tmp");
        fs::create_symlink("/dev/full", path + ".tmp");
    };
    unwritable();
    EXPECT_EQ(store.trySetSurfaceRouteTo(3, "Mapper", "usb", "Desk"), Change::NotSaved);
    unwritable();
    EXPECT_EQ(store.tryClearRoute("usb", "Desk"), Change::NotSaved);
    unwritable();
    EXPECT_EQ(store.trySetCoreFaderSel("a", false), Change::NotSaved);
    EXPECT_EQ(store.tryClearRoute("usb", "Nowhere"), Change::NotNeeded) << "nothing to write, nothing failed";
    fs::remove(path + ".tmp");
}

// An enabled config needs a port in 1024..65535 other than 9151. A disabled config's port is not
// checked, and an empty refusal means accepted.
TEST_F(SettingsStoreTest, ControlApiPortRule) {
    const std::vector<std::pair<SettingsStore::WsApiConfig, std::string>> table = {
        {{true, 9255, ""}, ""},
        {{true, 1024, ""}, ""},
        {{true, 65535, ""}, ""},
        {{true, 1023, ""}, "port must be 1024-65535"},
        {{true, 0, ""}, "port must be 1024-65535"},
        {{true, -5, ""}, "port must be 1024-65535"},
        {{true, 65536, ""}, "port must be 1024-65535"},
        {{true, 9151, ""}, "port is already used by the web interface"},
        {{false, 9151, ""}, ""},
        {{false, 80, ""}, ""},
    };
    for (const auto& [config, refusal] : table)
        EXPECT_EQ(SettingsStore::wsApiPortRefusal(config), refusal) << config.enabled << " " << config.port;
}

// ui keeps theme and takes zoom 2. plain, once a number, becomes an object. list, patched with an
// empty object, ends empty.
TEST_F(SettingsStoreTest, ClientPatchMergesOneLevel) {
    SettingsStore store(path);
    Poco::JSON::Parser parser;
    auto patch = [&](const std::string& json) {
        return store.patchClient(parser.parse(json).extract<Object::Ptr>());
    };
    ASSERT_TRUE(patch(R"({"ui":{"theme":"dark","zoom":1},"plain":3,"list":{"a":1}})").saved);
    ASSERT_TRUE(patch(R"({"ui":{"zoom":2},"plain":{"x":1},"list":{}})").saved);
    const auto client = store.getClient();
    EXPECT_EQ(client->getObject("ui")->getValue<std::string>("theme"), "dark");
    EXPECT_EQ(client->getObject("ui")->getValue<int>("zoom"), 2);
    EXPECT_EQ(client->getObject("plain")->getValue<int>("x"), 1);
    EXPECT_EQ(client->getObject("list")->size(), 0u);

    // getClient hands out a copy, so editing it leaves the stored settings unchanged.
    client->getObject("ui")->set("theme", "light");  // the copy is the caller's own
    EXPECT_EQ(store.getClient()->getObject("ui")->getValue<std::string>("theme"), "dark");

    // A null patch reports saved. removeClientNestedKey is true only while the key exists.
    EXPECT_TRUE(store.patchClient(nullptr).saved);
    EXPECT_TRUE(store.removeClientNestedKey("ui", "zoom"));
    EXPECT_FALSE(store.removeClientNestedKey("ui", "zoom"));
    EXPECT_FALSE(parseFile(path)->getObject("client")->getObject("ui")->has("zoom"));
}

// A numeric string port is read. An unparseable one falls back to 9255, and the extra wsapi key is
// not carried into a later write.
TEST_F(SettingsStoreTest, MapperPresetAndWsApi) {
    writeFile(path, R"({"wsapi":{"port":"9300","enabled":false,"other":1},"mapperPreset":"A"})");
    SettingsStore store(path);
    EXPECT_EQ(store.wsApi().port, 9300);
    EXPECT_FALSE(store.wsApi().enabled);

    // Setting the preset to its current value writes nothing; the removed file stays absent.
    fs::remove(path);
    EXPECT_TRUE(store.setMapperPreset("A"));
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(store.setWsApi({true, 9400, "tok"}));
    const auto ws = parseFile(path)->getObject("wsapi");
    // setWsApi writes exactly enabled, port and token, dropping "other".
    EXPECT_EQ(ws->size(), 3u);
    EXPECT_EQ(ws->getValue<int>("port"), 9400);

    writeFile(path, R"({"wsapi":{"port":"abc"}})");
    EXPECT_EQ(SettingsStore(path).wsApi().port, 9255);
}

// Every obstacle makes the save fail; the old file stays, the caller hears of
// it, and the change is nowhere: not in memory, not in a later save.
struct SaveObstacle {
    const char* name;
    // place sets up the obstacle before the save, and clear removes it afterwards.
    void (*place)(const std::string& path);
    void (*clear)(const std::string& path);
    const char* warning;
};

class SettingsSaveFailure : public SettingsStoreTest, public ::testing::WithParamInterface<SaveObstacle> {};

// For the target-directory case the saved file is moved out of the way and restored afterwards.
// After clearing, an unrelated upsert writes preset "before", showing the failed change was not
// kept.
TEST_P(SettingsSaveFailure, KeepsTheOldFile) {
    SettingsStore store(path);
    ASSERT_TRUE(store.setMapperPreset("before"));
    const std::string before = readFile(path);
    const bool targetBlocked = std::string(GetParam().name) == "target_is_a_non_empty_directory";
    if (targetBlocked) fs::rename(path, path + ".saved");
    GetParam().place(path);

    EXPECT_FALSE(store.setMapperPreset("after"));
    EXPECT_EQ(store.mapperPreset(), "before");
    EXPECT_TRUE(logs.contains(GetParam().warning));
    if (targetBlocked) {
        EXPECT_TRUE(fs::exists(path + "/keep"));
    } else {
        EXPECT_EQ(readFile(path), before);
    }

    GetParam().clear(path);
    if (targetBlocked) fs::rename(path + ".saved", path);
    ASSERT_TRUE(store.upsert(core("a")));
    EXPECT_EQ(parseFile(path)->getValue<std::string>("mapperPreset"), "before");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
}

// The obstacles are a temp path that is a non-empty directory, a target that is a non-empty
// directory, and a temp path linked to /dev/full.
INSTANTIATE_TEST_SUITE_P(
    Obstacles, SettingsSaveFailure,
    ::testing::Values(
        SaveObstacle{"tmp_is_a_directory",
                     [](const std::string& p) {
                         fs::create_directory(p + ".tmp");
                         writeFile(p + ".tmp/keep", "k");
                     },
                     [](const std::string& p) { fs::remove_all(p + ".tmp"); }, "Cannot write "},
        SaveObstacle{"target_is_a_non_empty_directory",
                     [](const std::string& p) {
                         fs::create_directory(p);
                         writeFile(p + "/keep", "k");
                     },
                     [](const std::string& p) { fs::remove_all(p); }, "Save failed: "},
        SaveObstacle{"tmp_on_a_full_device",
                     [](const std::string& p) { fs::create_symlink("/dev/full", p + ".tmp"); },
                     [](const std::string&) {}, "Save failed: "}),
    [](const auto& info) { return std::string(info.param.name); });

// Six threads each upsert their own core 40 times with sortOrder i, set their surface flag to
// i%2==0 and set a preset. Each thread's last step uses i=39, so every core ends at 39, every flag
// ends false, and the file must match memory.
TEST_F(SettingsStoreTest, ConcurrentMutatorsLeaveTheNewestStateOnDisk) {
    SettingsStore store(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 40; ++i) {
                CoreRecord r = core("core" + std::to_string(t));
                r.sortOrder = i;
                store.upsert(r);
                store.setSurfaceFlag(t, t, "usb", "dev" + std::to_string(t), "fader100mm", i % 2 == 0);
                store.setMapperPreset("p" + std::to_string(t) + "-" + std::to_string(i));
            }
        });
    }
    for (auto& t : threads) t.join();

    SettingsStore reread(path);
    const auto a = store.list();
    const auto b = reread.list();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id);
        EXPECT_EQ(a[i].sortOrder, b[i].sortOrder);
        EXPECT_EQ(b[i].sortOrder, 39);
    }
    EXPECT_EQ(store.mapperPreset(), reread.mapperPreset());
    EXPECT_EQ(store.listSurfaces().size(), reread.listSurfaces().size());
    for (const auto& s : reread.listSurfaces()) EXPECT_FALSE(s.fader100mm);
}

// Saving still leaves a file that loads without being set aside. The invalid byte is replaced by
// the UTF-8 replacement character, and the control byte is kept.
TEST_F(SettingsStoreTest, NamesThatAreNotUtf8StillLeaveALoadableFile) {
    SettingsStore store(path);
    ASSERT_TRUE(store.addSurface(0, 0, "usb", "Caf\xE9 \x01"));
    SettingsStore reread(path);
    EXPECT_TRUE(dir.namesStartingWith("settings.json.corrupt-").empty());
    ASSERT_EQ(reread.listSurfaces().size(), 1u);
    EXPECT_EQ(reread.listSurfaces()[0].name, "Caf\xEF\xBF\xBD \x01");
}

// The file holds every console's token and the control API's: only the service's user reads it.
TEST_F(SettingsStoreTest, TheFileIsTheUsersAloneFromTheStart) {
    // This gives the permission bits, or 0 when stat fails.
    const auto modeOf = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
    };
    // With umask 022 a new file would be 0644. The store must make it 0600 when writing it anew,
    // at start for an earlier 0644 file, and on each later save.
    const mode_t before = ::umask(022);
    {
        SettingsStore fresh(path);
        ASSERT_TRUE(fresh.upsert(core("a")));
        EXPECT_EQ(modeOf(path), 0600u) << "written anew";
    }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    {
        SettingsStore started(path);
        EXPECT_EQ(modeOf(path), 0600u) << "an earlier file, at start";
        ASSERT_TRUE(started.upsert(core("b")));
        EXPECT_EQ(modeOf(path), 0600u) << "saved again";
    }
    ::umask(before);
}

namespace {

// Everything a reader of the store sees, as one text.
std::string everything(SettingsStore& store) {
    std::string out;
    for (const auto& c : store.list())
        out += c.id + "|" + c.type + "|" + c.label + "|" + c.host + "|" + c.token + "|" + c.connMode + "|" +
               std::to_string(c.sortOrder) + "|" + std::to_string(c.faderSel) + "\n";
    // The client object is stringified so that nested values take part in the comparison.
    std::ostringstream client;
    store.getClient()->stringify(client);
    out += client.str() + "\n" + store.mapperPreset() + "\n";
    const auto ws = store.wsApi();
    out += std::to_string(ws.enabled) + "|" + std::to_string(ws.port) + "|" + ws.token + "\n";
    for (const auto& s : store.listSurfaces())
        out += std::to_string(s.portIn) + "|" + s.kind + "|" + s.name + "|" + s.routeTo + "|" +
               std::to_string(s.fader100mm) + "\n";
    for (const auto& r : store.listRoutes()) out += r.kindA + r.nameA + r.kindB + r.nameB + "\n";
    return out;
}

Object::Ptr objectOf(const std::string& json) { return Poco::JSON::Parser().parse(json).extract<Object::Ptr>(); }

// A value nested `levels` arrays deep.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

// A change whose save fails, on a full disk and in a read-only data folder, is in effect
// nowhere: every reader still sees the stored state, the failure's cause is known, and a
// later unrelated save writes the stored state, not the failed change.
class ASettingsChangeThatIsNotSaved : public SettingsStoreTest, public testing::WithParamInterface<const char*> {};

// The setup gives every section a value. Each change below would alter one of them if its save
// succeeded.
TEST_P(ASettingsChangeThatIsNotSaved, ChangesNothing) {
    const bool full = std::string(GetParam()) == "full";
    SettingsStore store(path);
    ASSERT_TRUE(store.upsert(core("a", "10.0.0.1:80")));
    ASSERT_TRUE(store.setWsApi({true, 9300, "old"}));
    ASSERT_TRUE(store.addSurface(0, 0, "usb", "P1"));
    ASSERT_TRUE(store.saveRoute({"usb", "U", "rtp", "R"}));
    ASSERT_TRUE(store.patchClient(objectOf(R"({"ui":{"theme":"dark"}})")).saved);
    const std::string before = everything(store);
    const std::string fileBefore = readFile(path);

    const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
        {"upsert new", [&] { return store.upsert(core("b")); }},
        {"upsert same", [&] { return store.upsert(core("a", "10.9.9.9:80")); }},
        {"edit host", [&] {
             SettingsStore::CorePatch patch;
             patch.host = "10.9.9.9:80";
             return store.patchCore("a", patch);
         }},
        {"remove", [&] { return store.remove("a"); }},
        {"fader select", [&] { return store.setCoreFaderSel("a", true); }},
        {"client", [&] { return store.patchClient(objectOf(R"({"ui":{"theme":"light"}})")).saved; }},
        {"control API", [&] { return store.setWsApi({true, 9300, "new"}); }},
        {"mapper preset", [&] { return store.setMapperPreset("B"); }},
        {"surface flag", [&] { return store.setSurfaceFlag(0, 0, "usb", "P1", "fader100mm", false); }},
        {"surface route", [&] { return store.setSurfaceRouteTo(0, "None", "usb", "P1"); }},
        {"route", [&] { return store.saveRoute({"usb", "U", "rtp", "Other"}); }},
        {"clear route", [&] { return store.clearRoute("usb", "U"); }},
    };
    {
        std::optional<qvtest::ReadOnlyFolder> readOnly;
        if (!full) readOnly.emplace(dir.path());
        for (const auto& [name, change] : changes) {
            // The /dev/full link is placed only when absent, so every change meets the obstacle.
            if (full && !fs::is_symlink(path + ".tmp")) fs::create_symlink("/dev/full", path + ".tmp");
            EXPECT_FALSE(change()) << name;
            EXPECT_EQ(AtomicFile::lastFailureCause(), full ? "the disk is full" : "the data folder is read-only")
                << name;
            EXPECT_EQ(everything(store), before) << name;
            EXPECT_EQ(readFile(path), fileBefore) << name;
        }
    }
    // With the obstacle gone, an unrelated addSurface saves. The reread shows the original host,
    // the old token, an empty preset, one route and the dark theme.
    fs::remove(path + ".tmp");
    ASSERT_TRUE(store.addSurface(1, 1, "usb", "P2"));
    SettingsStore reread(path);
    EXPECT_EQ(reread.core("a")->host, "10.0.0.1:80");
    EXPECT_EQ(reread.wsApi().token, "old");
    EXPECT_EQ(reread.mapperPreset(), "");
    EXPECT_EQ(reread.listRoutes().size(), 1u);
    EXPECT_EQ(reread.getClient()->getObject("ui")->getValue<std::string>("theme"), "dark");
}

INSTANTIATE_TEST_SUITE_P(Folders, ASettingsChangeThatIsNotSaved, testing::Values("full", "readOnly"),
                         [](const auto& info) { return std::string(info.param); });

// The page's settings are refused above their bounds, naming the key and the bound, and
// what is kept reads back equal after a restart; a file the store wrote always loads.
TEST_F(SettingsStoreTest, ClientSettingsStayWithinTheirBounds) {
    // Nesting below a key is counted from that key, and the refusal names it with its path, as
    // settings.x.
    const std::string deep = "settings.x may nest at most 32 levels";
    const std::string big = "settings may hold at most 256 KB in all";
    const struct {
        std::string patch;
        std::string refusal;
    } cases[] = {
        {R"({"x":)" + nested(32) + "}", ""},
        {R"({"x":)" + nested(33) + "}", deep},
        {R"({"x":)" + nested(126) + "}", deep},
        {R"({"x":)" + nested(127) + "}", deep},
        {R"({"x":{"y":)" + nested(125) + "}}", deep},
        {R"({"x":")" + std::string(200 * 1024, 'a') + R"("})", ""},
        {R"({"y":")" + std::string(60 * 1024, 'a') + R"("})", big},
        {R"({"x":")" + std::string(1024 * 1024, 'a') + R"("})", big},
    };
    // Every case opens a new store on the same file, so accepted patches build up. The 200 KB x
    // string is kept, and the 60 KB y then pushes the total to about 260 KB, past 256 KB.
    for (const auto& c : cases) {
        SettingsStore store(path);
        ASSERT_TRUE(store.setWsApi({true, 9300, "tok"}));
        const std::string before = everything(store);
        const auto patched = store.patchClient(objectOf(c.patch));
        EXPECT_EQ(patched.refusal, c.refusal) << c.patch.substr(0, 40);
        EXPECT_EQ(patched.saved, c.refusal.empty());
        if (!c.refusal.empty()) {
            EXPECT_EQ(everything(store), before);
        }
        // A reread must equal memory whether the patch was accepted or refused, and the control
        // API token must survive.
        SettingsStore reread(path);
        EXPECT_EQ(everything(reread), everything(store)) << c.patch.substr(0, 40);
        EXPECT_EQ(reread.wsApi().token, "tok");
    }
    EXPECT_TRUE(dir.namesStartingWith("settings.json.corrupt-").empty());
}
