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
    return InstallPaths(destdir ? destdir : "");
}

bool InstallPaths::installed() const { return exists(unitFile()) || exists(serviceBinary()); }
