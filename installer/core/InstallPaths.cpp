/*
 * Derives the installed file locations from an optional staging root and tells whether any of them
 * is present.
 */
#include "InstallPaths.h"

#include <cstdlib>
#include <sys/stat.h>
#include <utility>

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

InstallPaths::InstallPaths(std::string stagingRoot) : root(std::move(stagingRoot)) {}

InstallPaths InstallPaths::fromEnvironment() {
    const char* destdir = std::getenv("DESTDIR");
    // An unset DESTDIR and an empty one both give no staging root.
    return InstallPaths(destdir ? destdir : "");
}

std::string InstallPaths::dataDir() const {
    const std::string binary = serviceBinary();
    // kServiceBinary always contains a '/', so this cuts off the file name, giving for example the
    // path up to ".../MIDI".
    return binary.substr(0, binary.rfind('/'));
}

// The check uses stat, so a file that stat can reach counts, whatever its permissions.
bool InstallPaths::installed() const { return exists(unitFile()) || exists(serviceBinary()); }
