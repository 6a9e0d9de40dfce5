#pragma once

#include "core/Clock.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Hands a few costly slots (password derivations) to those who ask, fairly across
// addresses, so that a crowd of addresses asking without end cannot keep out one
// that asks now and then. An address whose last check was right goes before one
// never checked, and that before one whose last check was wrong; among equals, one
// that came back more often lately after it was sent away busy goes first, so that a
// user who tries again after "busy" is not put behind a crowd that asks now and then
// (only its next ask after "busy" may be one, and asking again at once earns nothing, nor
// does the time the service took to answer, to accept or to find a thread); then each ask adds one
// to its address's score, and a freed slot goes to the waiter whose address has the
// lowest score now (the earliest of equal ones), asks made while it waits counted. Both
// counts halve every `halfLife`. Waiting costs a thread, so it is
// bounded: one waiter per address, and `room` waiters in all; one beyond them is
// refused at once, unless it goes before the last waiter, which is refused in its place. A waiter that must not
// be refused (this machine's own password change) waits outside the room.
// Pure rule, no locking: the caller serialises every call and does the waiting.
class FairTurns {
public:
    using Ticket = std::uint64_t;
    enum class Turn { Granted, Waiting, Refused };
    struct Asked {
        Ticket ticket = 0;
        Turn turn = Turn::Refused;
    };
    // Addresses remembered (by AddressKey). Beyond this a newcomer takes the place of the
    // one sent away least lately, never of one waiting now; those whose last check was
    // right are kept apart, as many again, and never make room for the others.
    static constexpr std::size_t kMaxTracked = 1024;
    static constexpr std::size_t kMaxRight = 1024;
    // An ask that reached the door this long or longer after its address's busy answer
    // went out is one trying again.
    static constexpr Clock::Micros kRetryGap = std::chrono::milliseconds(500);

    FairTurns(int slots, std::size_t room, Clock::Micros halfLife);

    // Granted: a slot is the asker's, to release(). Waiting: ask turn() (or leave()) with the ticket.
    // Counts to the address's score. `arrived`: when the request reached the door (now when
    // not known); the time it then waited for a thread is no trying again.
    Asked ask(const std::string& address, Clock::Micros now, bool mayRefuse = true,
              Clock::Micros arrived = Clock::kNoDeadline);
    // An ask that wants no slot (refused before it came to one) still counts to the score;
    // the address's score after it.
    double count(const std::string& address, Clock::Micros now);
    // Where a waiter stands; once Granted or Refused it has been told, and its ticket is done.
    Turn turn(Ticket ticket);
    // The busy answer to `address`'s refused ask went out at `at`: its next ask is counted
    // from then, so a service slow to answer earns the crowd nothing.
    void answeredBusy(const std::string& address, Clock::Micros at);
    // The outcome of a slot's work for `address`: it showed the secret, or guessed wrong.
    void checked(const std::string& address, bool right);
    // True while the waiter's turn comes with the slots now held: fewer waiters go before
    // it than there are slots.
    bool soon(Ticket ticket, Clock::Micros now) const;
    // The waiter gives up (its deadline came): Granted when the slot came first (it must
    // release() it), else Refused.
    Turn leave(Ticket ticket);
    // A slot's holder is done with it: the next waiter's turn.
    void release(Clock::Micros now);

    int freeSlots() const { return free; }
    std::size_t waiting() const { return waiters.size(); }
    // The address's score at `now`, for tests and logs.
    double score(const std::string& address, Clock::Micros now) const;
    // Addresses remembered, for tests.
    std::size_t tracked() const { return scores.size(); }

private:
    struct Waiter {
        Ticket ticket;
        std::string address;
        bool mayRefuse;
    };
    // Served first: an address whose last check was right, then one never checked.
    enum Standing { Right, Unchecked, Wrong };
    struct Score {
        double value = 0;
        // Times it came back after it was sent away busy, halving as the value does.
        double cameBack = 0;
        // When it was last sent away busy, until it asks again.
        Clock::Micros sentAwayAt = Clock::kNoDeadline;
        Clock::Micros at{0};
        Standing standing = Unchecked;
    };
    Standing standingOf(const std::string& key) const;
    double decayed(double value, Clock::Micros at, Clock::Micros now) const;
    // The address's entry, brought to `now`; made, and room made for it, when new.
    Score& entry(const std::string& key, Clock::Micros now);
    void makeRoom(Clock::Micros now);
    // An ask of `address` ends refused: its sent-away count grows.
    void sentAway(const std::string& address, Clock::Micros now);
    // Served before: the waiter whose address scores lower, then the one that asked first.
    bool before(const Waiter& a, const Waiter& b, Clock::Micros now) const;
    // Of the refusable waiters, the one that would be refused first; end() when none.
    std::vector<Waiter>::iterator worst(Clock::Micros now);

    const int slots;
    int free;
    const std::size_t room;
    const Clock::Micros halfLife;
    Ticket nextTicket = 1;
    std::vector<Waiter> waiters;
    std::map<Ticket, Turn> told;
    std::map<std::string, Score> scores;
    std::size_t rightCount = 0;
    // The last time seen, for refusals told without a time of their own.
    Clock::Micros lastNow{0};
};
