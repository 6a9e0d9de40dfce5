#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class PrivateNamespace;

// A name server inside a private namespace that reads every query and answers none. The
// namespace's /etc/resolv.conf is bound over with one that names only this server, so every
// host name lookup there waits for the resolver's own timeouts.
class SilentNameServer {
public:
    // `scratchDir`: where the namespace's resolv.conf is written.
    SilentNameServer(const PrivateNamespace& ns, const std::string& scratchDir);
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    // Queries read so far, and whether one asked for `name`.
    int queries() const { return count.load(); }
    bool asked(const std::string& name) const;

private:
    int socketFd = -1;
    std::atomic<int> count{0};
    mutable std::mutex lock;
    std::set<std::string> names;
    std::atomic<bool> stopping{false};
    std::thread reader;
};
