/*
 * Writes a store's snapshots to its file one at a time under the file lock, and remembers the
 * newest generation written, so a save of an older snapshot that arrives late is skipped instead
 * of overwriting a newer one.
 */
#include "stores/StoreFile.h"

#include "core/AtomicFile.h"

#include <Poco/Logger.h>

StoreFile::StoreFile(std::string path, Poco::Logger& log_, std::string failed)
    : filePath(std::move(path)), log(log_), failedPrefix(std::move(failed)) {}

bool StoreFile::save(const std::string& text, std::uint64_t generation) {
    std::lock_guard<std::mutex> guard(fileMutex);
    // Example: with 5 written, a save numbered 4 or 5 returns true without writing, because the
    // file already holds that snapshot or a newer one.
    if (generation <= writtenGeneration) return true;
    if (!writeLocked(AtomicFile::tempName(filePath), text, "Cannot write ", failedPrefix)) return false;
    // Advanced only after a write succeeds, so a failed save of 6 leaves a later save of 6 free to
    // try again.
    writtenGeneration = generation;
    return true;
}

bool StoreFile::writeLocked(const std::string& tmp, const std::string& text, const std::string& cannotOpen,
                            const std::string& failed) {
    const auto result = AtomicFile::write(filePath, tmp, text);
    if (result.status == AtomicFile::WriteStatus::OpenFailed) {
        log.warning(cannotOpen + tmp);
        return false;
    }
    if (!result.ok()) {
        log.warning(failed + result.error);
        return false;
    }
    return true;
}

void StoreFile::markWrittenLocked(std::uint64_t generation) {
    // Never moves backwards.
    if (generation > writtenGeneration) writtenGeneration = generation;
}
