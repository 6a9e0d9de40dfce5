/*
 * Exercises MatrixStore, which keeps connections from console channels to surface strips, plus
 * favourite channels, in one JSON file. The fixture gives each test a fresh matrix.json in a temp
 * folder, captures the store's log, and counts onChange calls across every store it opens. Tests
 * check three things against the file, the counter and reopened stores. First, which connections
 * are accepted, and that each strip holds one connection while connected channels become
 * favourites. Second, which mutators save and notify. Third, how unusable files are set aside, and
 * that failed saves, raw installs and concurrent changes leave memory and disk in agreement.
 */
#include "core/AtomicFile.h"
#include "stores/MatrixStore.h"
#include "support/LogCapture.h"
#include "support/ReadOnlyFolder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The surface kind is always "usb". The aggregate order is core, fader, kind, surface name, mc.
MatrixConnection conn(const std::string& core, int fader, const std::string& name, int mc) {
    return MatrixConnection{core, fader, "usb", name, mc};
}

}  // namespace

class MatrixStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("matrix.json");
    LogCapture logs{"MatrixStore"};
    std::atomic<int> changes{0};  // bumped by every thread that changes the store

    // Each call builds a separate store on the same file, so a second open() shows what a restart
    // would load from disk.
    std::unique_ptr<MatrixStore> open() {
        auto store = std::make_unique<MatrixStore>(path);
        store->onChange = [this] { ++changes; };
        return store;
    }
};

// name becomes the gtest case suffix. valid is what connect must return for the connection.
struct ValidityCase {
    const char* name;
    MatrixConnection connection;
    bool valid;
};

class MatrixValidity : public MatrixStoreTest, public ::testing::WithParamInterface<ValidityCase> {};

// One connection is judged three ways: by connect, which saves and notifies only when the
// connection is valid; by replaceAll, which drops it if invalid; and by the loader reading a file
// that holds it.
TEST_P(MatrixValidity, AppliesToConnectReplaceAndTheReader) {
    const auto& c = GetParam();
    auto store = open();
    EXPECT_EQ(store->connect(c.connection), c.valid);
    EXPECT_EQ(changes, c.valid ? 1 : 0);
    EXPECT_EQ(fs::exists(path), c.valid);

    store->replaceAll({c.connection});
    EXPECT_EQ(store->list().size(), c.valid ? 1u : 0u);

    // toText serialises without validating, so an invalid entry does reach disk and the loader
    // must reject it on its own.
    writeFile(path, MatrixStore::toText({c.connection}, {}));
    EXPECT_EQ(open()->list().size(), c.valid ? 1u : 0u);
}

