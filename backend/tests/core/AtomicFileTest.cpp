/*
 * Exercises AtomicFile. write replaces a target through a temporary path and leaves no temporary
 * behind; create refuses a target that already exists. Each of several obstacles makes a write
 * fail at a different step, and in every case the old file survives and the result carries a
 * status and a message. read tells a missing path from an unreadable one and keeps NUL bytes.
 * moveAside renames into a fresh ".corrupt-" name, and removeLeftovers deletes only the temporary
 * files that writes left in a folder.
 */
#include "core/AtomicFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

TEST(AtomicFile, WritesAndReplacesTheTarget) {
    TempDir dir;
    const auto target = dir.file("a.json");
    ASSERT_TRUE(AtomicFile::write(target, target + ".tmp", "first").ok());
    ASSERT_TRUE(AtomicFile::write(target, target + ".tmp", "second").ok());
    EXPECT_EQ(readFile(target), "second");
    EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(AtomicFile, CreatesWithTheGivenMode) {
    TempDir dir;
    const auto target = dir.file("secret");
    // With umask 0 the file's mode is exactly what write was given; otherwise a umask such as 022
    // could hide a wrong mode.
    const mode_t old = ::umask(0);
    const bool ok = AtomicFile::write(target, target + ".tmp", "x", 0600).ok();
    ::umask(old);
    ASSERT_TRUE(ok);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Masks off the file-type bits so that only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, CreateWritesOnlyWhereNoFileIs) {
    TempDir dir;
    const auto target = dir.file("quorvanta-midi.cfg");
    ASSERT_TRUE(AtomicFile::create(target, target + ".tmp", "first").ok());
    const auto second = AtomicFile::create(target, target + ".tmp", "second");
    // A refused create reports Exists with a message, keeps the first content and removes its own
    // temporary.
    EXPECT_EQ(second.status, AtomicFile::WriteStatus::Exists);
    EXPECT_FALSE(second.error.empty());
    EXPECT_EQ(readFile(target), "first");
    EXPECT_FALSE(fs::exists(target + ".tmp"));
}

// Each obstacle makes a different step fail; the old file must survive all.
struct WriteObstacle {
    const char* name;
    // Runs after the old target is written and before the write, placing the obstacle at the
    // target or temporary path.
    void (*setup)(const std::string& target, const std::string& tmp);
    AtomicFile::WriteStatus expected;
    bool tmpRemains;  // an obstacle we did not create is not ours to remove
    // When true, no old file is written; the directory's "keep" entry is checked afterwards
    // instead.
    bool targetIsDirectory;
};

class AtomicFileFailure : public ::testing::TestWithParam<WriteObstacle> {};

TEST_P(AtomicFileFailure, KeepsTheOldFileAndReportsIt) {
    TempDir dir;
    const auto target = dir.file("settings.json");
    const auto tmp = target + ".tmp";
    const bool targetIsFile = !GetParam().targetIsDirectory;
    if (targetIsFile) writeFile(target, "old");
    GetParam().setup(target, tmp);

    const auto result = AtomicFile::write(target, tmp, std::string(100000, 'x'));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.status, GetParam().expected);
    EXPECT_FALSE(result.error.empty());
    if (targetIsFile) EXPECT_EQ(readFile(target), "old");
    else EXPECT_TRUE(fs::exists(target + "/keep"));
    // symlink_status does not follow links, so a link left at the temporary path counts as present
    // even though it points at a device.
    EXPECT_EQ(fs::exists(fs::symlink_status(tmp)), GetParam().tmpRemains);
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, AtomicFileFailure,
    ::testing::Values(
        WriteObstacle{"tmp_is_a_directory",
                      [](const std::string&, const std::string& tmp) {
                          // A directory at the temporary path makes opening it fail with
                          // OpenFailed. It is kept because the write did not create it.
                          fs::create_directory(tmp);
                          writeFile(tmp + "/keep", "k");
                      },
                      AtomicFile::WriteStatus::OpenFailed, true, false},
        WriteObstacle{"target_is_a_non_empty_directory",
                      [](const std::string& target, const std::string&) {
                          // A non-empty directory at the target lets the temporary be written but
                          // makes the final replacement fail, and the temporary is then removed.
                          fs::create_directory(target);
                          writeFile(target + "/keep", "k");
                      },
                      AtomicFile::WriteStatus::Failed, false, true},
        WriteObstacle{"tmp_on_a_full_device",
                      [](const std::string&, const std::string& tmp) { fs::create_symlink("/dev/full", tmp); },
                      AtomicFile::WriteStatus::Failed, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AtomicFile, ReadTellsMissingFromUnreadable) {
    TempDir dir;
    EXPECT_EQ(AtomicFile::read(dir.file("none")).status, AtomicFile::ReadStatus::Missing);
    // A directory exists but cannot be read as a file, so the status is Failed rather than
    // Missing.
    EXPECT_EQ(AtomicFile::read(dir.path()).status, AtomicFile::ReadStatus::Failed);
    // The length 3 keeps the embedded NUL, which read must return intact.
    writeFile(dir.file("f"), std::string("a\0b", 3));
    const auto read = AtomicFile::read(dir.file("f"));
    EXPECT_EQ(read.status, AtomicFile::ReadStatus::Ok);
    EXPECT_EQ(read.text, std::string("a\0b", 3));
}

TEST(AtomicFile, MoveAsideNeverReusesAName) {
    TempDir dir;
    const auto path = dir.file("matrix.json");
    writeFile(path, "one");
    const auto first = AtomicFile::moveAside(path);
    writeFile(path, "two");
    const auto second = AtomicFile::moveAside(path);
    EXPECT_NE(first, second);
    // rfind with a start of 0 only matches at the front, which makes this a prefix check.
    EXPECT_EQ(first.rfind(path + ".corrupt-", 0), 0u);
    EXPECT_EQ(first.back(), 'Z');
    EXPECT_EQ(readFile(first), "one");
    EXPECT_EQ(readFile(second), "two");
    EXPECT_FALSE(fs::exists(path));
    // With nothing at the path, moveAside throws instead of returning a name.
    EXPECT_THROW(AtomicFile::moveAside(path), std::runtime_error);
}

// What a killed writer leaves goes at the next start; nothing else in the folder does.
TEST(AtomicFile, LeftoverTemporaryFilesAreRemovedAndNothingElse) {
    // Expected removals are a.json.tmp, b.json.4242.3.tmp and the link c.json.tmp. A directory
    // named d.tmp, a name with .tmp in the middle, and a bare ".tmp" with no name before the
    // suffix all stay.
    TempDir dir;
    writeFile(dir.file("a.json"), "{}");
    writeFile(AtomicFile::tempName(dir.file("a.json")), "{\"ha");
    // Per the expected list below, tempName("b.json", "4242.3") is "b.json.4242.3.tmp": the second
    // argument goes between the name and ".tmp".
    writeFile(AtomicFile::tempName(dir.file("b.json"), "4242.3"), "");
    std::filesystem::create_symlink(dir.file("a.json"), dir.file("c.json.tmp"));
    std::filesystem::create_directory(dir.file("d.tmp"));
    writeFile(dir.file("e.tmp.txt"), "mine");
    writeFile(dir.file(".tmp"), "not a write's");
    auto removed = AtomicFile::removeLeftovers(dir.path());
    std::sort(removed.begin(), removed.end());
    // Sorted first, because removeLeftovers returns bare names in no order the test relies on.
    EXPECT_EQ(removed, (std::vector<std::string>{"a.json.tmp", "b.json.4242.3.tmp", "c.json.tmp"}));
    EXPECT_EQ(readFile(dir.file("a.json")), "{}") << "a link's target stays";
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("d.tmp")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("e.tmp.txt")));
    EXPECT_TRUE(std::filesystem::exists(dir.file(".tmp")));
    // A folder that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(AtomicFile::removeLeftovers(dir.file("none")).empty());
}
