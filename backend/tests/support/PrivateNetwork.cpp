/*
 * unshare gives the calling thread a new network namespace, in which loopback starts down; a
 * datagram socket serves as the handle for the ioctls that read lo's flags and set IFF_UP.
 */
#include "support/PrivateNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qvtest {

bool enterPrivateNetwork() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        // The flags read above are kept, and only IFF_UP is added.
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace qvtest
