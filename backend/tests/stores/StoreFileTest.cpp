/*
 * Tests StoreFile's generation numbers. save(text, gen) writes only when gen is newer than the
 * generation it last recorded, and returns true without writing when the file already holds an
 * equal or newer one. A failed save records nothing, so an older save can still land after it. A
 * writer outside save can claim a generation with lock() and markWrittenLocked.
 */
#include "stores/StoreFile.h"
#include "support/TempDir.h"

#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(StoreFile, AnOlderSnapshotNeverLandsAfterANewerOne) {
    TempDir dir;
    StoreFile file(dir.file("matrix.json"), Poco::Logger::get("StoreFileTest"));
    ASSERT_TRUE(file.save("gen 2", 2));
    // The older snapshot is already contained in what the file holds.
    EXPECT_TRUE(file.save("gen 1", 1));
    EXPECT_EQ(readFile(file.path()), "gen 2");
    EXPECT_TRUE(file.save("gen 3", 3));
    EXPECT_EQ(readFile(file.path()), "gen 3");
}

TEST(StoreFile, AFailedNewerSaveDoesNotBlockAnOlderOne) {
    TempDir dir;
    StoreFile file(dir.file("matrix.json"), Poco::Logger::get("StoreFileTest"));
    ASSERT_TRUE(file.save("gen 1", 1));
    // Writes to /dev/full always fail, so a temp file that points there makes the next save fail.
    fs::create_symlink("/dev/full", file.path() + ".tmp");
    EXPECT_FALSE(file.save("gen 3", 3));
    EXPECT_TRUE(file.save("gen 2", 2));
    EXPECT_EQ(readFile(file.path()), "gen 2");
}

TEST(StoreFile, AnotherWriterCanClaimAGeneration) {
    TempDir dir;
    StoreFile file(dir.file("matrix.json"), Poco::Logger::get("StoreFileTest"));
    {
        auto lock = file.lock();
        writeFile(file.path(), "installed");
        // Records generation 5 for the hand-written file while holding the lock, so the later save
        // of 4 reports success but changes nothing.
        file.markWrittenLocked(5);
    }
    EXPECT_TRUE(file.save("stale", 4));
    EXPECT_EQ(readFile(file.path()), "installed");
}
