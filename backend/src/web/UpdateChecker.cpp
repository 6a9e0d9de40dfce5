/*
 * Checks a remote manifest for a newer version and installs one by downloading its image and
 * handing it to an opener program. Every fetch runs curl as a child process through spawnChild and
 * runCurl, which stream its stdout to a sink under a byte limit and a deadline. check() fetches
 * and parses the three-line manifest and compares version keys. runUpdate() downloads into a fresh
 * private directory, hashes while writing, compares digests, then starts the opener. stateMutex
 * guards the last directory, the image path and the pids of openers still running; runMutex, taken
 * through tryBeginRun, lets callers keep runs from overlapping.
 */
#include "web/UpdateChecker.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/SHA2Engine.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

// The environment that posix_spawnp passes on to each child.
extern char** environ;

namespace {

constexpr const char* kImageName = "quorvanta_midi_update.dmg";
// mkdtemp replaces the trailing XXXXXX with a unique suffix and creates the directory with mode
// 0700.
constexpr const char* kDirPattern = "quorvanta_midi_update.XXXXXX";
// curl keeps its own time limit; this much later we stop it ourselves.
constexpr int kBackstopMs = 5000;
// curl's exit code for a body over --max-filesize; reused when runCurl stops curl itself, so both
// cases read the same.
constexpr int kCurlFileTooLarge = 63;
// curl's exit code for its own time limit; runCurl also reports this code when its backstop
// deadline passes.
constexpr int kCurlTimedOut = 28;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Leading blanks and a sign allowed, trailing characters ignored; false without a
// digit or when the number does not fit.
bool readInteger(std::string_view text, int64_t& out) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t first = i;
    int64_t value = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        const int digit = text[i] - '0';
        if (value > (INT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (i == first) return false;
    out = negative ? -value : value;
    return true;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string errnoText(int error) { return std::strerror(error); }

// Milliseconds left until deadline, clamped to 0..INT_MAX so poll never gets a negative (infinite)
// timeout once the deadline has passed.
int remainingMs(const Clock& clock, Clock::Micros deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The exit status, or -1 when the process ended by a signal.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Retrying waitpid on EINTR makes sure the killed child is reaped and leaves no zombie.
void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits up to timeoutMs for the child to end; its status, or false while it runs on.
bool waitFor(const Clock& clock, pid_t pid, int timeoutMs, int& status) {
    // A pidfd becomes readable when the process ends, so poll can wait for the exit with a
    // timeout.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        const Clock::Micros deadline = clock.now() + std::chrono::milliseconds(timeoutMs);
        while ((ready = ::poll(&p, 1, remainingMs(clock, deadline))) < 0 && errno == EINTR) {
        }
        ::close(fd);
        // Poll timed out and the child is still running, so it is not reaped here.
        if (ready == 0) return false;
    }
    pid_t done;
    // With a pidfd the child has ended, so a blocking waitpid returns at once. Without one,
    // WNOHANG only checks whether the child has already ended.
    while ((done = ::waitpid(pid, &status, fd >= 0 ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    return done == pid;
}

// A child started from an argument vector, with nothing inherited but the standard
// streams: stdin and stderr on /dev/null, stdout on a pipe to us (or /dev/null).
struct Child {
    pid_t pid = -1;
    int out = -1;   // read end of its stdout, when captured
    int error = 0;  // errno of a failed start
};

Child spawnChild(const std::vector<std::string>& args, bool captureStdout) {
    Child child;
    int fds[2] = {-1, -1};
    // O_CLOEXEC keeps both pipe ends out of the child; dup2 onto fd 1 gives the child a copy
    // without that flag.
    if (captureStdout && ::pipe2(fds, O_CLOEXEC) != 0) {
        child.error = errno;
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (captureStdout)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Closes every descriptor from 3 up in the child, so only the three standard streams are
    // inherited.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The service blocks its termination signals; a child starts with none blocked
    // and every signal at its default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp searches PATH for argv[0] and returns an error number rather than setting
    // errno.
    const int rc = ::posix_spawnp(&child.pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that reading reaches end of file once the child exits.
    if (captureStdout) {
        ::close(fds[1]);
        if (rc == 0)
            child.out = fds[0];
        else
            ::close(fds[0]);
    }
    if (rc != 0) {
        child.error = rc;
        child.pid = -1;
    }
    return child;
}

struct CurlOutcome {
    int startError = 0;  // errno when curl could not be started
    int exit = 0;        // curl's exit code (-1: ended by a signal)
    bool overLimit = false;
    bool sinkFailed = false;
};

// Runs curl and hands its output to sink piece by piece. More than limit bytes, or
// no end by the deadline, and curl is killed.
CurlOutcome runCurl(const Clock& clock, const std::vector<std::string>& args, int64_t limit, int timeoutMs,
                    const std::function<bool(const char*, std::size_t)>& sink) {
    CurlOutcome outcome;
    const Child child = spawnChild(args, true);
    if (child.pid < 0) {
        outcome.startError = child.error;
        return outcome;
    }
    // curl gets timeoutMs through --max-time; this deadline adds kBackstopMs and only stops curl
    // when its own limit fails to.
    const Clock::Micros deadline = clock.now() + std::chrono::milliseconds(timeoutMs + kBackstopMs);
    int64_t total = 0;
    char buffer[65536];
    for (;;) {
        pollfd p{child.out, POLLIN, 0};
        const int ready = ::poll(&p, 1, remainingMs(clock, deadline));
        if (ready < 0 && errno == EINTR) continue;
        // A poll timeout, or any poll failure other than EINTR, counts as a timeout.
        if (ready <= 0) {
            outcome.exit = kCurlTimedOut;
            break;
        }
        const ssize_t n = ::read(child.out, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file (or a read error) ends the loop; the child's exit status then decides the
        // outcome.
        if (n <= 0) break;
        total += n;
        // The limit is checked before the chunk reaches the sink, so the sink never receives more
        // than limit bytes.
        if (total > limit) {
            outcome.overLimit = true;
            break;
        }
        if (!sink(buffer, static_cast<std::size_t>(n))) {
            outcome.sinkFailed = true;
            break;
        }
    }
    ::close(child.out);
    // After an early stop curl may still be running, so it is killed and reaped; its exit status
    // is not used.
    if (outcome.overLimit || outcome.sinkFailed || outcome.exit == kCurlTimedOut) {
        killAndReap(child.pid);
        return outcome;
    }
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.exit = exitCode(status);
    return outcome;
}

// Removes the directory and everything under it; an empty path is ignored.
void removeTree(const std::string& path) {
    if (path.empty()) return;
    try {
        Poco::File tree(path);
        tree.remove(true);
    } catch (const Poco::Exception&) {
        // Gone already, or the next run tries again.
    }
}

}  // namespace

void trim(std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && isBlank(text[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && isBlank(text[begin])) ++begin;
    text = text.substr(begin, end - begin);
}

// Reads "major.MMDD" as major*10000 + month*100 + day; zero when unparsable or on overflow.
// "2.0105" gives 20105. A short tail is left-padded, so "3.5" becomes "0005" and gives 30005.
// Characters past the fourth after the point are ignored.
int64_t versionKey(std::string_view text) {
    const std::size_t point = text.find('.');
    if (text.empty() || point == std::string_view::npos) return 0;
    int64_t major = 0, month = 0, day = 0;
    if (!readInteger(text.substr(0, point), major)) return 0;
    std::string rest(text.substr(point + 1));
    if (rest.size() < 4) rest.insert(0, 4 - rest.size(), '0');
    if (!readInteger(std::string_view(rest).substr(0, 2), month) || !readInteger(std::string_view(rest).substr(2, 2), day))
        return 0;
    int64_t key = 0;
    if (__builtin_mul_overflow(major, int64_t{10000}, &key) || __builtin_add_overflow(key, month * 100 + day, &key))
        return 0;
    return key;
}

bool isSha256Hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The manifest is three lines: version, URL and SHA-256, each trimmed. On any error only
// info.error is set. The digest may be empty here; check() validates it only for a newer version.
void readManifest(const std::string& body, UpdateInfo& info) {
    std::istringstream in(body);
    std::string version, url, sha;
    if (!std::getline(in, version)) {
        info.error = "manifest: missing version";
        return;
    }
    if (!std::getline(in, url)) {
        info.error = "manifest: missing url";
        return;
    }
    if (!std::getline(in, sha)) {
        info.error = "manifest: missing sha256";
        return;
    }
    trim(version);
    trim(url);
    trim(sha);
    if (version.empty() || url.empty()) {
        info.error = "manifest: empty fields";
        return;
    }
    info.latest = version;
    info.url = url;
    info.sha256 = sha;
}

UpdateChecker::UpdateChecker(UpdateSettings settings_, Clock& clock_) : settings(std::move(settings_)), clock(clock_) {}

UpdateChecker::~UpdateChecker() { reapOpeners(); }

// -s silences progress, -f makes HTTP errors fail, -L follows redirects, and --proto/--proto-redir
// with "=scheme" allow that scheme alone, redirects included. --max-time is whole seconds, at
// least 1: 2500 ms gives 2. --url marks the URL as a URL even when it starts with a dash.
std::vector<std::string> UpdateChecker::curlArgs(const std::string& url, int timeoutMs, int64_t limit) const {
    const std::string only = "=" + settings.allowedScheme;
    // -q first: no curlrc may add options; -g: brackets in a URL are no pattern.
    std::vector<std::string> args = {settings.curl, "-q", "-g", "-s", "-f", "-L",
                                     "--proto", only, "--proto-redir", only,
                                     "--max-time", std::to_string(std::max(1, timeoutMs / 1000)),
                                     "--max-filesize", std::to_string(limit)};
    if (!settings.caFile.empty()) {
        args.push_back("--cacert");
        args.push_back(settings.caFile);
    }
    args.push_back("--url");
    args.push_back(url);
    return args;
}

HttpGetResult UpdateChecker::httpGet(const std::string& url, int timeoutMs) const {
    HttpGetResult result;
    const CurlOutcome run =
        runCurl(clock, curlArgs(url, timeoutMs, settings.manifestLimit), settings.manifestLimit, timeoutMs,
                [&](const char* data, std::size_t size) {
                    result.body.append(data, size);
                    return true;
                });
    // An overrun stopped by runCurl is reported as curl's own file-too-large exit, so both read
    // alike. On any failure the partial body is cleared.
    if (run.startError) {
        result.error = "cannot start curl: " + errnoText(run.startError);
    } else if (run.overLimit) {
        result.error = "curl exit " + std::to_string(kCurlFileTooLarge);
    } else if (run.exit != 0) {
        result.error = "curl exit " + std::to_string(run.exit);
    } else {
        result.ok = true;
        return result;
    }
    result.body.clear();
    return result;
}

HttpDownloadResult UpdateChecker::httpDownload(const std::string& url, const std::string& path, int timeoutMs) const {
    HttpDownloadResult result;
    // O_EXCL and O_NOFOLLOW refuse an existing file or symlink at path; the file is readable by
    // its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        result.error = "cannot create " + path + ": " + errnoText(errno);
        return result;
    }
    Poco::SHA2Engine sha;
    int writeError = 0;
    const CurlOutcome run =
        runCurl(clock, curlArgs(url, timeoutMs, settings.downloadLimit), settings.downloadLimit, timeoutMs,
                [&](const char* data, std::size_t size) {
                    // Loops over partial writes and hashes only the bytes actually written. A
                    // write of zero is treated as ENOSPC so the loop cannot spin.
                    while (size > 0) {
                        const ssize_t n = ::write(fd, data, size);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) {
                            writeError = n < 0 ? errno : ENOSPC;
                            return false;
                        }
                        sha.update(data, static_cast<std::size_t>(n));
                        data += n;
                        size -= static_cast<std::size_t>(n);
                    }
                    return true;
                });
    // Data is flushed to disk only after an apparently complete download; an fsync failure becomes
    // the write error.
    if (run.startError == 0 && !run.overLimit && !run.sinkFailed && run.exit == 0 && ::fsync(fd) != 0)
        writeError = errno;
    if (::close(fd) != 0 && writeError == 0 && run.exit == 0) writeError = errno;

    // The limit in MiB for the message: 104857600 bytes gives "100".
    const std::string limitText = std::to_string(settings.downloadLimit >> 20);
    // Errors are checked in this order: start, size, curl exit, then write. Any failure unlinks
    // the partial file.
    if (run.startError) {
        result.error = "cannot start curl: " + errnoText(run.startError);
    } else if (run.overLimit || run.exit == kCurlFileTooLarge) {
        result.error = "download exceeds " + limitText + " MiB limit";
    } else if (run.exit != 0) {
        result.error = "curl exit " + std::to_string(run.exit);
    } else if (writeError) {
        result.error = "cannot write " + path + ": " + errnoText(writeError);
    } else {
        result.ok = true;
        result.sha256 = Poco::DigestEngine::digestToHex(sha.digest());
        return result;
    }
    ::unlink(path.c_str());
    return result;
}

UpdateInfo UpdateChecker::check() const {
    UpdateInfo info;
    info.current = settings.currentVersion;
    const HttpGetResult got = httpGet(settings.manifestUrl, settings.manifestTimeoutMs);
    if (!got.ok) {
        info.error = got.error.empty() ? "fetch failed" : got.error;
        return info;
    }
    readManifest(got.body, info);
    if (!info.error.empty()) return info;
    // An unparsable version gives key 0, so an unparsable latest is never newer.
    const bool newer = versionKey(info.current) < versionKey(info.latest);
    // A newer image without a digest to check it against is no update we can install.
    if (newer && !isSha256Hex(info.sha256)) {
        info.error = kManifestBadSha;
        return info;
    }
    info.available = newer;
    return info;
}

// The returned lock owns runMutex only when it was free; the caller checks owns_lock() and holds
// it for the run.
std::unique_lock<std::mutex> UpdateChecker::tryBeginRun() { return std::unique_lock<std::mutex>(runMutex, std::try_to_lock); }

std::string UpdateChecker::lastImagePath() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return lastImage;
}

void UpdateChecker::reapOpeners() {
    std::lock_guard<std::mutex> lock(stateMutex);
    // Drops each opener whose waitpid reports it ended (its pid) or unknown (-1); pids still
    // running (0) are kept for a later reap.
    std::erase_if(openers, [](pid_t pid) {
        int status = 0;
        return ::waitpid(pid, &status, WNOHANG) != 0;
    });
}

// An empty result means success, including an opener still running after openerWaitMs.
std::string UpdateChecker::runUpdate(const std::string& url, const std::string& sha256) {
    if (!isSha256Hex(sha256)) return std::string(kManifestBadSha);
    reapOpeners();

    // One image at a time: the previous run's directory goes first.
    std::string previous;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        // The previous directory is taken under the lock but removed outside it, so a slow removal
        // does not block lastImagePath().
        previous.swap(lastDir);
        lastImage.clear();
    }
    removeTree(previous);

    std::string root = settings.downloadRoot.empty() ? Poco::Path::temp() : settings.downloadRoot;
    if (root.empty() || root.back() != '/') root += '/';
    std::string pattern = root + kDirPattern;
    // The fresh private directory gives the O_EXCL create a path no other user can occupy.
    if (!::mkdtemp(pattern.data())) return "download failed: cannot make a private directory: " + errnoText(errno);
    const std::string dir = pattern;
    const std::string path = dir + "/" + kImageName;

    const HttpDownloadResult download = httpDownload(url, path, settings.downloadTimeoutMs);
    if (!download.ok) {
        removeTree(dir);
        return "download failed: " + download.error;
    }
    {
        // The image is recorded before its digest is compared, so a mismatched image stays on disk
        // and in lastImagePath() until the next run removes it.
        std::lock_guard<std::mutex> lock(stateMutex);
        lastDir = dir;
        lastImage = path;
    }
    // The expected digest may be given in upper case; digestToHex yields lower case, so both are
    // compared in lower case.
    const std::string expected = lower(sha256);
    if (expected != download.sha256) return "SHA-256 mismatch: expected " + expected + " got " + download.sha256;

    std::vector<std::string> args = settings.opener;
    args.push_back(path);
    const Child opener = spawnChild(args, false);
    if (opener.pid < 0) return "open failed: cannot start " + args.front() + ": " + errnoText(opener.error);
    int status = 0;
    // An opener still running after openerWaitMs is kept in openers so that reapOpeners (also run
    // by the destructor) can collect it later.
    if (!waitFor(clock, opener.pid, settings.openerWaitMs, status)) {
        std::lock_guard<std::mutex> lock(stateMutex);
        openers.push_back(opener.pid);
        return {};
    }
    if (exitCode(status) != 0) return "open failed: " + args.front() + " exit " + std::to_string(exitCode(status));
    return {};
}
