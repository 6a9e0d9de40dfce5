/*
 * Binds a UDP socket on port 53 at a loopback address inside the namespace's network, binds a
 * resolv.conf naming only that address over the namespace's /etc/resolv.conf, then reads queries
 * on a background thread and never replies. The reader thread adds each query's name to a set
 * under the mutex and bumps an atomic count, which asked and queries read from the test thread.
 * The destructor sets stopping and joins the reader before closing the socket.
 */
#include "support/SilentNameServer.h"

#include "support/ServiceHarness.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

constexpr const char* kAddress = "127.0.0.53";

// The name a query asks for: its labels after the 12 bytes of the header, joined by dots.
std::string queriedName(const unsigned char* q, std::size_t size) {
    std::string name;
    // Each label is a length byte followed by that many bytes; the loop stops at the zero root
    // byte, at the packet's end, or at a label that would run past it. Example: after the header,
    // 3 'w' 'w' 'w' 0 gives "www"; a packet of 12 bytes or fewer gives "".
    for (std::size_t at = 12; at < size && q[at] != 0 && at + 1 + q[at] <= size; at += 1 + q[at]) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(q) + at + 1, q[at]);
    }
    return name;
}

}  // namespace

SilentNameServer::SilentNameServer(const PrivateNamespace& ns, const std::string& scratchDir) {
    // Created on a thread joined to the namespace's network, so port 53 is bound there and not on
    // the host.
    ns.runInNetwork([&] {
        socketFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        ::inet_pton(AF_INET, kAddress, &a.sin_addr);
        if (socketFd < 0 || ::bind(socketFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("SilentNameServer: cannot bind port 53");
    });
    const std::string conf = scratchDir + "/resolv.conf";
    writeFile(conf, std::string("nameserver ") + kAddress + "\n");
    ChildProcess mount({"/usr/bin/nsenter", "--target", std::to_string(ns.holderPid()), "--mount", "--", "/bin/mount",
                        "--bind", conf, "/etc/resolv.conf"});
    // waitExit gives nothing on timeout, which also compares unequal to 0, so a hung mount throws
    // too.
    if (mount.waitExit(std::chrono::seconds(10)) != 0)
        throw std::runtime_error("SilentNameServer: cannot bind resolv.conf: " + mount.stderrText());
    reader = std::thread([this] {
        unsigned char query[1500];
        while (!stopping) {
            pollfd p{socketFd, POLLIN, 0};
            // The 50 ms poll bounds how long the destructor's join waits after stopping is set.
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(socketFd, query, sizeof query, 0);
            if (n <= 0) continue;
            {
                std::lock_guard<std::mutex> guard(lock);
                names.insert(queriedName(query, static_cast<std::size_t>(n)));
            }
            ++count;
        }
    });
}

SilentNameServer::~SilentNameServer() {
    stopping = true;
    if (reader.joinable()) reader.join();
    // Closed only after the join, so the reader never polls a closed descriptor.
    if (socketFd >= 0) ::close(socketFd);
}

bool SilentNameServer::asked(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock);
    return names.count(name) != 0;
}
