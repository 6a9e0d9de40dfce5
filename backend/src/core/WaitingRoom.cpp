/*
 * Holds remote connections from arrival until they are placed, expire or are removed, each in the
 * Head, Body, Ready or Closing phase. Every Held is indexed three ways besides `held`: `deadlines`
 * orders (deadline, id) pairs so expiry and nextDeadline read the front, `evictables` and
 * `keptIdle` list connections per address by arrival order, and `readyCount` counts Ready ones.
 * Every change of phase, deadline, `kept` or `unproven` must update those indexes in step, which
 * is why changes go through setDeadline, countEvictable, countKept and erase.
 */
#include "core/WaitingRoom.h"

#include <algorithm>

WaitingRoom::WaitingRoom(Limits limits_) : limits(limits_) {}

WaitingRoom::Arrival WaitingRoom::arrive(Id id, const Poco::Net::IPAddress& address, Clock::Micros now, bool kept) {
    Arrival arrival;
    if (address.isLoopback()) {
        arrival.verdict = Verdict::Bypass;
        return arrival;
    }
    // Example: room full, A holds 3 evictable, B holds 2, the newcomer is from B: A loses its
    // lowest-order one. A newcomer from A itself, or with no evictable one anywhere, is refused.
    if (held.size() >= limits.room) {
        // The address with most of them gives up its oldest; of equals, the one that holds the oldest.
        auto most = evictables.end();
        for (auto it = evictables.begin(); it != evictables.end(); ++it) {
            if (most == evictables.end() || it->second.size() > most->second.size() ||
                (it->second.size() == most->second.size() && it->second.begin()->first < most->second.begin()->first))
                most = it;
        }
        const auto mine = evictables.find(address);
        const std::size_t own = mine == evictables.end() ? 0 : mine->second.size();
        if (most == evictables.end() || most->second.size() <= own) {
            arrival.verdict = Verdict::Refuse;
            return arrival;
        }
        arrival.evicted = true;
        arrival.evictedId = most->second.begin()->second;
        erase(held.find(arrival.evictedId));
    }
    // The newcomer starts in Head, so it is counted as evictable at once; `order` is unique and
    // rising, which the per-address maps and placement order rely on.
    Held h;
    h.address = address;
    h.order = ++arrivals;
    h.arrived = now;
    h.kept = kept;
    h.deadline = now + (kept ? limits.idle : limits.head);
    deadlines.emplace(h.deadline, id);
    countEvictable(h, id, true);
    countKept(h, id, true);
    held.emplace(id, std::move(h));
    return arrival;
}

void WaitingRoom::began(Id id, Clock::Micros now) {
    const auto it = held.find(id);
    if (it == held.end() || !it->second.kept || it->second.phase != Phase::Head) return;
    Held& h = it->second;
    // Uncounting must happen while `kept` is still true, since countKept only acts on kept ones.
    countKept(h, id, false);
    h.kept = false;
    h.arrived = now;
    setDeadline(id, h, now + limits.head);
}

void WaitingRoom::headCame(Id id, bool unproven, bool bodyFirst, Clock::Micros now) {
    const auto it = held.find(id);
    if (it == held.end() || it->second.phase != Phase::Head) return;
    Held& h = it->second;
    // Evictability depends on phase and `unproven`, so it is uncounted under the old values and
    // recounted under the new.
    countEvictable(h, id, false);
    h.unproven = unproven;
    if (bodyFirst) {
        h.phase = Phase::Body;
        // Only an unproven one has its deadline shortened; a proven one keeps what is left of its
        // head time.
        if (unproven) setDeadline(id, h, std::min(h.deadline, now + limits.body));
    } else {
        h.phase = Phase::Ready;
        h.fresh = true;
        ++readyCount;
    }
    countEvictable(h, id, true);
}

void WaitingRoom::bodyCame(Id id) {
    const auto it = held.find(id);
    if (it == held.end() || it->second.phase != Phase::Body) return;
    Held& h = it->second;
    h.phase = Phase::Ready;
    h.fresh = true;
    ++readyCount;
    // The deadline goes back to the request's whole time from `arrived`, the same one a Seat gets.
    setDeadline(id, h, h.arrived + limits.head);
}

