/*
 * Checks the store that keeps each mapper preset as a name.json file in one directory inside a
 * temporary directory. It covers the name rule applied by every operation, saving and reading
 * back, listing, removal, and how failures are reported. Saves write through a temporary file. An
 * optional callback records the save elsewhere; when it refuses, the store puts the earlier file
 * back and reports through an out flag and the error log if that also fails. Logs are captured so
 * tests can assert what was reported.
 */
#include "stores/MapperPresetStore.h"
#include "stores/SettingsStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

const std::vector<MatrixConnection> kConns{{"c", 1, "usb", "S", 0}, {"c", 2, "usb", "S", 1}};
const std::vector<FavoriteChannel> kFavs{{"c", 1}, {"c", 7}};

}  // namespace

class PresetStoreTest : public ::testing::Test {
protected:
    TempDir dir;
    // Members initialise in declaration order, so dir exists before presetDir is taken from it,
    // and the store is built last on that path.
    std::string presetDir = dir.file("Presets");
    LogCapture logs{"MapperPresetStore"};
    MapperPresetStore presets{presetDir};

    std::string file(const std::string& name) { return presetDir + "/" + name; }
};

struct NameCase {
    const char* label;
    std::string name;
    bool valid;
};

class PresetNames : public PresetStoreTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PresetNames, EveryOperationAppliesTheRule) {
    const auto& c = GetParam();
    EXPECT_EQ(MapperPresetStore::isValidName(c.name), c.valid);
    // A refused name must not reach the file system, not even outside the directory.
    writeFile(dir.file("x.json"), "{\"connections\":[]}");
    EXPECT_EQ(presets.save(c.name, kConns, kFavs), c.valid);
    EXPECT_EQ(presets.get(c.name).has_value(), c.valid);
    EXPECT_EQ(presets.readRaw(c.name).has_value(), c.valid);
    // A valid name was just saved, so remove finds it; an invalid one finds nothing.
    EXPECT_EQ(presets.remove(c.name), c.valid);
    EXPECT_TRUE(fs::exists(dir.file("x.json")));
    // Whatever the name, the preset directory ends empty.
    EXPECT_TRUE(fs::is_empty(presetDir));
}

