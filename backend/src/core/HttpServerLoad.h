#pragma once

#include "core/Clock.h"
#include "core/DoorShares.h"
#include "core/PollFlag.h"

#include <Poco/Net/IPAddress.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// What the connections of one server share: the places of its threads (DoorShares:
// loopback keeps a reserve, remote addresses a bounded share each), whether threads
// are short (connections wait for one), the way back to the waiting room of
// connections kept alive, and the server's stop. Outlives the server while
// connections hold it.
class HttpServerLoad : public std::enable_shared_from_this<HttpServerLoad> {
public:
    // `threads`: the server's connection threads, shared out by ShareLimits::of.
    explicit HttpServerLoad(int threads);
    HttpServerLoad(const HttpServerLoad&) = delete;
    HttpServerLoad& operator=(const HttpServerLoad&) = delete;

    // Held while one connection from `address` is served; null when refused.
    // `unproven`: see DoorShares::admit.
    std::shared_ptr<void> admit(const Poco::Net::IPAddress& address, bool unproven = false);
    // The holder of `ticket` (one admit gave) has shown the right since (see DoorShares::prove).
    void prove(const std::shared_ptr<void>& ticket);
    // Readable once a place was given back since the last clearFreed(), for connections
    // that wait for one.
    int freedFd() const { return freed.fd(); }
    void clearFreed() { freed.clear(); }
    const ShareLimits& limits() const { return shares->limits; }
    // The places connections of `address` hold while they are served.
    int servedFrom(const Poco::Net::IPAddress& address) const { return shares->heldBy(address); }

    // A connection is served on a thread, or let it go.
    void serving();
    void served();
    // A connection was queued: true when it waits because every thread serves one.
    bool queued();
    // A connection that queued() said waits took a thread, or all went away unserved.
    void started();
    void clearQueue();
    // Threads are short: connections wait for one. `waitingFd` is readable meanwhile.
    bool pressed() const { return waiting.isSet(); }
    int waitingFd() const { return waiting.fd(); }

    // A remote connection kept alive after its answer (`requests` answered on it so far)
    // goes back to the waiting room, its thread and place given back: false when the server
    // takes none back (it has stopped), and the caller closes it.
    struct Kept {
        int fd = -1;
        Poco::Net::IPAddress address;
        int requests = 0;
    };
    bool giveBack(const Kept& kept);
    // Those given back since, for the waiting room; `keptFd` is readable while there are some.
    std::vector<Kept> takeKept();
    int keptFd() const { return kept.fd(); }
    // Whether connections are taken back; off closes those not taken yet.
    void takeBack(bool on);

    // The server stops: reads and sends under way end by `deadline`.
    void stop(Clock::Micros deadline);
    void restart();
    int stopFd() const { return stopping.fd(); }
    Clock::Micros stopDeadline() const { return stopBy.load(); }

private:
    const int threads;
    const std::shared_ptr<DoorShares> shares;
    std::mutex mutex;
    int busy = 0;
    int queuedCount = 0;
    PollFlag waiting;
    PollFlag freed;
    // Kept-alive connections on their way back to the waiting room. Guarded by `mutex`.
    std::vector<Kept> keptFds;
    bool takingBack = false;
    PollFlag kept;
    PollFlag stopping;
    std::atomic<Clock::Micros> stopBy{Clock::kNoDeadline};
};
