#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Poco {
class Logger;
}

// The file side of a store whose document lives in memory: writes snapshots
// atomically under the file lock and never lets an older snapshot land after
// a newer one. Snapshots are numbered by the store under its data lock.
class StoreFile {
public:
    // failed: what a failed save's log line starts with.
    StoreFile(std::string path, Poco::Logger& log, std::string failed = "Save failed: ");

    const std::string& path() const { return filePath; }

    // True when the file now holds this snapshot or a newer one; a failure is
    // logged ("Cannot write " or the failed text) and the old file stays.
    bool save(const std::string& text, std::uint64_t generation);

    // For writers that replace the file by other means: hold this while
    // writing, then record the generation the file now matches.
    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(fileMutex); }
    void markWrittenLocked(std::uint64_t generation);

    // Writes text through tmp with the file lock held; logs cannotOpen + tmp
    // or failed + the reason.
    bool writeLocked(const std::string& tmp, const std::string& text, const std::string& cannotOpen,
                     const std::string& failed);

private:
    const std::string filePath;
    Poco::Logger& log;
    const std::string failedPrefix;
    std::mutex fileMutex;
    std::uint64_t writtenGeneration = 0;
};