// Names of up to 128 bytes pass, including a leading point. Refused are the empty name, dot-dot,
// any path separator, bytes above 0x7F, NUL, and a name made only of spaces and points.
INSTANTIATE_TEST_SUITE_P(
    Names, PresetNames,
    ::testing::Values(NameCase{"one_letter", "a", true}, NameCase{"mixed", "Show 2.1-final_B", true},
                      NameCase{"leading_point", ".hidden", true}, NameCase{"max_length", std::string(128, 'n'), true},
                      NameCase{"empty", "", false}, NameCase{"dot_dot", "..", false},
                      NameCase{"up_and_in", "../x", false}, NameCase{"slash", "a/b", false},
                      NameCase{"backslash", "a\\b", false}, NameCase{"too_long", std::string(129, 'n'), false},
                      NameCase{"high_byte", "Caf\xC3\xA9", false}, NameCase{"spaces_and_points", " . . ", false},
                      NameCase{"nul", std::string("a\0b", 3), false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PresetStoreTest, SaveGetAndReadRawRoundTrip) {
    ASSERT_TRUE(presets.save("Show", kConns, kFavs));
    const auto content = presets.get("Show");
    ASSERT_TRUE(content);
    EXPECT_EQ(content->connections, kConns);
    EXPECT_EQ(content->favorites, kFavs);  // no favourite added for connected channels
    // readRaw returns exactly the text MatrixStore::toText makes from the same lists.
    EXPECT_EQ(*presets.readRaw("Show"), MatrixStore::toText(kConns, kFavs));

    ASSERT_TRUE(presets.save("Show", {}, {}));  // replaces
    EXPECT_TRUE(presets.get("Show")->connections.empty());
    // After a replacing save only .json files remain, so no temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(presetDir))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
}

TEST_F(PresetStoreTest, SaveWritesEntriesUncheckedAndGetSkipsTheInvalid) {
    // Entries are written as given. get drops those it finds invalid: here the favourite with an
    // empty name and the connection on strip 9.
    ASSERT_TRUE(presets.save("Raw", {{"c", 1, "usb", "S", 9}, {"c", 1, "usb", "S", 0}, {"c", 2, "usb", "S", 0}},
                             {{"", 1}}));
    const auto content = presets.get("Raw");
    ASSERT_TRUE(content);
    EXPECT_EQ(content->connections.size(), 2u);  // both on strip 0 stay
    EXPECT_TRUE(content->favorites.empty());
}

TEST_F(PresetStoreTest, ListRules) {
    // A missing directory lists as empty and is not logged as a failure.
    EXPECT_TRUE(MapperPresetStore(dir.file("missing")).list().empty());
    EXPECT_FALSE(logs.contains("list() failed"));

    // Only regular files ending in lowercase .json with a valid, non-empty name are listed. .json,
    // upper.JSON, bad name!.json, the temporary file and the directory dir.json are all left out.
    for (const char* name : {"beta.json", "Alpha.json", ".json", "upper.JSON", ".dot.json", "bad name!.json",
                             "x.json.123.4.tmp"})
        writeFile(file(name), "{}");
    fs::create_directory(file("dir.json"));
    const auto list = presets.list();
    std::vector<std::string> names;
    for (const auto& m : list) names.push_back(m.name);
    // Sorted by byte value, so .dot comes before Alpha, and Alpha before beta.
    EXPECT_EQ(names, (std::vector<std::string>{".dot", "Alpha", "beta"}));
    for (const auto& m : list) {
        // modified is a 20-character UTC timestamp, with T at index 10 and Z at the end.
        ASSERT_EQ(m.modified.size(), 20u) << m.modified;
        EXPECT_EQ(m.modified[10], 'T');
        EXPECT_EQ(m.modified.back(), 'Z');
    }
}

TEST_F(PresetStoreTest, RemoveAndMissingFiles) {
    // Removing a missing preset returns false without a failure log, while readRaw does log that
    // it was not found.
    EXPECT_FALSE(presets.remove("none"));
    EXPECT_FALSE(logs.contains("remove() failed"));
    EXPECT_FALSE(presets.readRaw("none"));
    EXPECT_TRUE(logs.contains("readRaw: preset not found: " + file("none.json")));
    writeFile(file("empty.json"), "");
    EXPECT_FALSE(presets.readRaw("empty"));
    EXPECT_FALSE(presets.get("empty"));
    EXPECT_TRUE(logs.contains("readRaw: preset file empty: "));
    writeFile(file("arr.json"), "[]");
    EXPECT_FALSE(presets.get("arr"));
    // [] is returned as text by readRaw, but get refuses it.
    EXPECT_EQ(*presets.readRaw("arr"), "[]");
    ASSERT_TRUE(presets.save("gone", {}, {}));
    EXPECT_TRUE(presets.remove("gone"));
    EXPECT_FALSE(fs::exists(file("gone.json")));
}

TEST_F(PresetStoreTest, ASaveThatCannotBeWrittenIsReportedAndLeavesNoTemporaryFile) {
    // A directory named Busy.json stands where the file would go, so the write fails.
    fs::create_directory(file("Busy.json"));
    writeFile(file("Busy.json/keep"), "k");
    EXPECT_FALSE(presets.save("Busy", kConns, kFavs));
    EXPECT_TRUE(logs.contains("Write failed (" + file("Busy.json") + "): "));
    EXPECT_TRUE(fs::exists(file("Busy.json/keep")));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(presetDir)) ++entries;
    // The directory is still the only entry, so no temporary file remains.
    EXPECT_EQ(entries, 1u);
}

// A save whose record elsewhere fails (the preset's name in the settings) leaves the
// preset as it was: the earlier contents, or none.
TEST_F(PresetStoreTest, ASaveThatCannotBeRecordedLeavesThePresetAsItWas) {
    const std::vector<MatrixConnection> other{{"d", 9, "usb", "T", 3}};
    ASSERT_TRUE(presets.save("Show", kConns, kFavs));
    const std::string before = readFile(file("Show.json"));
    int asked = 0;
    // Counts its calls and refuses every record.
    const auto refuse = [&] { return ++asked, false; };
    EXPECT_FALSE(presets.save("Show", other, {}, refuse));
    EXPECT_FALSE(presets.save("New", other, {}, refuse));
    // The callback is called once for each save.
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(readFile(file("Show.json")), before);
    EXPECT_FALSE(fs::exists(file("New.json")));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(presetDir)) ++entries;
    EXPECT_EQ(entries, 1u);

    // When the record succeeds, the new contents stand.
    EXPECT_TRUE(presets.save("Show", other, {}, [] { return true; }));
    ASSERT_TRUE(presets.get("Show"));
    EXPECT_EQ(presets.get("Show")->connections, other);
}

// The disk fills between the save and its record: the earlier contents cannot be written
// back either, and the caller and the log are told that the file holds the failed save.
TEST_F(PresetStoreTest, APutBackThatFailsIsReported) {
    const std::vector<MatrixConnection> other{{"d", 9, "usb", "T", 3}};
    ASSERT_TRUE(presets.save("Show", kConns, kFavs));
    bool notPutBack = true;
    // notPutBack starts true, so the call must set it false when the earlier contents were
    // restored.
    EXPECT_FALSE(presets.save("Show", other, {}, [] { return false; }, &notPutBack));
    EXPECT_FALSE(notPutBack) << "put back as it was";
    EXPECT_EQ(presets.get("Show")->connections, kConns);

    // Runs inside the record callback, after the new file is in place. It makes Show.json.tmp a
    // link to /dev/full, where writes fail for lack of space, so writing the earlier contents back
    // fails.
    const auto diskFills = [&] {
        fs::create_symlink("/dev/full", file("Show.json.tmp"));
        return false;
    };
    EXPECT_FALSE(presets.save("Show", other, {}, diskFills, &notPutBack));
    EXPECT_TRUE(notPutBack);
    EXPECT_TRUE(logs.contains(Poco::Message::PRIO_ERROR, "The preset file could not be put back as it was")) << logs.dump();
    EXPECT_EQ(presets.get("Show")->connections, other) << "what the file holds, as the caller was told";
}
