/*
 * Writes whole files by filling a temporary file, syncing it and only then renaming it over the
 * target, or moving it in only where no target exists for create. The directory is synced after
 * the move. Each failed step stores its errno in a thread-local that lastFailureCause turns into
 * words for the user; write and create reset it to 0 first, so a success clears an older failure.
 * Leftover ".tmp" files and unusable files from earlier runs are swept away or kept under a
 * timestamped name.
 */
#include "core/AtomicFile.h"

#include "core/Clock.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace {

constexpr std::string_view kTempSuffix = ".tmp";

std::string reason(int err) { return std::strerror(err); }

// This thread's last write's error number; 0 when it succeeded.
thread_local int lastWriteError = 0;

// Everything before the last slash: "data/m.json" gives "data", "/m.json" gives "/", and a bare
// name gives ".".
std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Makes a rename survive a power cut; the rename itself already happened, so a
// failure here changes nothing the caller could act on.
void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes, checks and syncs the temporary file; on failure removes it and
// returns false with the result filled in.
bool writeTemp(const std::string& tmpPath, const std::string& text, mode_t mode, AtomicFile::WriteResult& result) {
    // O_TRUNC empties a temporary file left by an earlier run; `mode` applies only when the file
    // is newly created.
    int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        lastWriteError = errno;
        result.status = AtomicFile::WriteStatus::OpenFailed;
        result.error = "open " + tmpPath + ": " + reason(lastWriteError);
        return false;
    }
    // errno is taken before close or unlink can change it; fd is -1 once the close step has begun,
    // so the descriptor is never closed twice.
    auto fail = [&](const std::string& step) {
        const int err = errno;
        lastWriteError = err;
        if (fd >= 0) ::close(fd);
        ::unlink(tmpPath.c_str());
        result.status = AtomicFile::WriteStatus::Failed;
        result.error = step + " " + tmpPath + ": " + reason(err);
        return false;
    };
    // A temporary file left by an earlier run keeps its mode through O_TRUNC: take
    // away what this write does not grant before any data goes in.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("stat");
    // Example: a leftover file at 0644 with mode 0600 gives 0644 & ~0600 = 0044, not zero, so it
    // is set to 0644 & 0600 = 0600.
    if ((st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd, st.st_mode & 07777 & mode) != 0) return fail("chmod");

    std::size_t done = 0;
    while (done < text.size()) {
        // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted
        // call is simply retried.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        // A write of zero bytes makes no progress; EIO is set so the reported reason is not a
        // stale errno.
        if (n == 0) {
            errno = EIO;
            return fail("write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("fsync");
    // fd is cleared before closing so that, if close itself fails, fail does not close it again.
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return fail("close");
    return true;
}

// The temporary file is complete but could not be moved; it is removed and the target stays as it
// was.
AtomicFile::WriteResult movedFailure(const std::string& step, const std::string& tmpPath, const std::string& target,
                                     int err, AtomicFile::WriteStatus status = AtomicFile::WriteStatus::Failed) {
    lastWriteError = err;
    ::unlink(tmpPath.c_str());
    AtomicFile::WriteResult result;
    result.status = status;
    result.error = step + " " + tmpPath + " to " + target + ": " + reason(err);
    return result;
}

// Moves the complete temporary file into place unless the target exists.
// Where the file system cannot rename that way, a hard link does the same.
int moveIntoPlaceOnly(const std::string& tmpPath, const std::string& target) {
    // RENAME_NOREPLACE fails with EEXIST when the target exists. EINVAL or ENOSYS mean the file
    // system or kernel lacks it; link then also refuses an existing target, and once linked the
    // temporary name is dropped.
    if (::renameat2(AT_FDCWD, tmpPath.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Any other error, EEXIST included, goes back to create, which reports EEXIST as Exists.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(tmpPath.c_str(), target.c_str()) != 0) return errno;
    ::unlink(tmpPath.c_str());
    return 0;
}

}  // namespace

AtomicFile::WriteResult AtomicFile::write(const std::string& target, const std::string& tmpPath,
                                          const std::string& text, mode_t mode) {
    lastWriteError = 0;
    WriteResult result;
    if (!writeTemp(tmpPath, text, mode, result)) return result;
    if (::rename(tmpPath.c_str(), target.c_str()) != 0) return movedFailure("rename", tmpPath, target, errno);
    syncDirectory(directoryOf(target));
    result.status = WriteStatus::Ok;
    return result;
}

AtomicFile::WriteResult AtomicFile::create(const std::string& target, const std::string& tmpPath,
                                           const std::string& text, mode_t mode) {
    lastWriteError = 0;
    WriteResult result;
    if (!writeTemp(tmpPath, text, mode, result)) return result;
    if (const int err = moveIntoPlaceOnly(tmpPath, target); err != 0)
        return movedFailure("move", tmpPath, target, err, err == EEXIST ? WriteStatus::Exists : WriteStatus::Failed);
    syncDirectory(directoryOf(target));
    result.status = WriteStatus::Ok;
    return result;
}

std::string AtomicFile::lastFailureCause() {
    switch (lastWriteError) {
    case 0: return {};
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case EROFS: return "the data folder is read-only";
    case EACCES:
    case EPERM: return "the data folder may not be written";
    default: return reason(lastWriteError);
    }
}

std::string AtomicFile::makePrivate(const std::string& path) {
    struct stat st {};
    // A missing file has no rights to take away, so it is no failure.
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? std::string() : "stat " + path + ": " + reason(errno);
    if ((st.st_mode & 077) == 0) return {};
    // 07700 keeps the owner's bits and the setuid, setgid and sticky bits: 0644 becomes 0600.
    if (::chmod(path.c_str(), st.st_mode & 07700) != 0) return "chmod " + path + ": " + reason(errno);
    return {};
}

AtomicFile::ReadResult AtomicFile::read(const std::string& path) {
    ReadResult result;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        result.status = err == ENOENT ? ReadStatus::Missing : ReadStatus::Failed;
        result.error = "open " + path + ": " + reason(err);
        return result;
    }
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            result.status = ReadStatus::Failed;
            // Text read before the error is dropped, so a failed read never hands back part of a
            // file.
            result.text.clear();
            result.error = "read " + path + ": " + reason(err);
            return result;
        }
        if (n == 0) break;
        result.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    result.status = ReadStatus::Ok;
    return result;
}

