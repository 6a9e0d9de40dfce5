#pragma once

#include "support/PrivateMounts.h"
#include "support/Scratch.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// The system paths an installation writes, as test folders bound over them in a private mount
// namespace, and a stand-in for the desktop user's systemd manager: the socket where a running
// manager listens, and a systemctl that logs each call and succeeds.
class SystemStandIn {
public:
    enum class Manager { Running, Absent };

    SystemStandIn(const Scratch& scratch, Manager manager, uid_t user);

    // argv run with the stand-in in place of the system's folders and systemctl.
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const { return inPrivateMounts(binds, argv); }

    // What stands in for /Library and /etc/systemd/user.
    const std::filesystem::path& library() const { return libraryDir; }
    const std::filesystem::path& unitDir() const { return unitsDir; }
    // Where a path under /Library or /etc/systemd/user really is.
    std::filesystem::path onHost(const std::string& systemPath) const;

    // Each systemctl call: "UID XDG_RUNTIME_DIR ARGS".
    std::vector<std::string> systemctlCalls() const;
    // Every entry below the two stand-in folders, folders marked with a trailing "/".
    std::vector<std::string> tree() const;

private:
    std::filesystem::path libraryDir, unitsDir, runDir;
    std::vector<Bind> binds;
};
