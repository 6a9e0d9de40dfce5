/*
 * Creates a uniquely named directory from Poco's temporary name and deletes it recursively on
 * destruction. Also provides whole-file read and write helpers that throw on failure.
 */
#include "support/TempDir.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() : dir(Poco::TemporaryFile::tempName()) { Poco::File(dir).createDirectories(); }

TempDir::~TempDir() {
    try {
        // Exceptions are swallowed because a destructor must not throw; a directory that cannot be
        // removed is left behind.
        Poco::File(dir).remove(true);
    } catch (...) {
    }
}

std::vector<std::string> TempDir::namesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(dir), end; it != end; ++it)
        if (it.name().rfind(prefix, 0) == 0) names.push_back(it.name());
    return names;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream state is checked after writing, so a failed open and a failed write both throw.
    if (!out) throw std::runtime_error("cannot write " + path);
}