std::string AtomicFile::tempName(const std::string& target, const std::string& tag) {
    // "m.json" with tag "a" gives "m.json.a.tmp"; with no tag, "m.json.tmp".
    return target + (tag.empty() ? std::string() : "." + tag) + std::string(kTempSuffix);
}

std::vector<std::string> AtomicFile::removeLeftovers(const std::string& directory) {
    namespace fs = std::filesystem;
    std::vector<std::string> removed;
    std::error_code ec;
    // An error opening or advancing the directory ends the sweep quietly, keeping what was removed
    // so far.
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The name must be longer than ".tmp", so a file named just ".tmp" is left alone.
        if (name.size() <= kTempSuffix.size() || !name.ends_with(kTempSuffix)) continue;
        std::error_code kind;
        const fs::file_status status = it->symlink_status(kind);
        // symlink_status does not follow links: a stray link is unlinked itself, never its target,
        // and directories or other kinds are skipped.
        if (kind || !(fs::is_regular_file(status) || fs::is_symlink(status))) continue;
        if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
    }
    return removed;
}

std::string AtomicFile::corruptName(const std::string& path) {
    const std::string base =
        path + ".corrupt-" +
        Poco::DateTimeFormatter::format(Poco::Timestamp(Clock::system().wallMs() * 1000), "%Y%m%dT%H%M%SZ");
    std::string name = base;
    // Two files set aside in the same second get "-1", "-2" and so on, until lstat finds no such
    // name.
    for (int n = 1; exists(name); ++n) name = base + "-" + std::to_string(n);
    return name;
}

std::string AtomicFile::moveAside(const std::string& path) {
    const std::string kept = corruptName(path);
    if (::rename(path.c_str(), kept.c_str()) != 0)
        throw std::runtime_error("cannot move " + path + " aside: " + reason(errno));
    syncDirectory(directoryOf(path));
    return kept;
}
