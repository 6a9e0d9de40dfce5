#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A fresh directory for one test, removed with its contents.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::filesystem::path& path() const { return dir; }
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }

private:
    std::filesystem::path dir;
};

std::string slurp(const std::filesystem::path& path);
// Writes text, creating the parent directories; `mode` sets the permission bits.
void put(const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode =
                                                                          std::filesystem::perms::owner_read |
                                                                          std::filesystem::perms::owner_write);
// A shell script that stands in for a program.
void putScript(const std::filesystem::path& path, const std::string& body);

// This process's environment with the given entries added or replaced.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries);
