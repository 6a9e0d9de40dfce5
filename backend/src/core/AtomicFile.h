#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Whole-file reads and writes for files that must never be left half written:
// a write goes to a temporary file beside the target, is flushed, checked and
// synced, and only then renamed over the target. Files are the service user's alone
// unless a caller says otherwise: they may hold tokens.
class AtomicFile {
public:
    // Exists: create() found the target already there and left it alone.
    enum class WriteStatus { Ok, OpenFailed, Failed, Exists };
    struct WriteResult {
        WriteStatus status = WriteStatus::Failed;
        std::string error;  // the failed step and the system's reason
        bool ok() const { return status == WriteStatus::Ok; }
    };

    enum class ReadStatus { Ok, Missing, Failed };
    struct ReadResult {
        ReadStatus status = ReadStatus::Failed;
        std::string text;
        std::string error;
    };

    // On any failure the target is untouched and a temporary file this call
    // created is removed.
    static WriteResult write(const std::string& target, const std::string& tmpPath, const std::string& text,
                             mode_t mode = 0600);

    // As write, but the complete file is moved into place only where no target
    // exists; an existing one is never replaced (Exists). Whoever reads the
    // target sees either nothing or the whole text.
    static WriteResult create(const std::string& target, const std::string& tmpPath, const std::string& text,
                              mode_t mode = 0600);

    // The temporary name of a write to target; `tag` keeps concurrent writers apart.
    // Every such name ends in ".tmp".
    static std::string tempName(const std::string& target, const std::string& tag = {});

    // Removes the temporary files (of tempName's form) that a killed writer left directly
    // in directory and returns their names. Only while nothing writes there: at start-up.
    static std::vector<std::string> removeLeftovers(const std::string& directory);

    // Takes from an existing file the rights of group and others (a file written before
    // files were the user's alone); empty, or the failed step and the system's reason.
    static std::string makePrivate(const std::string& path);

    // Why this thread's last write or create failed, as the one who asked is told it
    // ("the disk is full", "the data folder is read-only", or the system's reason);
    // empty when it succeeded. A failed save is answered with it.
    static std::string lastFailureCause();

    // Missing only when the path does not exist; a directory or an I/O error is Failed.
    static ReadResult read(const std::string& path);

    // A free name of the form path + ".corrupt-" + UTC time, for keeping a file
    // that could not be used.
    static std::string corruptName(const std::string& path);

    // Renames path to corruptName(path) and returns the new name; throws
    // std::runtime_error when it cannot.
    static std::string moveAside(const std::string& path);
};
