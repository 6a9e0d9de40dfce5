/*
 * Builds the folders behind a SystemStandIn in a Scratch directory, and the binds that put them
 * over /Library, /etc/systemd/user, /run/user and /usr/bin/systemctl whenever wrap runs a command.
 * The constructor does all the writing. It opens the folders' permissions so the desktop user can
 * enter them and places a socket unit that an installation must leave alone. It also creates a
 * call log anyone can append to and a systemctl script that appends to it, plus, for a running
 * manager, the user's runtime folder and socket. onHost, systemctlCalls and tree read the results
 * back from the host side once the wrapped command has ended.
 */
#include "support/SystemStandIn.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The log's path inside the namespace, where runDir is bound at /run/user; on the host it is
// runDir/systemctl-calls.
constexpr const char* kCallLog = "/run/user/systemctl-calls";

// A socket file where a running manager would listen; nothing needs to answer on it.
void putSocket(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The check keeps room for the terminating null, so the strcpy below fits in sun_path.
    if (path.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::strcpy(address.sun_path, path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file; the descriptor is closed at once, leaving the file on disk
    // with no listener.
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("cannot make socket " + path.string());
}

}  // namespace

SystemStandIn::SystemStandIn(const Scratch& scratch, Manager manager, uid_t user)
    : libraryDir(scratch / "system/Library"), unitsDir(scratch / "system/etc-systemd-user"),
      runDir(scratch / "system/run-user") {
    using p = fs::perms;
    const p open = p::owner_all | p::group_read | p::group_exec | p::others_read | p::others_exec;
    for (const auto& dir : {libraryDir, unitsDir, runDir}) {
        fs::create_directories(dir);
        // Set after creation, so the umask cannot narrow the permissions.
        fs::permissions(dir, open);
    }
    // What a system has there already, which an installation must leave alone.
    put(unitsDir / "sockets.target.wants/other.socket", "[Socket]\n");

    // The logging systemctl runs as the desktop user.
    put(runDir / "systemctl-calls", "", p::owner_read | p::owner_write | p::group_read | p::group_write |
                                            p::others_read | p::others_write);
    const fs::path systemctl = scratch / "system/systemctl";
    // Each call appends one line: the caller's uid, its XDG_RUNTIME_DIR, and all of its arguments.
    put(systemctl,
        "#!/bin/sh\nprintf '%s %s %s\\n' \"$(id -u)\" \"$XDG_RUNTIME_DIR\" \"$*\" >>" + std::string(kCallLog) + "\n",
        open);
    if (manager == Manager::Running) {
        const fs::path runtime = runDir / std::to_string(user);
        fs::create_directories(runtime / "systemd");
        putSocket(runtime / "systemd/private");
        // lchown changes the socket itself rather than following it, and gid -1 leaves each group
        // unchanged.
        for (const auto& entry : {runtime, runtime / "systemd", runtime / "systemd/private"})
            if (::lchown(entry.c_str(), user, static_cast<gid_t>(-1)) != 0)
                throw std::runtime_error("cannot hand " + entry.string() + " to the user");
    }
    // The mount script applies these in order; inPrivateMounts throws if a target other than
    // /Library is missing.
    binds = {{libraryDir, "/Library"}, {unitsDir, "/etc/systemd/user"}, {runDir, "/run/user"},
             {systemctl, "/usr/bin/systemctl"}};
}

fs::path SystemStandIn::onHost(const std::string& systemPath) const {
    // Only paths below /Library or /etc/systemd/user map; the prefix is tested with its slash, so
    // "/Library" alone throws, and e.g. "/Library/A/b" becomes libraryDir/A/b.
    for (const auto& [source, target] : {std::pair{libraryDir, std::string("/Library")},
                                         std::pair{unitsDir, std::string("/etc/systemd/user")}})
        if (systemPath.rfind(target + "/", 0) == 0) return source / systemPath.substr(target.size() + 1);
    throw std::invalid_argument("not a stood-in path: " + systemPath);
}

std::vector<std::string> SystemStandIn::systemctlCalls() const {
    std::vector<std::string> calls;
    // A log that cannot be opened reads as no lines, so the list is empty.
    std::ifstream in(runDir / "systemctl-calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

std::vector<std::string> SystemStandIn::tree() const {
    std::vector<std::string> found;
    // The iterator does not follow symlinks, and symlinks get no trailing "/" even when they point
    // at folders; sorting afterwards makes the result comparable with fixed lists.
    for (const auto& [dir, name] : {std::pair{libraryDir, "/Library/"}, std::pair{unitsDir, "/etc/systemd/user/"}})
        for (const auto& e : fs::recursive_directory_iterator(dir))
            found.push_back(name + fs::relative(e.path(), dir).string() +
                            (e.is_directory() && !e.is_symlink() ? "/" : ""));
    std::sort(found.begin(), found.end());
    return found;
}
