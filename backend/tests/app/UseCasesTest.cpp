/*
 * Tests loadMapperPreset against real preset, matrix and settings stores in one temporary
 * directory. Each test checks one PresetLoad outcome. For each, it checks which of the live
 * matrix, the matrix file, the recorded preset name and the onChange count moved.
 */
#include "app/UseCases.h"

#include "mapper/BackendMapper.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

const std::vector<MatrixConnection> kConns{{"c", 1, "usb", "S", 0}, {"c", 2, "usb", "S", 1}};
const std::vector<FavoriteChannel> kFavs{{"c", 1}, {"c", 7}};

// A preset store, a matrix store and a settings store in one temporary directory.
class LoadPresetTest : public ::testing::Test {
protected:
    // Members are built in declaration order. So the directory and paths exist, and the log
    // capture is in place, before the stores that use them are constructed.
    TempDir dir;
    std::string presetDir = dir.file("Presets");
    LogCapture logs{"MapperPresetStore"};
    MapperPresetStore presets{presetDir};
    std::string matrixPath = dir.file("matrix.json");
    MatrixStore matrix{matrixPath};
    SettingsStore settings{dir.file("settings.json")};
    BackendMapper mapper{&settings, &matrix, nullptr, nullptr, nullptr, nullptr, nullptr, {}, nullptr, nullptr};
    int changes = 0;

    std::string file(const std::string& name) { return presetDir + "/" + name; }

    // The connect fires onChange once, so changes is reset afterwards to count only the test's own
    // load.
    void SetUp() override {
        matrix.onChange = [this] { ++changes; };
        ASSERT_TRUE(matrix.connect({"live", 1, "usb", "S", 0}));
        ASSERT_TRUE(settings.setMapperPreset("Before"));
        changes = 0;
    }
};

TEST_F(LoadPresetTest, InstallsTheMatrixAndRecordsTheName) {
    ASSERT_TRUE(presets.save("Show", kConns, kFavs));
    EXPECT_EQ(loadMapperPreset(presets, matrix, &settings, &mapper, "Show"), PresetLoad::Loaded);
    EXPECT_EQ(matrix.list(), kConns);
    // The matrix file ends up byte for byte the preset's raw text.
    EXPECT_EQ(readFile(matrixPath), *presets.readRaw("Show"));
    EXPECT_EQ(settings.mapperPreset(), "Show");
    EXPECT_EQ(changes, 1);
}

// With null settings and mapper, only the matrix changes; the recorded name stays "Before".
TEST_F(LoadPresetTest, WorksWithoutSettingsOrMapping) {
    ASSERT_TRUE(presets.save("Show", kConns, kFavs));
    EXPECT_EQ(loadMapperPreset(presets, matrix, nullptr, nullptr, "Show"), PresetLoad::Loaded);
    EXPECT_EQ(matrix.list(), kConns);
    EXPECT_EQ(settings.mapperPreset(), "Before");
}

TEST_F(LoadPresetTest, AnUnusablePresetChangesNothing) {
    // "Broken" has no connections member. "../matrix" resolves to the real matrix.json beside
    // Presets, yet it is still NotFound.
    writeFile(file("Broken.json"), "{\"favoriteChannels\":[]}");
    const std::string before = readFile(matrixPath);
    for (const char* name : {"Broken", "Missing", "../matrix"}) {
        EXPECT_EQ(loadMapperPreset(presets, matrix, &settings, &mapper, name), PresetLoad::NotFound) << name;
    }
    EXPECT_TRUE(logs.contains("readRaw: preset not found: " + file("Missing.json")));
    EXPECT_EQ(readFile(matrixPath), before);
    EXPECT_EQ(settings.mapperPreset(), "Before");
    EXPECT_EQ(changes, 0);
}

TEST_F(LoadPresetTest, ANameThatCannotBeSavedIsReported) {
    ASSERT_TRUE(presets.save("Show", kConns, kFavs));
    // Any write through settings.json.tmp lands on /dev/full and fails. The matrix is already
    // installed by then, so changes is 1.
    fs::create_symlink("/dev/full", dir.file("settings.json.tmp"));
    EXPECT_EQ(loadMapperPreset(presets, matrix, &settings, &mapper, "Show"), PresetLoad::NameNotSaved);
    EXPECT_EQ(matrix.list(), kConns);  // the matrix is live all the same
    EXPECT_EQ(changes, 1);
}

TEST_F(LoadPresetTest, AMatrixThatCannotBeWrittenChangesNothing) {
    ASSERT_TRUE(presets.save("Show", kConns, kFavs));
    const std::string before = readFile(matrixPath);
    fs::remove(matrixPath);
    fs::create_directory(matrixPath);  // no file can be renamed over a directory
    // The matrix write fails before anything is installed. The in-memory matrix, the name and
    // onChange all stay as SetUp left them.
    EXPECT_EQ(loadMapperPreset(presets, matrix, &settings, &mapper, "Show"), PresetLoad::MatrixNotSaved);
    EXPECT_EQ(matrix.list(), (std::vector<MatrixConnection>{{"live", 1, "usb", "S", 0}}));
    EXPECT_EQ(settings.mapperPreset(), "Before");
    EXPECT_EQ(changes, 0);
}

}  // namespace
