/*
 * Decides, without locking, who gets one of a fixed number of slots. ask() takes a free slot at
 * once, queues a Waiter, or refuses; when the room is full it may refuse the lowest-ranked
 * refusable waiter instead. release() hands a freed slot straight to the waiter that before()
 * ranks first and records the outcome in `told`, which turn() reports once. Scores are keyed by
 * addressKey and hold an ask count and a came-back count, both halving every halfLife, along with
 * the standing that checked() sets. entry(), makeRoom() and checked() bound the right and
 * not-right entries separately.
 */
#include "core/FairTurns.h"

#include "core/AddressKey.h"

#include <algorithm>
#include <cmath>

FairTurns::FairTurns(int slots_, std::size_t room_, Clock::Micros halfLife_)
    : slots(slots_), free(slots_), room(room_), halfLife(halfLife_) {}

double FairTurns::decayed(double value, Clock::Micros at, Clock::Micros now) const {
    if (now <= at || halfLife.count() <= 0) return value;
    // For example, a value of 8 two half-lives later is 8 × 2^-2 = 2. An unmoved clock or a
    // non-positive halfLife leaves the value as it is.
    return value * std::exp2(-static_cast<double>((now - at).count()) / static_cast<double>(halfLife.count()));
}

double FairTurns::score(const std::string& address, Clock::Micros now) const {
    const auto it = scores.find(addressKey(address));
    return it == scores.end() ? 0 : decayed(it->second.value, it->second.at, now);
}

FairTurns::Standing FairTurns::standingOf(const std::string& key) const {
    const auto it = scores.find(key);
    return it == scores.end() ? Unchecked : it->second.standing;
}

void FairTurns::makeRoom(Clock::Micros now) {
    // Only entries that are not Right count against kMaxTracked; Right ones are bounded in
    // checked().
    if (scores.size() - rightCount < kMaxTracked) return;
    const auto waits = [&](const std::string& key) {
        return std::any_of(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.address == key; });
    };
    // The one that came back least lately goes; of equals, one never checked before one
    // that guessed wrong (forgetting that would put it forward), then the one seen longest ago.
    auto out = scores.end();
    double outSentAway = 0;
    for (auto it = scores.begin(); it != scores.end(); ++it) {
        const Score& s = it->second;
        // Entries that are Right, or whose address waits now, are never taken. If every entry is
        // one of these, nothing is erased.
        if (s.standing == Right || waits(it->first)) continue;
        const double sent = decayed(s.cameBack, s.at, now);
        // The pair compares false before true, so of equal came-back counts an Unchecked entry
        // goes before a Wrong one, and then the older `at` goes.
        if (out == scores.end() || sent < outSentAway ||
            (sent == outSentAway && std::make_pair(s.standing != Unchecked, s.at) <
                                        std::make_pair(out->second.standing != Unchecked, out->second.at))) {
            out = it;
            outSentAway = sent;
        }
    }
    if (out != scores.end()) scores.erase(out);
}

FairTurns::Score& FairTurns::entry(const std::string& key, Clock::Micros now) {
    lastNow = std::max(lastNow, now);
    auto it = scores.find(key);
    if (it == scores.end()) {
        makeRoom(now);
        it = scores.emplace(key, Score{}).first;
    }
    Score& s = it->second;
    s.value = decayed(s.value, s.at, now);
    s.cameBack = decayed(s.cameBack, s.at, now);
    // max keeps `at` from moving back when an older time is given; decayed() then leaves values
    // unchanged.
    s.at = std::max(s.at, now);
    return s;
}

void FairTurns::sentAway(const std::string& address, Clock::Micros now) {
    entry(addressKey(address), now).sentAwayAt = now;
}

void FairTurns::answeredBusy(const std::string& address, Clock::Micros at) {
    const auto it = scores.find(addressKey(address));
    // Asked again meanwhile: that ask was its return.
    if (it == scores.end() || it->second.sentAwayAt == Clock::kNoDeadline) return;
    it->second.sentAwayAt = std::max(it->second.sentAwayAt, at);
}

void FairTurns::checked(const std::string& address, bool right) {
    const std::string key = addressKey(address);
    // A right one forgotten while its slot was under way is remembered again.
    auto it = scores.find(key);
    if (it == scores.end()) {
        // A wrong check for a forgotten address is not recorded; a right one recreates the entry
        // at lastNow.
        if (!right) return;
        entry(key, lastNow);
        it = scores.find(key);
    }
    const Standing was = it->second.standing;
    it->second.standing = right ? Right : Wrong;
    // rightCount moves only on a change: Right to Wrong takes one off, Unchecked or Wrong to Right
    // adds one.
    if (was == Right || !right) {
        if (was == Right && !right) --rightCount;
        return;
    }
    if (++rightCount <= kMaxRight) return;
    // Only a right check makes room here: the right one seen longest ago goes.
    auto oldest = scores.end();
    // The entry just made Right is never the one dropped.
    for (auto o = scores.begin(); o != scores.end(); ++o)
        if (o->second.standing == Right && o != it && (oldest == scores.end() || o->second.at < oldest->second.at))
            oldest = o;
    if (oldest != scores.end()) {
        scores.erase(oldest);
        --rightCount;
    }
}

