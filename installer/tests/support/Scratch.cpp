/*
 * File helpers for tests: Scratch makes a unique temporary folder and deletes it with its contents
 * when destroyed, slurp and put read and write whole files, and environmentWith builds a child
 * process's environment.
 */
#include "support/Scratch.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

Scratch::Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qv-installer-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then names the created folder.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
}

Scratch::~Scratch() {
    std::error_code ignored;
    // Errors are dropped, because a destructor must not throw.
    fs::remove_all(dir, ignored);
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const fs::path& path, const std::string& text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    // Set after the stream closes, so a mode without write bits still lets a newly created file be
    // written first.
    fs::permissions(path, mode);
}

void putScript(const fs::path& path, const std::string& body) {
    using p = fs::perms;
    put(path, "#!/bin/sh\n" + body, p::owner_all | p::group_read | p::group_exec | p::others_read | p::others_exec);
}

std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // An inherited variable is dropped when any entry has the same name, the text before the
        // first '='; e.g. "DESTDIR=" replaces an inherited DESTDIR=/x with an empty value.
        for (const auto& add : entries) replaced = replaced || add.substr(0, add.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), entries.begin(), entries.end());
    return env;
}
