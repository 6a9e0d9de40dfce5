#pragma once

#include "core/FairTurns.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

// The login's turns at its password derivations under a crowd of addresses that each
// guess now and then, on a simulated clock: two derivations at once, eight waiting, a
// wait of a second, counts halving in ten seconds, a derivation a quarter second. A user
// who logged in right before the flood asks once at 40 s; a newcomer from 20 s on tries
// again a second after every "busy". How long each waited for its slot.
struct LoginTurnsFlood {
    struct Result {
        Clock::Micros newcomerWaited = Clock::kNoDeadline;
        Clock::Micros knownWaited = Clock::kNoDeadline;
        std::size_t tracked = 0;
        int crowdAsks = 0;
    };
    static constexpr Clock::Micros kStep = std::chrono::milliseconds(10), kDerivation = std::chrono::milliseconds(250),
                                   kPatience = std::chrono::seconds(1), kRetry = std::chrono::seconds(1);

    // `crowd` addresses, each asking every 12.5 to 24.75 s, for a minute.
    static Result run(int crowd) {
        using namespace std::chrono_literals;
        const std::string known = "192.168.1.10", newcomer = "192.168.1.20";
        LoginTurnsFlood flood;
        std::vector<Clock::Micros> next;
        std::vector<std::string> crowdAddresses;
        for (int i = 0; i < crowd; ++i) {
            crowdAddresses.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
            next.push_back(1s + (13ms * i) % 18s);
        }
        flood.ask(known, 0s);
        flood.settle(kDerivation, {known});

        const Clock::Micros newcomerFrom = 20s, knownAt = 40s;
        Clock::Micros newcomerNext = newcomerFrom;
        bool knownAsked = false;
        Result result;
        for (Clock::Micros now = 1s; now < 60s; now += kStep) {
            for (std::size_t i = 0; i < crowdAddresses.size(); ++i)
                if (next[i] <= now) {
                    flood.ask(crowdAddresses[i], now);
                    ++result.crowdAsks;
                    next[i] = now + 12500ms + 250ms * static_cast<int>(i % 50);
                }
            if (!flood.granted.count(newcomer) && now >= newcomerNext && !flood.waits(newcomer)) {
                flood.ask(newcomer, now);
                newcomerNext = now + kRetry;
            }
            if (!knownAsked && now >= knownAt) {
                flood.ask(known, now);
                knownAsked = true;
            }
            flood.settle(now, {known, newcomer});
            if (flood.waits(newcomer)) newcomerNext = now + kRetry;
        }
        const auto waited = [&](const std::string& address, Clock::Micros from) {
            const auto it = flood.granted.find(address);
            return it == flood.granted.end() || it->second < from ? Clock::kNoDeadline : it->second - from;
        };
        result.newcomerWaited = waited(newcomer, newcomerFrom);
        result.knownWaited = waited(known, knownAt);
        result.tracked = flood.turns.tracked();
        return result;
    }

private:
    using Turn = FairTurns::Turn;
    FairTurns turns{2, 8, std::chrono::seconds(10)};
    struct Waiting {
        std::string address;
        FairTurns::Ticket ticket;
        Clock::Micros deadline;
    };
    struct Holding {
        std::string address;
        Clock::Micros done;
    };
    std::vector<Waiting> waiting;
    std::vector<Holding> holding;
    std::map<std::string, Clock::Micros> granted;  // the last time each address got a slot

    void ask(const std::string& address, Clock::Micros now) {
        const auto asked = turns.ask(address, now);
        if (asked.turn == Turn::Granted) {
            holding.push_back({address, now + kDerivation});
            granted[address] = now;
        }
        if (asked.turn == Turn::Waiting) waiting.push_back({address, asked.ticket, now + kPatience});
    }
    // Settles the waiters and the derivations due at `now`; `right` addresses show the password.
    void settle(Clock::Micros now, const std::vector<std::string>& right) {
        for (auto it = holding.begin(); it != holding.end();) {
            if (it->done > now) {
                ++it;
                continue;
            }
            turns.checked(it->address, std::find(right.begin(), right.end(), it->address) != right.end());
            turns.release(now);
            it = holding.erase(it);
        }
        for (auto it = waiting.begin(); it != waiting.end();) {
            Turn t = turns.turn(it->ticket);
            if (t == Turn::Waiting && now >= it->deadline) t = turns.leave(it->ticket);
            if (t == Turn::Waiting) {
                ++it;
                continue;
            }
            if (t == Turn::Granted) {
                holding.push_back({it->address, now + kDerivation});
                granted[it->address] = now;
            }
            it = waiting.erase(it);
        }
    }
    bool waits(const std::string& address) const {
        return std::any_of(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.address == address; }) ||
               std::any_of(holding.begin(), holding.end(), [&](const Holding& h) { return h.address == address; });
    }
};
