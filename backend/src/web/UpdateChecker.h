#pragma once

#include "core/Clock.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Whether the update server offers a newer version, and fetching, checking and
// opening its disk image. curl and the opener run as child processes from an
// argument vector (never a shell); the SHA-256 is computed here, over the very
// bytes written to disk.

// The result of a check, in the order the web API reports it.
struct UpdateInfo {
    bool available = false;  // the manifest offers a newer version that can be installed
    std::string current;
    std::string latest;  // latest, url and sha256 stay empty unless the manifest was read
    std::string url;
    std::string sha256;
    std::string error;  // empty on success
};

struct HttpGetResult {
    bool ok = false;
    std::string body;
    std::string error;
};

struct HttpDownloadResult {
    bool ok = false;
    std::string error;
    std::string sha256;  // lower-case hex digest of the bytes written, when ok
};

struct UpdateSettings {
    std::string currentVersion;
    std::string manifestUrl = "https://updates.kestrelund.com/updates/midi/macos_version.txt";
    // The only scheme curl may use, for the first request and for every redirect.
    std::string allowedScheme = "https";
    // Certificates curl trusts instead of the system's (empty: the system's).
    std::string caFile;
    std::string curl = "curl";
    // The command that hands the verified image to the system; the path is appended.
    std::vector<std::string> opener = {"xdg-open"};
    // Each download goes to a fresh private directory made here (empty: the system's temp directory).
    std::string downloadRoot;
    int manifestTimeoutMs = 10000;
    int downloadTimeoutMs = 300000;
    int64_t manifestLimit = int64_t{1} << 20;
    int64_t downloadLimit = int64_t{128} << 20;
    // An opener still running after this long counts as started.
    int openerWaitMs = 10000;
};

inline constexpr std::string_view kManifestBadSha = "manifest: sha256 is not 64 hexadecimal digits";

// Trims space, tab, line feed, vertical tab, form feed and carriage return in place.
void trim(std::string& text);

// major * 10000 + month * 100 + day of a version text such as "35.0924"; 0 when the
// text cannot be read or the key would not fit.
int64_t versionKey(std::string_view text);

bool isSha256Hex(std::string_view text);

// Fills latest, url and sha256 from the manifest's first three lines, or error.
void readManifest(const std::string& body, UpdateInfo& info);

class UpdateChecker {
public:
    // The clock times the waits on curl and the opener and must outlive the checker.
    explicit UpdateChecker(UpdateSettings settings, Clock& clock = Clock::system());
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    const std::string& currentVersion() const { return settings.currentVersion; }
    const UpdateSettings& config() const { return settings; }

    // Reads the manifest afresh (blocks up to the manifest time-out).
    UpdateInfo check() const;

    // Holds the one update run allowed at a time; empty (owns no lock) when another
    // run is going.
    std::unique_lock<std::mutex> tryBeginRun();

    // Downloads url into a fresh private directory, compares its SHA-256 with sha256
    // (64 hex digits, either case) and hands the image to the opener. Empty text on
    // success, else the error. Call while holding a run from tryBeginRun.
    std::string runUpdate(const std::string& url, const std::string& sha256);

    // The body at url, read up to the manifest limit.
    HttpGetResult httpGet(const std::string& url, int timeoutMs) const;
    // Writes the body at url to path (which must not exist yet), up to the download
    // limit; a failed download leaves no file.
    HttpDownloadResult httpDownload(const std::string& url, const std::string& path, int timeoutMs) const;

    // The image of the last run that got as far as a download (empty: none).
    std::string lastImagePath() const;

private:
    std::vector<std::string> curlArgs(const std::string& url, int timeoutMs, int64_t limit) const;
    void reapOpeners();

    const UpdateSettings settings;
    Clock& clock;
    std::mutex runMutex;
    mutable std::mutex stateMutex;  // guards the members below
    std::string lastDir;
    std::string lastImage;
    std::vector<pid_t> openers;  // still running when their run ended
};
