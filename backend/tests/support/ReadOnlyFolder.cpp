/*
 * ReadOnlyFolder bind-mounts a folder onto itself, then remounts that bind read-only, inside the
 * private mount namespace enterPrivateMounts gives the calling thread; the destructor detaches the
 * mount again.
 */
#include "support/ReadOnlyFolder.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qvtest {

namespace {

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change errno.
std::runtime_error failure(const std::string& step, const std::string& folder) {
    return std::runtime_error("cannot make " + folder + " read-only (" + step + "): " + std::strerror(errno));
}

}  // namespace

bool enterPrivateMounts() {
    // Per thread, because unshare affects only the calling thread; a second call on the same
    // thread returns true without a new namespace.
    thread_local bool entered = false;
    if (entered) return true;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Private, so no mount made here reaches the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    entered = true;
    return true;
}

ReadOnlyFolder::ReadOnlyFolder(std::string folder_) : folder(std::move(folder_)) {
    if (!enterPrivateMounts()) throw failure("a mount namespace of its own, which needs root", folder);
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) throw failure("bind", folder);
    // A bind mount takes the read-only flag only through a remount. On failure the message is
    // built before umount2 can change errno, and the bind is detached.
    if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        const std::runtime_error error = failure("remount read-only", folder);
        ::umount2(folder.c_str(), MNT_DETACH);
        throw error;
    }
}

ReadOnlyFolder::~ReadOnlyFolder() { ::umount2(folder.c_str(), MNT_DETACH); }

}  // namespace qvtest
