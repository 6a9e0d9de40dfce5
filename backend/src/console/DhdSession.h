#pragma once

#include "core/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// What every caller of a DHD client means by "a live session": on a connection that
// still answers, the console accepted the login and sent its fader list. A live session
// has a number, unique across clients, until it ends; there is none at any other time.
//
// Commands pass through here on their way to the client thread. One given while no
// connection is open is dropped at once; one given while a connection opens waits for
// its session to go live. A command not taken for the wire within kCommandWindowUs of
// being given, or still waiting when the session ends, is dropped: it is never sent
// later, and a new session starts with none from before it. A dropped command takes
// its value back out of the cache.
class DhdSession {
public:
    static constexpr std::int64_t kCommandWindowUs = 1'000'000;

    struct Command {
        // The request text, built as the command goes out, so message ids run in the order sent.
        std::function<std::string()> build;
        // Writes the command's value into the cache; returns how to take it back out, or nothing.
        std::function<std::function<void()>()> apply;
    };
    struct Pending;
    // What became of one command: see sent().
    using Ticket = std::shared_ptr<Pending>;
    struct Outgoing {
        std::string text;
        Ticket ticket;
    };

    // `wake` ends the client thread's wait: a command came for a live session.
    DhdSession(Clock& clock, std::function<void()> wake);
    DhdSession(const DhdSession&) = delete;
    DhdSession& operator=(const DhdSession&) = delete;

    // From any thread.
    Ticket give(Command command);
    // The ticket of a command refused before it was given.
    static Ticket refused();
    // Waits, on the clock, until the command went out in a live session (true) or was
    // dropped (false): at most the command window, and then the write under way.
    bool sent(const Ticket& ticket);
    // The live session's number; 0 while there is none.
    std::uint64_t live() const;
    // fn(live()) under the session's lock, for what must be read together with it.
    template <typename Fn>
    auto read(Fn fn) const {
        std::lock_guard<std::mutex> guard(lock);
        return fn(number);
    }

    // The client thread's side.
    // A connection opened: commands given from now on wait for its session.
    void open();
    // The session's fader list arrived: `store` puts it into the cache, and the session is
    // live from that moment. True when it went live now.
    bool listArrived(const std::function<void()>& store);
    // The session ended: the commands it did not send are dropped. True when it had been live.
    bool end();
    // While live: the commands given up to `givenUpTo` to write now, in the order given;
    // those past their window are dropped, later ones wait.
    std::vector<Outgoing> take(Clock::Micros givenUpTo);
    // While live: commands wait to be taken.
    bool waiting() const;
    // The outcome of writing a command that take() handed out.
    void written(Outgoing& out, bool onWire);

private:
    enum class Phase { Offline, Opening, Live };

    // Call with the lock held.
    void _drop(Pending& pending);

    Clock& clock;
    const std::function<void()> wake;
    mutable std::mutex lock;
    std::condition_variable settled;
    Phase phase = Phase::Offline;
    std::uint64_t number = 0;
    std::deque<Ticket> queue;
};
