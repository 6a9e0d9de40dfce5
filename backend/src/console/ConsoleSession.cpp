#include "console/ConsoleSession.h"

#include <algorithm>
#include <atomic>
#include <utility>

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
    std::function<void()> onSettled;
    std::string reason;  // of a refusal, when it is not the outcome's own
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
    auto pending = std::make_shared<Pending>();
    pending->command = std::move(command);
    pending->deadline = now + Clock::Micros(kCommandWindowUs);
    pending->mark = clearance.mark();
    // The cache holds this session's list only once it is live.
    if (phase == Phase::Live) {
        if (pending->command.apply) pending->undo = pending->command.apply();
        pending->applied = true;
    }
    const auto& key = pending->command.key;
    const auto older = !key ? queue.end() : std::find_if(queue.begin(), queue.end(), [&key](const Ticket& t) {
        return t->command.key == key;
    });
    if (older != queue.end()) {
        // Undone in turn, the newer value goes back to what the older one found: what the
        // console has, as the older one never went out.
        auto newer = std::move(pending->undo);
        auto earlier = std::exchange((*older)->undo, nullptr);
        if (newer || earlier)
            pending->undo = [newer = std::move(newer), earlier = std::move(earlier)] {
                if (newer) newer();
                if (earlier) earlier();
            };
        // It takes the older one's place, probe and window: the proof that clears it is one
        // the console gave after the oldest value not yet sent, so while the hand moves each
        // round trip carries the newest value, and a console that stopped answering gets none.
        pending->mark = (*older)->mark;
        pending->deadline = (*older)->deadline;
        Ticket replaced = std::exchange(*older, pending);
        _drop(*replaced, Outcome::Superseded);
    } else {
        if (queue.size() >= kMaxWaiting) {
            _drop(*queue.front(), phase == Phase::Live ? Outcome::NoAnswer : Outcome::Offline);
            queue.pop_front();
        }
        queue.push_back(pending);
    }
    // A probe sent before this command proves nothing for it: one more is wanted, and the
    // client thread hears of it once per probe, whatever else waits.
    if (clearance.needsProbe(pending->mark) && wokenAt != pending->mark) {
        wokenAt = pending->mark;
        wake();
    }
    return pending;
}

ConsoleSession::Ticket ConsoleSession::refused(Outcome why, std::string reason) {
    auto pending = std::make_shared<Pending>();
    pending->state = Pending::State::Done;
    pending->outcome = why;
    pending->reason = std::move(reason);
    return pending;
}

std::string ConsoleSession::reason(const Ticket& ticket) { return ticket ? ticket->reason : std::string(); }

ConsoleSession::Outcome ConsoleSession::outcome(const Ticket& ticket) {
    using State = Pending::State;
    std::unique_lock<std::mutex> guard(lock);
    clock.waitUntil(guard, settledCv, ticket->deadline, [&] { return ticket->state != State::Waiting; });
    if (ticket->state == State::Waiting) {
        queue.erase(std::remove(queue.begin(), queue.end(), ticket), queue.end());
        _drop(*ticket, phase == Phase::Live ? Outcome::NoAnswer : Outcome::Offline);
    }
    // A write under way is bounded by the link's whole-frame deadline, not by this clock.
    settledCv.wait(guard, [&] { return ticket->state != State::Writing; });
    return ticket->outcome;
}

std::optional<ConsoleSession::Outcome> ConsoleSession::settled(const Ticket& ticket) {
    using State = Pending::State;
    std::lock_guard<std::mutex> guard(lock);
    if (ticket->state == State::Waiting && clock.now() >= ticket->deadline) {
        queue.erase(std::remove(queue.begin(), queue.end(), ticket), queue.end());
        _drop(*ticket, phase == Phase::Live ? Outcome::NoAnswer : Outcome::Offline);
    }
    if (ticket->state != State::Done) return std::nullopt;
    return ticket->outcome;
}

std::optional<Clock::Micros> ConsoleSession::left(const Ticket& ticket) const {
    std::lock_guard<std::mutex> guard(lock);
    if (ticket->state != Pending::State::Waiting) return std::nullopt;
    return std::max(Clock::Micros::zero(), ticket->deadline - clock.now());
}

void ConsoleSession::whenSettled(const Ticket& ticket, std::function<void()> notify) {
    std::lock_guard<std::mutex> guard(lock);
    if (ticket->state == Pending::State::Done) {
        notify();
        return;
    }
    ticket->onSettled = std::move(notify);
}

std::uint64_t ConsoleSession::live() const {
    std::lock_guard<std::mutex> guard(lock);
    return number;
}

bool ConsoleSession::listed() const {
    std::lock_guard<std::mutex> guard(lock);
    return isListed;
}

std::uint64_t ConsoleSession::dropped() const {
    std::lock_guard<std::mutex> guard(lock);
    return droppedCount;
}

void ConsoleSession::open() {
    std::lock_guard<std::mutex> guard(lock);
    phase = Phase::Opening;
    clearance = CommandClearance();
    isListed = false;
    proven = false;
    wokenAt.reset();
}

bool ConsoleSession::listArrived(const std::function<void()>& store) {
    std::lock_guard<std::mutex> guard(lock);
    store();
    if (phase != Phase::Opening) return false;
    isListed = true;
    _goLiveIfReady();
    return phase == Phase::Live;
}

void ConsoleSession::_goLiveIfReady() {
    if (phase != Phase::Opening || !isListed || !proven) return;
    phase = Phase::Live;
    number = ++lastNumber;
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
    isListed = false;
    proven = false;
    wokenAt.reset();
    return wasLive;
}

std::uint64_t ConsoleSession::probeSent() {
    std::lock_guard<std::mutex> guard(lock);
    return clearance.probeSent(clock.now());
}

bool ConsoleSession::answered(std::uint64_t probe) {
    std::lock_guard<std::mutex> guard(lock);
    if (!clearance.answered(probe)) return false;
    proven = true;
    _goLiveIfReady();
    return true;
}

bool ConsoleSession::answeredOldest() {
    std::lock_guard<std::mutex> guard(lock);
    if (!clearance.answeredOldest()) return false;
    proven = true;
    _goLiveIfReady();
    return true;
}

std::optional<Clock::Micros> ConsoleSession::oldestUnanswered() const {
    std::lock_guard<std::mutex> guard(lock);
    return clearance.oldestUnanswered();
}

bool ConsoleSession::needsProbe() const {
    std::lock_guard<std::mutex> guard(lock);
    return phase != Phase::Offline && !queue.empty() && clearance.needsProbe(queue.back()->mark);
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
        _settle(*out.ticket, Outcome::Sent);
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
    _settle(pending, why);
}

void ConsoleSession::_settle(Pending& pending, Outcome outcome) {
    const bool first = pending.state != Pending::State::Done;
    pending.state = Pending::State::Done;
    pending.outcome = outcome;
    settledCv.notify_all();
    if (first && pending.onSettled) std::exchange(pending.onSettled, nullptr)();
}
