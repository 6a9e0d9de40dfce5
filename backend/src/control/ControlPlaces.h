#pragma once

#include "core/Clock.h"
#include "core/DoorShares.h"

#include <Poco/Net/IPAddress.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <map>

// Ends a connection's wait from another thread: a token change or a stop.
class ConnectionWake {
public:
    ConnectionWake();
    ~ConnectionWake();
    ConnectionWake(const ConnectionWake&) = delete;
    ConnectionWake& operator=(const ConnectionWake&) = delete;

    void notify();
    void drain();
    int fd() const { return fds[0]; }

private:
    int fds[2] = {-1, -1};
};

// The control API's sessions: at most `places` at once, shared out as the doors share
// places (DoorShares), and the wake-ups that reach every open one.
//
// A controller may give the token in its first message, so it comes in unproven like a
// connection that never gives it. Where sessions that have not given the token fill the
// places a newcomer could have, the one that has waited longest (at least
// kUnprovenHoldBeforeYield) yields its place to the newcomer: holders that say nothing
// cannot keep out a controller that proves itself at once.
class ControlPlaces {
public:
    enum class Slot { Taken, Full, Stopping };

    // How long an unproven session keeps its place before a newcomer may take it, so the
    // newcomer has time to give the token.
    static constexpr Clock::Micros kUnprovenHoldBeforeYield = std::chrono::seconds(1);

    ControlPlaces(int places, Clock& clock);

    // Counted before the upgrade is answered, so no handshake can slip past the limit.
    // A remote address takes a place only within its part of the remote share, so
    // loopback keeps places whatever the hosts of the network hold.
    // `unproven`: a session that has not given the token set takes a place only within the
    // part for those (ShareLimits::unproven), so sessions that give it find theirs.
    Slot take(ConnectionWake& wake, const Poco::Net::IPAddress& address, bool unproven, std::shared_ptr<void>& share);
    void give(ConnectionWake& wake);
    // The session of `wake` and `share` has given the token since.
    void prove(ConnectionWake& wake, const std::shared_ptr<void>& share);
    // The session of `wake` gave its place to a newer one and must end.
    bool yielded(ConnectionWake& wake);

    int active();
    bool stopping();
    // Every open connection looks again at the token, and at `stopping`.
    void wakeAll(std::optional<bool> stop = std::nullopt);
    // Waits until no place is held, or `deadline`; the places still held.
    int waitForNone(Clock::Micros deadline);

private:
    const int places;
    Clock& clock;
    std::mutex mutex;
    std::condition_variable given;
    int held = 0;
    bool isStopping = false;
    const std::shared_ptr<DoorShares> shares;
    struct Held {
        Clock::Micros since{};
        bool remoteUnproven = false;
        bool yielded = false;
    };
    std::map<ConnectionWake*, Held> sessions;
    // Under `mutex`: the longest-held remote unproven session that may yield, or null.
    ConnectionWake* _oldestToYield(Clock::Micros now);
};
