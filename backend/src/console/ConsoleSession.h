#pragma once

#include "console/CommandClearance.h"
#include "core/Clock.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What every caller of a console client (DHD or Ember+) means by "a live session": on a
// connection that still answers, the console accepted the login and its channel list
// arrived. A live session has a number, unique across clients, until it ends; there is
// none at any other time.
//
// Commands pass through here on their way to the client thread. One given while no
// connection is open is dropped at once; one given while a connection opens waits for
// its session to go live. A command is handed to the wire only once the console answered
// a probe sent after it was given (CommandClearance). One not handed out within
// kCommandWindowUs of being given, or still waiting when the session ends, is dropped: it
// is never sent later, a new session starts with none from before it, and its ticket
// tells why. A dropped command takes its value back out of the cache.
class ConsoleSession {
public:
    // Fits one probe's round trip of up to 0.5 s with room to spare.
    static constexpr std::int64_t kCommandWindowUs = 1'000'000;
    // Every frame to a console is written whole within this, else its session ends: a
    // console that reads slowly holds no caller beyond the command window.
    static constexpr std::int64_t kWriteWithinUs = 1'000'000;
    // Commands waiting at most; the oldest gives way to a new one.
    static constexpr std::size_t kMaxWaiting = 256;

    // What became of a command.
    enum class Outcome {
        Sent,       // written in a live session
        Offline,    // no live session, or it ended first
        NoAnswer,   // the console answered no probe within the window
        NoChannel,  // refused before it was given: no such channel, or a value it cannot take
    };

    struct Command {
        // The request, built as the command goes out, so message ids run in the order sent.
        std::function<std::string()> build;
        // Writes the command's value into the cache; returns how to take it back out, or nothing.
        std::function<std::function<void()>()> apply;
    };
    struct Pending;
    // What became of one command: see outcome().
    using Ticket = std::shared_ptr<Pending>;
    struct Outgoing {
        std::string text;
        Ticket ticket;
    };

    // `wake` ends the client thread's wait: a command came for a live session.
    ConsoleSession(Clock& clock, std::function<void()> wake);
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // From any thread.
    Ticket give(Command command);
    // The ticket of a command refused before it was given.
    static Ticket refused(Outcome why);
    // Waits, on the clock, until the command went out in a live session or was dropped:
    // at most the command window, and then the write under way (bounded by its deadline).
    Outcome outcome(const Ticket& ticket);
    bool sent(const Ticket& ticket) { return outcome(ticket) == Outcome::Sent; }
    // The live session's number; 0 while there is none.
    std::uint64_t live() const;
    // Commands dropped unsent since this session object was made (any reason).
    std::uint64_t dropped() const;
    // fn(live()) under the session's lock, for what must be read together with it.
    template <typename Fn>
    auto read(Fn fn) const {
        std::lock_guard<std::mutex> guard(lock);
        return fn(number);
    }

    // The client thread's side.
    // A connection opened: commands given from now on wait for its session.
    void open();
    // The session's channel list arrived: `store` puts it into the cache, and the session
    // is live from that moment. True when it went live now.
    bool listArrived(const std::function<void()>& store);
    // The session ended: the commands it did not send are dropped. True when it had been live.
    bool end();
    // A probe goes out now (see CommandClearance): its number.
    std::uint64_t probeSent();
    // The console answered probe `number` (false: no probe of ours), or the oldest one.
    bool answered(std::uint64_t number);
    bool answeredOldest();
    // When the oldest unanswered probe went out.
    std::optional<Clock::Micros> oldestUnanswered() const;
    // Commands wait for a probe that has not been sent yet.
    bool needsProbe() const;
    // While live: the commands a probe's answer cleared, to write now in the order given;
    // those past their window are dropped, later ones wait.
    std::vector<Outgoing> take();
    // While live: commands wait to be taken.
    bool waiting() const;
    // The outcome of writing a command that take() handed out.
    void written(Outgoing& out, bool onWire);

private:
    enum class Phase { Offline, Opening, Live };

    // Call with the lock held.
    void _drop(Pending& pending, Outcome why);
    void _expire(Clock::Micros now);

    Clock& clock;
    const std::function<void()> wake;
    mutable std::mutex lock;
    std::condition_variable settled;
    Phase phase = Phase::Offline;
    std::uint64_t number = 0;
    std::deque<Ticket> queue;
    CommandClearance clearance;
    std::uint64_t droppedCount = 0;
};
