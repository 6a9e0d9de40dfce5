#pragma once

#include "core/Clock.h"

#include <Poco/Net/IPAddress.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// Where a door's remote connections wait before they get a thread: until the head of
// their request (the first, or the next on a connection kept alive) has come whole,
// then until its body has come (or as much of it as the room keeps), and then until a
// place is theirs. Each phase has its own time; a connection kept alive idles here
// for its next request, and one refused as malformed lingers here until its peer
// stops sending. A
// crowd costs sockets here, never places: a slow head or body takes no thread.
// When the room is full, the address with most connections that have shown no right
// gives up its oldest for a newcomer (unless it is the newcomer's own), so no number
// of addresses shuts out one that comes now. Places go to the ready ones each
// address's first before any address's second, the earlier first within a round.
// Loopback never waits here. Pure rule over values: the caller does the reading,
// closing and placing, and serialises every call.
class WaitingRoom {
public:
    using Id = int;
    struct Limits {
        // Connections held at once.
        std::size_t room = 0;
        // From arrival until the head has come, and until a ready one has its place.
        Clock::Micros head{};
        // For the body of one that has shown no right, from its head, and what is
        // left of its request's time once it has a thread.
        Clock::Micros body{};
        // From an answer until the next request on a connection kept alive begins.
        Clock::Micros idle{};
    };
    enum class Phase { Head, Body, Ready, Closing };
    enum class Verdict { Bypass, Hold, Refuse };
    struct Arrival {
        Verdict verdict = Verdict::Hold;
        // Held, it took the place of this one, which must be closed.
        bool evicted = false;
        Id evictedId = -1;
    };
    // A ready connection given to `admit`: its request must be whole by `deadline`.
    struct Seat {
        Id id = -1;
        const Poco::Net::IPAddress* address = nullptr;
        bool unproven = false;
        Clock::Micros deadline{};
    };

    explicit WaitingRoom(Limits limits);

    // `kept`: a connection kept alive after an answer, which idles until its next request begins.
    Arrival arrive(Id id, const Poco::Net::IPAddress& address, Clock::Micros now, bool kept = false);
    // The next request of a kept connection began: its time runs from `now`.
    void began(Id id, Clock::Micros now);
    // Its head came whole. `unproven`: it shows no right the door asks for; `bodyFirst`:
    // its body must come before it waits for a place (within what is left of its
    // request's time, and for one that shows no right at most the body's).
    void headCame(Id id, bool unproven, bool bodyFirst, Clock::Micros now);
    void bodyCame(Id id);
    // It was refused and is only drained until `deadline`.
    void closing(Id id, Clock::Micros deadline);
    // It left the room (gone, or closed by the caller).
    void remove(Id id);

    // Offers places to the ready connections (`all`, since places were given back, or
    // only those ready since the last call), in rounds by address; `admit` takes one
    // and answers whether it found a place. Those placed leave the room.
    void place(bool all, Clock::Micros now, const std::function<bool(const Seat&)>& admit);
    // The connections whose phase's time ran out by `now`, which leave the room.
    std::vector<Id> expire(Clock::Micros now);

    // Connections of `address` kept alive that idle here, and the one of them that came back
    // first (-1: none), which gives way where the address would hold more than its share.
    std::size_t keptCount(const Poco::Net::IPAddress& address) const;
    Id oldestKept(const Poco::Net::IPAddress& address) const;

    // The earliest time a phase runs out; Clock::kNoDeadline when none is held.
    Clock::Micros nextDeadline() const;
    bool anyReady() const { return readyCount > 0; }
    std::size_t size() const { return held.size(); }
    bool holds(Id id) const { return held.count(id) != 0; }
    Phase phase(Id id) const { return held.at(id).phase; }

private:
    struct Held {
        Poco::Net::IPAddress address;
        std::uint64_t order = 0;
        Phase phase = Phase::Head;
        bool unproven = false;
        bool fresh = false;
        bool kept = false;
        Clock::Micros arrived{};
        Clock::Micros deadline{};
    };
    // Whether a crowd may take its place: it has shown no right, or not yet.
    static bool evictable(const Held& h) {
        return h.phase == Phase::Head || h.phase == Phase::Closing || h.unproven;
    }
    void setDeadline(Id id, Held& h, Clock::Micros deadline);
    // Per address, connections by order of arrival.
    using ByAddress = std::map<Poco::Net::IPAddress, std::map<std::uint64_t, Id>>;
    static void count(ByAddress& byAddress, const Held& h, Id id, bool add);
    void countEvictable(const Held& h, Id id, bool add);
    void countKept(const Held& h, Id id, bool add);
    void erase(std::unordered_map<Id, Held>::iterator it);

    const Limits limits;
    std::unordered_map<Id, Held> held;
    std::set<std::pair<Clock::Micros, Id>> deadlines;
    ByAddress evictables;
    // Kept connections idling for their next requests.
    ByAddress keptIdle;
    std::uint64_t arrivals = 0;
    std::size_t readyCount = 0;
};
