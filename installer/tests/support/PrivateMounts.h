#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A command run in a private mount namespace in which test folders and files are bound over
// system paths (/Library, /etc/systemd/user, ...): the installation writes its real paths
// and this machine's own folders never change. Needs root.
struct Bind {
    std::filesystem::path source;
    std::string target;
};

// The argument vector that runs argv with the binds in place. As scripts/nsrun does, a missing
// /Library is made (empty) first, since a mount needs a folder to cover; other targets must exist.
std::vector<std::string> inPrivateMounts(const std::vector<Bind>& binds, const std::vector<std::string>& argv);
