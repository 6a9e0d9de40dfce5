/*
 * Carries commands from any thread to the client thread under one mutex. give queues a Pending
 * whose deadline is kCommandWindowUs after it was given, and writes its value into the cache at
 * once when the session is live. take hands the client thread the commands given up to a time,
 * applying any write still deferred, and written marks each one Sent or drops it. sent waits on
 * the settled condition until the state leaves Waiting or the deadline passes, then until it
 * leaves Writing. Dropping a command runs its undo, and end drops every queued command, latest
 * first.
 */
#include "console/DhdSession.h"

#include <algorithm>
#include <atomic>

namespace {

// Session numbers are unique across clients, so a replaced client never repeats one.
std::atomic<std::uint64_t> lastNumber{0};

}  // namespace

// The state goes from Waiting to Writing to Sent, or to Dropped from Waiting or Writing; applied
// records whether apply already ran.
struct DhdSession::Pending {
    enum class State { Waiting, Writing, Sent, Dropped };
    Command command;
    Clock::Micros given{0};
    Clock::Micros deadline{0};
    std::function<void()> undo;
    bool applied = false;
    State state = State::Waiting;
};

DhdSession::DhdSession(Clock& clock_, std::function<void()> wake_) : clock(clock_), wake(std::move(wake_)) {}

DhdSession::Ticket DhdSession::give(Command command) {
    std::lock_guard<std::mutex> guard(lock);
    // An Offline session never queues a command; the ticket reads as dropped at once.
    if (phase == Phase::Offline) return refused();
    auto pending = std::make_shared<Pending>();
    pending->command = std::move(command);
    pending->given = clock.now();
    pending->deadline = pending->given + Clock::Micros(kCommandWindowUs);
    // The cache holds this session's list only once it is live.
    if (phase == Phase::Live) {
        if (pending->command.apply) pending->undo = pending->command.apply();
        pending->applied = true;
    }
    queue.push_back(pending);
    // The client thread looks at the whole queue after a wake, so one wake per batch is enough.
    if (phase == Phase::Live && queue.size() == 1) wake();
    return pending;
}

DhdSession::Ticket DhdSession::refused() {
    auto pending = std::make_shared<Pending>();
    pending->state = Pending::State::Dropped;
    return pending;
}

bool DhdSession::sent(const Ticket& ticket) {
    using State = Pending::State;
    std::unique_lock<std::mutex> guard(lock);
    // A ticket still Waiting at its deadline is taken out of the queue before it is dropped, so
    // take can never hand it out later.
    clock.waitUntil(guard, settled, ticket->deadline, [&] { return ticket->state != State::Waiting; });
    if (ticket->state == State::Waiting) {
        queue.erase(std::remove(queue.begin(), queue.end(), ticket), queue.end());
        _drop(*ticket);
    }
    // A write under way is bounded by the connection's send timeout, not by any clock.
    settled.wait(guard, [&] { return ticket->state != State::Writing; });
    return ticket->state == State::Sent;
}

std::uint64_t DhdSession::live() const {
    std::lock_guard<std::mutex> guard(lock);
    return number;
}

void DhdSession::open() {
    std::lock_guard<std::mutex> guard(lock);
    phase = Phase::Opening;
}

bool DhdSession::listArrived(const std::function<void()>& store) {
    std::lock_guard<std::mutex> guard(lock);
    store();
    if (phase != Phase::Opening) return false;
    phase = Phase::Live;
    // Numbers start at 1 and grow with each session, so 0 can mean "no live session".
    number = ++lastNumber;
    return true;
}

bool DhdSession::end() {
    std::lock_guard<std::mutex> guard(lock);
    const bool wasLive = phase == Phase::Live;
    phase = Phase::Offline;
    number = 0;
    // What came later is undone first: each undo finds the value its command wrote.
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) _drop(**it);
    queue.clear();
    return wasLive;
}

std::vector<DhdSession::Outgoing> DhdSession::take(Clock::Micros givenUpTo) {
    std::vector<Outgoing> out;
    std::lock_guard<std::mutex> guard(lock);
    if (phase != Phase::Live || queue.empty()) return out;
    const Clock::Micros now = clock.now();
    std::deque<Ticket> later;
    for (auto& pending : queue) {
        // Checked before anything else, so an expired command is dropped even if it was given
        // before givenUpTo.
        if (now >= pending->deadline) {
            _drop(*pending);
            continue;
        }
        // Commands that are not yet due keep their order in `later`, which becomes the new queue.
        if (pending->given > givenUpTo) {
            later.push_back(std::move(pending));
            continue;
        }
        // A command given while the connection was opening writes into the cache only now, once
        // the session's list is there.
        if (!pending->applied) {
            if (pending->command.apply) pending->undo = pending->command.apply();
            pending->applied = true;
        }
        pending->state = Pending::State::Writing;
        out.push_back({pending->command.build(), pending});
    }
    queue.swap(later);
    // Wakes every waiter in sent() whose ticket just became Writing or Dropped.
    settled.notify_all();
    return out;
}

bool DhdSession::waiting() const {
    std::lock_guard<std::mutex> guard(lock);
    return phase == Phase::Live && !queue.empty();
}

void DhdSession::written(Outgoing& out, bool onWire) {
    std::lock_guard<std::mutex> guard(lock);
    if (onWire) {
        out.ticket->state = Pending::State::Sent;
        settled.notify_all();
    } else {
        _drop(*out.ticket);
    }
}

void DhdSession::_drop(Pending& pending) {
    // The undo is cleared after it runs, so dropping the same command twice cannot run it again.
    if (pending.undo) pending.undo();
    pending.undo = nullptr;
    pending.state = Pending::State::Dropped;
    settled.notify_all();
}