// These cases show that mc must lie in 0..7 (8 and -1 are refused) and the fader must not be
// negative. The core, surface name and kind must all be non-empty. "no_kind" builds the aggregate
// directly because conn always supplies "usb".
INSTANTIATE_TEST_SUITE_P(
    Connections, MatrixValidity,
    ::testing::Values(ValidityCase{"ok", conn("c", 0, "S", 0), true},
                      ValidityCase{"last_strip", conn("c", 3, "S", 7), true},
                      ValidityCase{"strip_8", conn("c", 3, "S", 8), false},
                      ValidityCase{"strip_minus_1", conn("c", 3, "S", -1), false},
                      ValidityCase{"negative_fader", conn("c", -1, "S", 0), false},
                      ValidityCase{"no_core", conn("", 1, "S", 0), false},
                      ValidityCase{"no_surface_name", conn("c", 1, "", 0), false},
                      ValidityCase{"no_kind", MatrixConnection{"c", 1, "", "S", 0}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A strip is its surface kind, name and mc, so the third connect, also on S strip 0, evicts the
// first. The evicted channel c/1 stays a favourite. Connecting an identical connection still
// counts as a change, which gives four notifications from four connects.
TEST_F(MatrixStoreTest, OneConnectionPerStripAndEveryChannelAFavourite) {
    auto store = open();
    ASSERT_TRUE(store->connect(conn("c", 1, "S", 0)));
    ASSERT_TRUE(store->connect(conn("c", 2, "S", 1)));
    ASSERT_TRUE(store->connect(conn("c", 3, "S", 0)));  // replaces the first
    auto list = store->list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], conn("c", 2, "S", 1));
    EXPECT_EQ(list[1], conn("c", 3, "S", 0));
    EXPECT_EQ(store->listFavorites(),
              (std::vector<FavoriteChannel>{{"c", 1}, {"c", 2}, {"c", 3}}));  // the replaced channel stays

    ASSERT_TRUE(store->connect(conn("c", 2, "S", 1)));  // same again: moves to the end, saves, notifies
    EXPECT_EQ(store->list().back(), conn("c", 2, "S", 1));
    EXPECT_EQ(changes, 4);

    // Removing a favourite in use lasts until the next connect.
    ASSERT_TRUE(store->setFavorite("c", 3, false));
    EXPECT_EQ(store->listFavorites().size(), 2u);
    // The next connect makes every connected channel a favourite again. That re-adds c/3 beside
    // c/2 and the new d/9, giving c/1, c/2, c/3, d/9.
    ASSERT_TRUE(store->connect(conn("d", 9, "T", 0)));
    EXPECT_EQ(store->listFavorites().size(), 4u);
}

// The file is removed so that any save would show itself by recreating it. Unmatched disconnects
// return false. disconnectSurface with no matches, and setFavorite that changes nothing or has an
// empty core, return true yet neither save nor notify.
TEST_F(MatrixStoreTest, MutatorsThatChangeNothingNeitherSaveNorNotify) {
    auto store = open();
    ASSERT_TRUE(store->connect(conn("c", 1, "S", 0)));
    fs::remove(path);
    changes = 0;

    EXPECT_FALSE(store->disconnect("c", 1, "usb", "S", 1));
    EXPECT_FALSE(store->disconnect("c", 1, "rtp", "S", 0));
    EXPECT_TRUE(store->disconnectSurface("usb", "Nobody"));
    EXPECT_TRUE(store->setFavorite("c", 1, true));
    EXPECT_TRUE(store->setFavorite("c", 5, false));
    EXPECT_TRUE(store->setFavorite("", 5, true));
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(fs::exists(path));

    // The real disconnect is the one counted change. clearAll then finds the list already empty
    // and adds none, so the count stays at 1.
    EXPECT_TRUE(store->disconnect("c", 1, "usb", "S", 0));
    EXPECT_TRUE(store->clearAll());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(store->listFavorites().size(), 1u);  // disconnecting keeps favourites
}

// The three S strips go in one disconnectSurface change, and the T connection goes in the clearAll
// change. That makes two notifications, while all four connected channels remain favourites.
TEST_F(MatrixStoreTest, ClearAllAndDisconnectSurface) {
    auto store = open();
    for (int mc = 0; mc < 3; ++mc) ASSERT_TRUE(store->connect(conn("c", mc, "S", mc)));
    ASSERT_TRUE(store->connect(conn("c", 9, "T", 0)));
    changes = 0;
    ASSERT_TRUE(store->disconnectSurface("usb", "S"));
    EXPECT_EQ(store->list().size(), 1u);
    ASSERT_TRUE(store->clearAll());
    EXPECT_TRUE(store->list().empty());
    EXPECT_EQ(store->listFavorites().size(), 4u);
    EXPECT_EQ(changes, 2);
}

// replaceAll applies the one-per-strip rule in order, so the later c/3 wins S strip 0. Only
// channels of the kept connections are added as favourites, so c/1 is not. Without a favourite
// list the existing "old" favourite stays.
TEST_F(MatrixStoreTest, ReplaceAllKeepsTheLastConnectionPerStrip) {
    auto store = open();
    ASSERT_TRUE(store->setFavorite("old", 1, true));
    ASSERT_TRUE(store->replaceAll({conn("c", 1, "S", 0), conn("c", 2, "S", 1), conn("c", 3, "S", 0)}));
    EXPECT_EQ(store->list(), (std::vector<MatrixConnection>{conn("c", 2, "S", 1), conn("c", 3, "S", 0)}));
    EXPECT_EQ(store->listFavorites(), (std::vector<FavoriteChannel>{{"old", 1}, {"c", 2}, {"c", 3}}));

    // An explicit favourite list is filtered of empty cores and negative faders, but duplicates
    // and order are kept.
    const std::vector<FavoriteChannel> favs{{"x", 1}, {"x", 1}, {"", 2}, {"y", -1}};
    ASSERT_TRUE(store->replaceAll({}, &favs));
    EXPECT_EQ(store->listFavorites(), (std::vector<FavoriteChannel>{{"x", 1}, {"x", 1}}));

    changes = 0;
    ASSERT_TRUE(store->replaceAll({}, &favs));  // identical: still saves and notifies
    EXPECT_EQ(changes, 1);
}

// Each object's keys are written in alphabetical order with two-space indentation, "version" comes
// last, and there is no trailing newline. Reopening gives equal lists.
TEST_F(MatrixStoreTest, WritesSortedKeysAndLoadsWhatItWrote) {
    auto store = open();
    ASSERT_TRUE(store->connect(conn("c", 1, "S", 2)));
    const std::string text = readFile(path);
    EXPECT_EQ(text,
              "{\n  \"connections\": [\n    {\n      \"coreId\": \"c\",\n      \"faderId\": 1,\n      \"mc\": 2,\n"
              "      \"surfaceKind\": \"usb\",\n      \"surfaceName\": \"S\"\n    }\n  ],\n"
              "  \"favoriteChannels\": [\n    {\n      \"coreId\": \"c\",\n      \"faderId\": 1\n    }\n  ],\n"
              "  \"version\": 1\n}");
    auto reread = open();
    EXPECT_EQ(reread->list(), store->list());
    EXPECT_EQ(reread->listFavorites(), store->listFavorites());
}

// A numeric string fader such as "4" is accepted. A non-numeric fader and a bare number element
// are skipped. Favourites are rebuilt from the connections that loaded.
TEST_F(MatrixStoreTest, LoadingAddsConnectedChannelsAndSkipsBadEntries) {
    writeFile(path, R"({"connections":[
        {"coreId":"c","faderId":"4","surfaceKind":"usb","surfaceName":"S","mc":1},
        {"coreId":"c","faderId":"x","surfaceKind":"usb","surfaceName":"S","mc":2},
        {"coreId":"c","faderId":5,"surfaceKind":"usb","surfaceName":"S","mc":1},
        7]})");
    auto store = open();
    EXPECT_EQ(store->list().size(), 2u);  // a loaded file may hold two on one strip
    EXPECT_EQ(store->listFavorites(), (std::vector<FavoriteChannel>{{"c", 4}, {"c", 5}}));
    // Skipping bad entries does not count as an unusable file, so nothing is set aside.
    EXPECT_TRUE(dir.namesStartingWith("matrix.json.corrupt-").empty());
}

