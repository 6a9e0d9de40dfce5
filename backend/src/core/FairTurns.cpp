#include "core/FairTurns.h"

#include <algorithm>
#include <cmath>

FairTurns::FairTurns(int slots_, std::size_t room_, Clock::Micros halfLife_)
    : slots(slots_), free(slots_), room(room_), halfLife(halfLife_) {}

double FairTurns::decayed(const Score& s, Clock::Micros now) const {
    if (now <= s.at || halfLife.count() <= 0) return s.value;
    return s.value * std::exp2(-static_cast<double>((now - s.at).count()) / static_cast<double>(halfLife.count()));
}

double FairTurns::score(const std::string& address, Clock::Micros now) const {
    const auto it = scores.find(address);
    return it == scores.end() ? 0 : decayed(it->second, now);
}

FairTurns::Standing FairTurns::standingOf(const std::string& address) const {
    const auto it = scores.find(address);
    return it == scores.end() ? Unchecked : it->second.standing;
}

void FairTurns::checked(const std::string& address, bool right) {
    const auto it = scores.find(address);
    if (it != scores.end()) it->second.standing = right ? Right : Wrong;
}

bool FairTurns::before(const Waiter& a, const Waiter& b, Clock::Micros now) const {
    const Standing standingA = standingOf(a.address), standingB = standingOf(b.address);
    if (standingA != standingB) return standingA < standingB;
    const double scoreA = score(a.address, now), scoreB = score(b.address, now);
    return scoreA != scoreB ? scoreA < scoreB : a.ticket < b.ticket;
}

std::vector<FairTurns::Waiter>::iterator FairTurns::worst(Clock::Micros now) {
    auto found = waiters.end();
    for (auto it = waiters.begin(); it != waiters.end(); ++it)
        if (it->mayRefuse && (found == waiters.end() || before(*found, *it, now))) found = it;
    return found;
}

double FairTurns::count(const std::string& address, Clock::Micros now) {
    if (!scores.count(address) && scores.size() >= kMaxTracked)
        scores.erase(std::min_element(scores.begin(), scores.end(), [&](const auto& a, const auto& b) {
            return decayed(a.second, now) < decayed(b.second, now);
        }));
    Score& s = scores[address];
    s.value = decayed(s, now) + 1;
    s.at = now;
    return s.value;
}

FairTurns::Asked FairTurns::ask(const std::string& address, Clock::Micros now, bool mayRefuse) {
    count(address, now);
    const Waiter asker{nextTicket++, address, mayRefuse};
    const Ticket ticket = asker.ticket;
    // A slot is free only while nobody waits: release() hands it on at once.
    if (free > 0) {
        --free;
        return {ticket, Turn::Granted};
    }
    if (mayRefuse) {
        const bool addressWaits = std::any_of(waiters.begin(), waiters.end(),
                                              [&](const Waiter& w) { return w.mayRefuse && w.address == address; });
        if (addressWaits) return {ticket, Turn::Refused};
        const std::size_t held = static_cast<std::size_t>(
            std::count_if(waiters.begin(), waiters.end(), [](const Waiter& w) { return w.mayRefuse; }));
        if (held >= room) {
            const auto out = worst(now);
            if (out == waiters.end() || !before(asker, *out, now)) return {ticket, Turn::Refused};
            told[out->ticket] = Turn::Refused;
            waiters.erase(out);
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
    return waits ? Turn::Waiting : Turn::Refused;
}

FairTurns::Turn FairTurns::leave(Ticket ticket) {
    const Turn t = turn(ticket);
    if (t == Turn::Waiting)
        waiters.erase(std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.ticket == ticket; }));
    return t == Turn::Granted ? Turn::Granted : Turn::Refused;
}

bool FairTurns::soon(Ticket ticket, Clock::Micros now) const {
    const auto it = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.ticket == ticket; });
    if (it == waiters.end()) return false;
    const auto ahead = std::count_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return before(w, *it, now); });
    return ahead < slots;
}

void FairTurns::release(Clock::Micros now) {
    if (waiters.empty()) {
        ++free;
        return;
    }
    const auto first = std::min_element(waiters.begin(), waiters.end(),
                                        [&](const Waiter& a, const Waiter& b) { return before(a, b, now); });
    told[first->ticket] = Turn::Granted;
    waiters.erase(first);
}
