#pragma once

#include "console/CommandClearance.h"
#include "console/ConsoleControl.h"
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
// connection that still answers, the console accepted the login, its channel list arrived
// and it answered a probe of this connection (a proof of life). A live session has a
// number, unique across clients, until it ends; there is none at any other time.
//
// Commands pass through here on their way to the client thread. One given while no
// connection is open is dropped at once; one given while a connection opens waits for
// its session to go live. A command is handed to the wire only once the console answered
// a probe sent after it was given (CommandClearance). One not handed out within
// kCommandWindowUs of being given, or still waiting when the session ends, is dropped: it
// is never sent later, a new session starts with none from before it, and its ticket
// tells why. A dropped command takes its value back out of the cache.
//
// Newest value wins: a command that names its control replaces one for the same control
// still waiting for its proof, and keeps that one's place in the queue, its mark (the probe
// that clears it) and its window: the rule above holds for the oldest value of the control
// not yet sent, so while the hand moves each round trip carries the newest value. The replaced one is answered Superseded at once; the
// newer one, if dropped, takes the cache back to what the console had before either.
// The session also decides when a probe is wanted: a command that needs one not yet sent
// wakes the client thread, so every command waits one round trip, never two.
class ConsoleSession {
public:
    // Fits one probe's round trip of up to 0.5 s with room to spare.
    static constexpr std::int64_t kCommandWindowUs = 1'000'000;
    // Every frame to a console is written whole within this, else its session ends: a
    // console that reads slowly holds no caller beyond the command window.
    static constexpr std::int64_t kWriteWithinUs = 1'000'000;
    // Commands waiting at most; the oldest gives way to a new one.
    static constexpr std::size_t kMaxWaiting = 256;

    // What every door tells the caller of a Superseded command.
    static constexpr const char* kSupersededText = "superseded by a newer value";

    // What became of a command.
    enum class Outcome {
        Sent,       // written in a live session
        Offline,    // no live session, or it ended first
        NoAnswer,   // the console answered no probe within the window
        NoChannel,  // refused before it was given: no such channel, or a value it cannot take
        Superseded, // a newer command for the same control took its place before it went out
    };

    struct Command {
        // The request, built as the command goes out, so message ids run in the order sent.
        std::function<std::string()> build;
        // Writes the command's value into the cache; returns how to take it back out, or nothing.
        std::function<std::function<void()>()> apply;
        // The control it sets; none: it is never replaced.
        std::optional<ControlKey> key;
    };
    struct Pending;
    // What became of one command: see outcome().
    using Ticket = std::shared_ptr<Pending>;
    struct Outgoing {
        std::string text;
        Ticket ticket;
    };

    // `wake` ends the client thread's wait: a command wants a probe not yet sent.
    ConsoleSession(Clock& clock, std::function<void()> wake);
    ConsoleSession(const ConsoleSession&) = delete;
    ConsoleSession& operator=(const ConsoleSession&) = delete;

    // From any thread.
    Ticket give(Command command);
    // The ticket of a command refused before it was given; `reason` says why where the
    // outcome alone does not (a channel without that switch, a level outside its range).
    static Ticket refused(Outcome why, std::string reason = {});
    static std::string reason(const Ticket& ticket);
    // Waits, on the clock, until the command went out in a live session or was dropped:
    // at most the command window, and then the write under way (bounded by its deadline).
    Outcome outcome(const Ticket& ticket);
    bool sent(const Ticket& ticket) { return outcome(ticket) == Outcome::Sent; }
    // For a caller that must not block: the outcome when there is one now (a command whose
    // window ended is dropped here), else nothing.
    std::optional<Outcome> settled(const Ticket& ticket);
    // How long the command may still wait for its proof; nothing once it is being written or
    // settled (then `notify` of whenSettled comes without a deadline of the caller's).
    std::optional<Clock::Micros> left(const Ticket& ticket) const;
    // `notify` runs once the command settles (at once when it has), on whichever thread
    // settles it and under the session's lock: it may only wake its owner.
    void whenSettled(const Ticket& ticket, std::function<void()> notify);
    // The live session's number; 0 while there is none.
    std::uint64_t live() const;
    // The session's channel list arrived (it may still wait for its proof of life).
    bool listed() const;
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
    // is live from that moment once the console answered a probe. True when it went live now.
    bool listArrived(const std::function<void()>& store);
    // The session ended: the commands it did not send are dropped. True when it had been live.
    bool end();
    // A probe goes out now (see CommandClearance): its number.
    std::uint64_t probeSent();
    // The console answered probe `number` (false: no probe of ours), or the oldest one.
    // The first answer is the session's proof of life: with its list there, it goes live.
    bool answered(std::uint64_t number);
    bool answeredOldest();
    // When the oldest unanswered probe went out.
    std::optional<Clock::Micros> oldestUnanswered() const;
    // Commands wait for a probe that has not been sent yet (also while the session opens).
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
    void _settle(Pending& pending, Outcome outcome);
    void _expire(Clock::Micros now);
    void _goLiveIfReady();

    Clock& clock;
    const std::function<void()> wake;
    mutable std::mutex lock;
    std::condition_variable settledCv;
    Phase phase = Phase::Offline;
    std::uint64_t number = 0;
    std::deque<Ticket> queue;
    CommandClearance clearance;
    std::uint64_t droppedCount = 0;
    bool isListed = false;
    bool proven = false;
    // The probe count at the last wake: one wake per probe wanted.
    std::optional<std::uint64_t> wokenAt;
};