// movedAside says whether a matrix.json.corrupt-* copy is expected. warning is expected log text,
// and an empty warning skips that check.
struct MatrixRecovery {
    const char* name;
    std::string content;
    bool movedAside;
    const char* warning;
};

class MatrixRecoveryTest : public MatrixStoreTest, public ::testing::WithParamInterface<MatrixRecovery> {};

// A set-aside copy must hold the original bytes, and its name must be logged; the store then
// starts empty. The following connect writes a new matrix.json without touching the copy.
TEST_P(MatrixRecoveryTest, KeepsTheUnusableFile) {
    const auto& c = GetParam();
    writeFile(path, c.content);
    auto store = open();
    const auto kept = dir.namesStartingWith("matrix.json.corrupt-");
    if (c.movedAside) {
        EXPECT_TRUE(store->list().empty());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(readFile(dir.file(kept[0])), c.content);
        EXPECT_TRUE(logs.contains(kept[0]));
    } else {
        EXPECT_TRUE(kept.empty());
    }
    if (*c.warning) {
        EXPECT_TRUE(logs.contains(c.warning));
    }
    ASSERT_TRUE(store->connect(conn("c", 1, "S", 0)));
    for (const auto& name : kept) EXPECT_EQ(readFile(dir.file(name)), c.content);
}

