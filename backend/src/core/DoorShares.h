#pragma once

#include <Poco/Net/IPAddress.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// How the places of a door (its threads, its sessions, its streams) are shared out: loopback
// keeps a reserve that no remote address can take, all remote addresses together
// hold at most the rest, and one remote address at most a small part of that, so
// a few hosts cannot shut out the others and no number of hosts shuts out this
// machine. Loopback is never counted.
struct ShareLimits {
    // Places all remote addresses together may hold.
    int remote = 0;
    // Places one remote address may hold.
    int perAddress = 0;

    // The one rule for every door of `places`: a quarter (at least two; one at doors of
    // fewer than four) kept for loopback, and one address at most a sixth of the remote
    // share (at least two), or the given part of it where one host rightly holds more,
    // but never the whole remote share where it has two places or more.
    static ShareLimits of(int places, int addressParts = 6);

    // Where a door asks for a right (a password, a token), the remote places those who
    // have not shown it may hold: half (one at least), so the others always find theirs.
    int unproven() const { return remote > 0 ? std::max(1, remote / 2) : 0; }
};

class DoorShares : public std::enable_shared_from_this<DoorShares> {
public:
    explicit DoorShares(ShareLimits limits);
    DoorShares(const DoorShares&) = delete;
    DoorShares& operator=(const DoorShares&) = delete;

    enum class Refusal { None, AddressFull, RemoteFull };
    struct Admission {
        // Held while the place is taken; null when refused.
        std::shared_ptr<void> ticket;
        Refusal refusal = Refusal::None;
    };
    // A place for `address`; the ticket may outlive the door. `inPlaceOfOne`: the address
    // gives up one of its places for it (that one is closing), so neither its share nor
    // the remote one is a bar.
    // `unproven`: its holder has not shown the right the door asks for, and takes a
    // place only within ShareLimits::unproven.
    Admission admit(const Poco::Net::IPAddress& address, bool inPlaceOfOne = false, bool unproven = false);
    // The holder of `ticket` (one this door gave) has shown the right since: its place no
    // longer counts among the unproven ones.
    void prove(const std::shared_ptr<void>& ticket);

    int remoteHeld() const;
    // The places `address` holds.
    int heldBy(const Poco::Net::IPAddress& address) const;
    const ShareLimits limits;

private:
    struct Place {
        std::string key;  // empty for loopback, which is never counted
        bool unproven = false;
    };
    void release(const Place& place);

    mutable std::mutex mutex;
    std::map<std::string, int> held;
    int remote = 0;
    int unprovenHeld = 0;
};
