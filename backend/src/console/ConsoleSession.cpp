#include "console/ConsoleSession.h"

#include <algorithm>
#include <atomic>

namespace {

// Session numbers are unique across clients, so a replaced client never repeats one.
std::atomic<std::uint64_t> lastNumber{0};

}  // namespace

struct ConsoleSession::Pending {
    enum class State { Waiting, Writing, Done };
    Command command;
    Clock::Micros deadline{0};
    // Probes sent when it was given (CommandClearance::mark).
    std::uint64_t mark = 0;
    std::function<void()> undo;
    bool applied = false;
    State state = State::Waiting;
    Outcome outcome = Outcome::Offline;
};

ConsoleSession::ConsoleSession(Clock& clock_, std::function<void()> wake_) : clock(clock_), wake(std::move(wake_)) {}

ConsoleSession::Ticket ConsoleSession::give(Command command) {
    std::lock_guard<std::mutex> guard(lock);
    if (phase == Phase::Offline) {
        ++droppedCount;
        return refused(Outcome::Offline);
    }
    const Clock::Micros now = clock.now();
    // Nobody may wait for a command (a surface's fader): the queue is cleared of the
    // expired on every command, whatever the console answers.
    _expire(now);
    if (queue.size() >= kMaxWaiting) {
        _drop(*queue.front(), phase == Phase::Live ? Outcome::NoAnswer : Outcome::Offline);
        queue.pop_front();
    }
    auto pending = std::make_shared<Pending>();
    pending->command = std::move(command);
    pending->deadline = now + Clock::Micros(kCommandWindowUs);
    pending->mark = clearance.mark();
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

ConsoleSession::Ticket ConsoleSession::refused(Outcome why) {
    auto pending = std::make_shared<Pending>();
    pending->state = Pending::State::Done;
    pending->outcome = why;
    return pending;
}

ConsoleSession::Outcome ConsoleSession::outcome(const Ticket& ticket) {
    using State = Pending::State;
    std::unique_lock<std::mutex> guard(lock);
    clock.waitUntil(guard, settled, ticket->deadline, [&] { return ticket->state != State::Waiting; });
    if (ticket->state == State::Waiting) {
        queue.erase(std::remove(queue.begin(), queue.end(), ticket), queue.end());
        _drop(*ticket, phase == Phase::Live ? Outcome::NoAnswer : Outcome::Offline);
    }
    // A write under way is bounded by the link's whole-frame deadline, not by this clock.
    settled.wait(guard, [&] { return ticket->state != State::Writing; });
    return ticket->outcome;
}

std::uint64_t ConsoleSession::live() const {
    std::lock_guard<std::mutex> guard(lock);
    return number;
}

std::uint64_t ConsoleSession::dropped() const {
    std::lock_guard<std::mutex> guard(lock);
    return droppedCount;
}

void ConsoleSession::open() {
    std::lock_guard<std::mutex> guard(lock);
    phase = Phase::Opening;
    clearance = CommandClearance();
}

bool ConsoleSession::listArrived(const std::function<void()>& store) {
    std::lock_guard<std::mutex> guard(lock);
    store();
    if (phase != Phase::Opening) return false;
    phase = Phase::Live;
    number = ++lastNumber;
    return true;
}

bool ConsoleSession::end() {
    std::lock_guard<std::mutex> guard(lock);
    const bool wasLive = phase == Phase::Live;
    phase = Phase::Offline;
    number = 0;
    // What came later is undone first: each undo finds the value its command wrote.
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) _drop(**it, Outcome::Offline);
    queue.clear();
    clearance = CommandClearance();
    return wasLive;
}

std::uint64_t ConsoleSession::probeSent() {
    std::lock_guard<std::mutex> guard(lock);
    return clearance.probeSent(clock.now());
}

bool ConsoleSession::answered(std::uint64_t probe) {
    std::lock_guard<std::mutex> guard(lock);
    return clearance.answered(probe);
}

bool ConsoleSession::answeredOldest() {
    std::lock_guard<std::mutex> guard(lock);
    return clearance.answeredOldest();
}

std::optional<Clock::Micros> ConsoleSession::oldestUnanswered() const {
    std::lock_guard<std::mutex> guard(lock);
    return clearance.oldestUnanswered();
}

bool ConsoleSession::needsProbe() const {
    std::lock_guard<std::mutex> guard(lock);
    return phase == Phase::Live && !queue.empty() && clearance.needsProbe(queue.back()->mark);
}

std::vector<ConsoleSession::Outgoing> ConsoleSession::take() {
    std::vector<Outgoing> out;
    std::lock_guard<std::mutex> guard(lock);
    if (phase != Phase::Live || queue.empty()) return out;
    _expire(clock.now());
    // Marks grow along the queue: the cleared ones are at its front.
    while (!queue.empty() && clearance.clears(queue.front()->mark)) {
        Ticket pending = std::move(queue.front());
        queue.pop_front();
        if (!pending->applied) {
            if (pending->command.apply) pending->undo = pending->command.apply();
            pending->applied = true;
        }
        pending->state = Pending::State::Writing;
        out.push_back({pending->command.build(), std::move(pending)});
    }
    return out;
}

bool ConsoleSession::waiting() const {
    std::lock_guard<std::mutex> guard(lock);
    return phase == Phase::Live && !queue.empty();
}

void ConsoleSession::written(Outgoing& out, bool onWire) {
    std::lock_guard<std::mutex> guard(lock);
    if (onWire) {
        out.ticket->state = Pending::State::Done;
        out.ticket->outcome = Outcome::Sent;
        settled.notify_all();
    } else {
        _drop(*out.ticket, Outcome::Offline);
    }
}

void ConsoleSession::_expire(Clock::Micros now) {
    const Outcome why = phase == Phase::Live ? Outcome::NoAnswer : Outcome::Offline;
    // Deadlines grow along the queue. What came later is undone first.
    std::size_t expired = 0;
    while (expired < queue.size() && now >= queue[expired]->deadline) ++expired;
    for (std::size_t i = expired; i > 0; --i) _drop(*queue[i - 1], why);
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(expired));
}

void ConsoleSession::_drop(Pending& pending, Outcome why) {
    if (pending.undo) pending.undo();
    pending.undo = nullptr;
    if (pending.state != Pending::State::Done) ++droppedCount;
    pending.state = Pending::State::Done;
    pending.outcome = why;
    settled.notify_all();
}