// Empty content counts as no file. A non-object top level, a parse failure, missing or non-array
// connections, and non-array favoriteChannels each move the file aside.
INSTANTIATE_TEST_SUITE_P(
    Files, MatrixRecoveryTest,
    ::testing::Values(
        MatrixRecovery{"empty", "", false, ""},
        MatrixRecovery{"array", "[]", true, "matrix.json is not a JSON object -- keeping previous state"},
        MatrixRecovery{"broken", "{\"connections\":[", true, "Parse error ("},
        MatrixRecovery{"no_connections", "{\"favoriteChannels\":[]}", true,
                       "matrix.json has no \"connections\" array -- keeping previous state"},
        MatrixRecovery{"connections_object", "{\"connections\":{}}", true, "matrix.json has no \"connections\""},
        MatrixRecovery{"favourites_wrong_type", "{\"connections\":[],\"favoriteChannels\":{\"a\":1}}", true,
                       "\"favoriteChannels\" is not an array"}),
    [](const auto& info) { return std::string(info.param.name); });

// Five starts on the same file leave exactly one copy. Each start still loads the connection and
// derives favourite c/4 from it.
TEST_F(MatrixStoreTest, AWrongTypedFavouriteListIsSetAsideOnceNotAtEveryStart) {
    const std::string text =
        R"({"connections":[{"coreId":"c","faderId":4,"surfaceKind":"usb","surfaceName":"S","mc":1}],)"
        R"("favoriteChannels":"all"})";
    writeFile(path, text);
    for (int start = 0; start < 5; ++start) {
        auto store = open();
        EXPECT_EQ(store->list().size(), 1u);
        EXPECT_EQ(store->listFavorites(), (std::vector<FavoriteChannel>{{"c", 4}}));
    }
    const auto kept = dir.namesStartingWith("matrix.json.corrupt-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(readFile(dir.file(kept[0])), text);
}

// A change whose save fails is no change: memory stays as the file is, nobody is told,
// and neither a later unrelated save nor a restart brings it in.
TEST_F(MatrixStoreTest, ASaveThatFailsChangesNothingAndIsReported) {
    auto store = open();
    ASSERT_TRUE(store->connect(conn("c", 1, "S", 0)));
    ASSERT_TRUE(store->setFavorite("f", 5, true));
    const auto connections = store->list();
    const auto favorites = store->listFavorites();
    const std::string before = readFile(path);
    changes = 0;
    // Each entry would alter the connections or favourites if its save succeeded.
    const std::vector<std::pair<const char*, std::function<bool()>>> failing = {
        {"connect", [&] { return store->connect(conn("c", 2, "S", 1)); }},
        {"favourite added", [&] { return store->setFavorite("z", 1, true); }},
        {"favourite removed", [&] { return store->setFavorite("f", 5, false); }},
        {"core forgotten", [&] { return store->forgetCore("c"); }},
        {"disconnect", [&] { return store->disconnect("c", 1, "usb", "S", 0); }},
        {"cleared", [&] { return store->clearAll(); }},
        {"replaced", [&] { return store->replaceAll({conn("d", 7, "T", 2)}); }},
    };
    // The disk full, then the data folder read-only.
    for (const bool readOnly : {false, true}) {
        // The read-only mount lasts for one pass of the loop. Being optional, it is simply left
        // empty in the disk-full pass.
        std::optional<qvtest::ReadOnlyFolder> mount;
        if (readOnly) mount.emplace(dir.path());
        for (const auto& [what, change] : failing) {
            // A temp path that links to /dev/full makes the write fail for lack of space. It is
            // placed anew for each change, and the check below confirms the failed save removed
            // it.
            if (!readOnly) fs::create_symlink("/dev/full", path + ".tmp");
            EXPECT_FALSE(change()) << what;
            EXPECT_EQ(AtomicFile::lastFailureCause(), readOnly ? "the data folder is read-only" : "the disk is full")
                << what;
            EXPECT_EQ(changes, 0) << what;
            EXPECT_EQ(store->list(), connections) << what;
            EXPECT_EQ(store->listFavorites(), favorites) << what;
            EXPECT_EQ(readFile(path), before) << what;
            EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp"))) << what;
        }
    }
    EXPECT_TRUE(logs.contains("Save failed: "));

    // An unrelated save after the obstacles writes only the stored state plus g/6. Reopening
    // proves that no failed change reached the file.
    ASSERT_TRUE(store->setFavorite("g", 6, true));
    auto again = open();
    EXPECT_EQ(again->list(), connections);
    auto expected = favorites;
    expected.push_back({"g", 6});
    EXPECT_EQ(again->listFavorites(), expected);
}

// The exact given bytes are written, including the unknown "extra" key. The text is then loaded
// into memory and notifies once, with no matrix.json.install.* temp left behind.
TEST_F(MatrixStoreTest, InstallWritesTheTextAsItIsAndLoadsIt) {
    auto store = open();
    ASSERT_TRUE(store->connect(conn("c", 1, "S", 0)));
    changes = 0;
    const std::string text =
        "{\"extra\": true, \"connections\": [], \"favoriteChannels\": [{\"coreId\": \"k\", \"faderId\": 2}]}";
    ASSERT_TRUE(store->installRawJson(text));
    EXPECT_EQ(readFile(path), text);
    EXPECT_TRUE(store->list().empty());
    EXPECT_EQ(store->listFavorites(), (std::vector<FavoriteChannel>{{"k", 2}}));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(dir.namesStartingWith("matrix.json.install.").empty());
}

// Payloads that are empty, unparseable, hold a non-array connections, or are truncated are all
// refused. A fresh capture per case ties each warning to its own call.
TEST_F(MatrixStoreTest, InstallRefusesBadTextWithoutTouchingAnything) {
    auto store = open();
    ASSERT_TRUE(store->connect(conn("c", 1, "S", 0)));
    const std::string before = readFile(path);
    changes = 0;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "installRawJson: empty payload -- matrix.json untouched"},
        {"[]", "installRawJson: unparseable payload ("},
        {"{\"connections\":{}}", "installRawJson: unparseable payload ("},
        {"{\"conn", "installRawJson: unparseable payload ("}};
    for (const auto& [text, warning] : cases) {
        LogCapture caseLogs{"MatrixStore"};
        EXPECT_FALSE(store->installRawJson(text)) << text;
        EXPECT_TRUE(caseLogs.contains(warning)) << text;
    }
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(store->list().size(), 1u);
}