void WaitingRoom::closing(Id id, Clock::Micros deadline) {
    const auto it = held.find(id);
    if (it == held.end()) return;
    Held& h = it->second;
    countEvictable(h, id, false);
    // Leaving Ready must drop the count, or anyReady would stay true.
    if (h.phase == Phase::Ready) --readyCount;
    h.phase = Phase::Closing;
    h.fresh = false;
    setDeadline(id, h, deadline);
    countEvictable(h, id, true);
}

void WaitingRoom::remove(Id id) {
    const auto it = held.find(id);
    if (it != held.end()) erase(it);
}

void WaitingRoom::place(bool all, Clock::Micros now, const std::function<bool(const Seat&)>& admit) {
    std::vector<std::pair<std::uint64_t, Id>> ready;
    for (auto& [id, h] : held) {
        if (h.phase == Phase::Ready && (all || h.fresh)) ready.emplace_back(h.order, id);
        // `fresh` is cleared on every entry, placed or not, so a later call without `all` skips
        // those already offered.
        h.fresh = false;
    }
    std::sort(ready.begin(), ready.end());
    // Each address's first before any address's second, and so on.
    std::map<Poco::Net::IPAddress, int> seen;
    std::vector<std::pair<int, Id>> rounds;
    rounds.reserve(ready.size());
    for (const auto& [order, id] : ready) rounds.emplace_back(seen[held.at(id).address]++, id);
    // Stable sort keeps arrival order within a round. Example: A(1), A(2), B(3) give rounds 0, 1,
    // 0 and are offered A(1), B(3), A(2).
    std::stable_sort(rounds.begin(), rounds.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [round, id] : rounds) {
        const auto it = held.find(id);
        const Held& h = it->second;
        Seat seat;
        seat.id = id;
        seat.address = &h.address;
        seat.unproven = h.unproven;
        seat.deadline = h.arrived + limits.head;
        if (h.unproven) seat.deadline = std::min(seat.deadline, now + limits.body);
        // Erasing by iterator is sound here because `rounds` holds ids, not iterators into `held`.
        if (admit(seat)) erase(it);
    }
}

std::vector<WaitingRoom::Id> WaitingRoom::expire(Clock::Micros now) {
    std::vector<Id> out;
    // Each erase removes the front pair from `deadlines`, so the loop moves on.
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
        const Id id = deadlines.begin()->second;
        out.push_back(id);
        erase(held.find(id));
    }
    return out;
}

std::size_t WaitingRoom::keptCount(const Poco::Net::IPAddress& address) const {
    const auto it = keptIdle.find(address);
    return it == keptIdle.end() ? 0 : it->second.size();
}

WaitingRoom::Id WaitingRoom::oldestKept(const Poco::Net::IPAddress& address) const {
    const auto it = keptIdle.find(address);
    return it == keptIdle.end() ? -1 : it->second.begin()->second;
}

void WaitingRoom::count(ByAddress& byAddress, const Held& h, Id id, bool add) {
    if (add) {
        byAddress[h.address].emplace(h.order, id);
        return;
    }
    const auto it = byAddress.find(h.address);
    if (it == byAddress.end()) return;
    it->second.erase(h.order);
    // Empty per-address maps are dropped so arrive and oldestKept can call begin() on any entry
    // found.
    if (it->second.empty()) byAddress.erase(it);
}

void WaitingRoom::countKept(const Held& h, Id id, bool add) {
    if (h.kept) count(keptIdle, h, id, add);
}

Clock::Micros WaitingRoom::nextDeadline() const {
    return deadlines.empty() ? Clock::kNoDeadline : deadlines.begin()->first;
}

void WaitingRoom::setDeadline(Id id, Held& h, Clock::Micros deadline) {
    // The old pair is found by the stored deadline, so `h.deadline` must always match its entry in
    // `deadlines`.
    deadlines.erase({h.deadline, id});
    h.deadline = deadline;
    deadlines.emplace(deadline, id);
}

void WaitingRoom::countEvictable(const Held& h, Id id, bool add) {
    if (evictable(h)) count(evictables, h, id, add);
}

void WaitingRoom::erase(std::unordered_map<Id, Held>::iterator it) {
    // All indexes are cleared before `held.erase`, since `h` refers into the map entry.
    const Held& h = it->second;
    deadlines.erase({h.deadline, it->first});
    countEvictable(h, it->first, false);
    countKept(h, it->first, false);
    if (h.phase == Phase::Ready) --readyCount;
    held.erase(it);
}