bool FairTurns::before(const Waiter& a, const Waiter& b, Clock::Micros now) const {
    const Standing standingA = standingOf(a.address), standingB = standingOf(b.address);
    // The enum order makes Right go before Unchecked, and Unchecked before Wrong.
    if (standingA != standingB) return standingA < standingB;
    const auto ia = scores.find(a.address), ib = scores.find(b.address);
    const auto sent = [&](auto it) {
        return it == scores.end() ? 0.0 : decayed(it->second.cameBack, it->second.at, now);
    };
    const double sentA = sent(ia), sentB = sent(ib);
    // More came-back counts go first; after that a lower ask score goes first, and the ticket
    // settles ties.
    if (sentA != sentB) return sentA > sentB;
    const auto value = [&](auto it) { return it == scores.end() ? 0.0 : decayed(it->second.value, it->second.at, now); };
    const double scoreA = value(ia), scoreB = value(ib);
    return scoreA != scoreB ? scoreA < scoreB : a.ticket < b.ticket;
}

std::vector<FairTurns::Waiter>::iterator FairTurns::worst(Clock::Micros now) {
    auto found = waiters.end();
    // Each refusable waiter ranked after the current find replaces it, so the result is the
    // lowest-ranked one. Waiters that may not be refused are skipped.
    for (auto it = waiters.begin(); it != waiters.end(); ++it)
        if (it->mayRefuse && (found == waiters.end() || before(*found, *it, now))) found = it;
    return found;
}

double FairTurns::count(const std::string& address, Clock::Micros now) {
    Score& s = entry(addressKey(address), now);
    s.value += 1;
    return s.value;
}

FairTurns::Asked FairTurns::ask(const std::string& address, Clock::Micros now, bool mayRefuse,
                                Clock::Micros arrived) {
    Score& s = entry(addressKey(address), now);
    s.value += 1;
    // An arrival later than now counts as now.
    arrived = std::min(arrived, now);
    if (s.sentAwayAt != Clock::kNoDeadline) {
        // For example, busy answered at 1.0 s and an arrival at 1.6 s is a gap of 0.6 s, so
        // cameBack goes up by one; an arrival at 1.2 s earns nothing.
        if (arrived - s.sentAwayAt >= kRetryGap) s.cameBack += 1;
        // Only its first ask after "busy" comes back: served since, it was not sent away.
        s.sentAwayAt = Clock::kNoDeadline;
    }
    const Waiter asker{nextTicket++, addressKey(address), mayRefuse};
    const Ticket ticket = asker.ticket;
    // A slot is free only while nobody waits: release() hands it on at once.
    if (free > 0) {
        --free;
        return {ticket, Turn::Granted};
    }
    if (mayRefuse) {
        // This refusal does not call sentAway, so it sets no busy time that a later ask could
        // claim as a return.
        const bool addressWaits = std::any_of(waiters.begin(), waiters.end(),
                                              [&](const Waiter& w) { return w.mayRefuse && w.address == asker.address; });
        // Asking again while its own ask waits is no trying again after "busy".
        if (addressWaits) return {ticket, Turn::Refused};
        // Only refusable waiters count against room; the others wait outside it and are never
        // evicted.
        const std::size_t held = static_cast<std::size_t>(
            std::count_if(waiters.begin(), waiters.end(), [](const Waiter& w) { return w.mayRefuse; }));
        if (held >= room) {
            const auto out = worst(now);
            // The asker must rank strictly before the worst waiter to take its place; otherwise
            // the asker is refused. The evicted waiter learns of its refusal through turn().
            if (out == waiters.end() || !before(asker, *out, now)) {
                sentAway(asker.address, now);
                return {ticket, Turn::Refused};
            }
            told[out->ticket] = Turn::Refused;
            // The address is copied because erase invalidates the waiter.
            const std::string outAddress = out->address;
            waiters.erase(out);
            sentAway(outAddress, now);
        }
    }
    waiters.push_back(asker);
    return {ticket, Turn::Waiting};
}

FairTurns::Turn FairTurns::turn(Ticket ticket) {
    const auto it = told.find(ticket);
    if (it != told.end()) {
        const Turn t = it->second;
        told.erase(it);
        return t;
    }
    const bool waits =
        std::any_of(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    // A ticket neither recorded nor waiting reads as Refused, including one whose outcome was
    // already reported.
    return waits ? Turn::Waiting : Turn::Refused;
}

FairTurns::Turn FairTurns::leave(Ticket ticket) {
    const Turn t = turn(ticket);
    // A waiter that leaves counts as sent away, stamped with lastNow because leave() takes no
    // time.
    if (t == Turn::Waiting) {
        const auto it = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.ticket == ticket; });
        const std::string address = it->address;
        waiters.erase(it);
        sentAway(address, lastNow);
    }
    return t == Turn::Granted ? Turn::Granted : Turn::Refused;
}

bool FairTurns::soon(Ticket ticket, Clock::Micros now) const {
    const auto it = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiters.end()) return false;
    // For example, with 2 slots and one waiter ranked ahead, 1 < 2 gives true.
    const auto ahead = std::count_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return before(w, *it, now); });
    return ahead < slots;
}

void FairTurns::release(Clock::Micros now) {
    lastNow = std::max(lastNow, now);
    if (waiters.empty()) {
        // Only when nobody waits does the slot become free again.
        ++free;
        return;
    }
    const auto first = std::min_element(waiters.begin(), waiters.end(),
                                        [&](const Waiter& a, const Waiter& b) { return before(a, b, now); });
    // The slot passes directly to this waiter, so free is left unchanged.
    told[first->ticket] = Turn::Granted;
    waiters.erase(first);
}