// Putting a non-empty directory where matrix.json stands makes the install's final step fail.
// Memory, the directory's content and the counter stay as they were, and the install temp is
// cleaned up.
TEST_F(MatrixStoreTest, AnInstallThatCannotBeWrittenChangesNothing) {
    auto store = open();
    ASSERT_TRUE(store->connect(conn("c", 1, "S", 0)));
    fs::remove(path);
    fs::create_directory(path);
    writeFile(path + "/keep", "k");
    changes = 0;
    EXPECT_FALSE(store->installRawJson("{\"connections\":[]}"));
    EXPECT_TRUE(logs.contains("installRawJson failed: "));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(store->list().size(), 1u);
    EXPECT_TRUE(fs::exists(path + "/keep"));
    EXPECT_TRUE(dir.namesStartingWith("matrix.json.install.").empty());
}

// Connects race with installs; whatever order they land in, the file must
// describe the matrix held in memory.
TEST_F(MatrixStoreTest, ConcurrentChangesAndInstallsEndWithFileEqualToMemory) {
    // Four threads make 60 connects each with mc i%8, so strips are replaced again and again, and
    // every tenth step they drop the next thread's surface. A fifth thread installs 30 whole
    // files. The reread matches memory only if no change's memory update and write interleave with
    // another's.
    auto store = open();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                store->connect(conn("c" + std::to_string(t), i, "S" + std::to_string(t), i % 8));
                if (i % 10 == 0) store->disconnectSurface("usb", "S" + std::to_string((t + 1) % 4));
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            std::string text = MatrixStore::toText({conn("inst", i, "I", i % 8)}, {{"inst", i}});
            store->installRawJson(text);
        }
    });
    for (auto& t : threads) t.join();
    auto reread = open();
    EXPECT_EQ(reread->list(), store->list());
    EXPECT_EQ(reread->listFavorites(), store->listFavorites());
}
