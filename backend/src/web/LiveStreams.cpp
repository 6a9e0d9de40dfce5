/*
 * Bounds and tracks the long-lived streams of the web port. open() checks the closing flag, the
 * overall limit, the login session and the per-address share, then records a Ticket in `tickets`
 * under the one mutex; each Ticket's destructor removes itself and signals `ended`. The first
 * ticket opened on a session starts a watcher thread and a session-end subscription. Both drive
 * _endSessions, which wakes streams whose session has ended and cuts them kSessionEndGrace later.
 * closeAll() and the destructor are the two ways down: the first empties the set, the second stops
 * the watcher.
 */
#include "web/LiveStreams.h"

#include "core/Clock.h"
#include "web/UiAuth.h"

#include <algorithm>

// The close functions run with the mutex held: a ticket is removed under it too, so
// they never touch a stream that is already gone.

LiveStreams::Ticket::~Ticket() {
    // Taking the owner's mutex here means a close function run by closeAll or _endSessions has
    // finished before this ticket leaves the set; the notify lets _waitNoneOpen recheck.
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->tickets.erase(this);
    owner->ended.notify_all();
}

void LiveStreams::Ticket::onClose(std::function<void()> wakeFn, std::function<void()> cutFn) {
    std::lock_guard<std::mutex> lock(owner->mutex);
    wake = std::move(wakeFn);
    cut = std::move(cutFn);
    // closeAll and _endSessions only run `wake` when they first see the state, so a ticket whose
    // functions arrive later is woken here instead.
    if ((owner->isClosing || ended) && wake) wake();
    // Its session ended before it could be told: it has nothing of its own to say yet.
    if (ended && !cutDone && cut) {
        cut();
        cutDone = true;
    }
}

bool LiveStreams::Ticket::closing() const { return owner->closing(); }

// Asked anew on each call, so a logout is seen without waiting for the watcher.
bool LiveStreams::Ticket::sessionLive() const { return session.empty() || uiauth::sessionValid(session); }

bool LiveStreams::Ticket::sessionEnded() const {
    std::lock_guard<std::mutex> lock(owner->mutex);
    return ended;
}

LiveStreams::LiveStreams(std::size_t limit)
    : maxOpen(limit), shares(std::make_shared<DoorShares>(shareLimits(limit))) {}

LiveStreams::~LiveStreams() {
    // The subscription goes first, so no new callback arrives while the thread is being stopped.
    sessionWatch.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        watchStopping = true;
    }
    watchWoken.notify_all();
    if (watcher.joinable()) watcher.join();
}

std::unique_ptr<LiveStreams::Ticket> LiveStreams::open(const Poco::Net::IPAddress& client, const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex);
    if (isClosing || tickets.size() >= maxOpen) return nullptr;
    Clock::Micros endsAt = Clock::kNoDeadline;
    if (!session.empty()) {
        // Checked under the mutex that a session's end takes too: an end that comes after
        // this finds the ticket.
        const auto end = uiauth::sessionValid(session) ? uiauth::sessionEnd(session) : std::nullopt;
        if (!end) return nullptr;
        endsAt = *end;
    }
    // Asked last, so a refusal for another reason does not take a place of the address; the share
    // is held by the ticket for its life.
    std::shared_ptr<void> share = shares->admit(client).ticket;
    if (!share) return nullptr;
    // shared_from_this needs this object to be owned by a shared_ptr; each ticket keeps its owner
    // alive.
    std::unique_ptr<Ticket> ticket(new Ticket(shared_from_this(), std::move(share), session, endsAt));
    tickets.insert(ticket.get());
    if (!session.empty()) {
        if (!watcher.joinable()) {
            // The callback holds only a weak pointer, so the subscription does not keep this
            // object alive.
            sessionWatch = uiauth::watchSessionEnds([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->_sessionsEnded();
            });
            watcher = std::thread([this] { _watchSessions(); });
        }
        // Makes the watcher recompute its deadline so it includes this ticket's endsAt.
        watchDue = true;
        watchWoken.notify_all();
    }
    return ticket;
}

// Example: a session ending at `now` is woken with cutAt = now + 250 ms; a later pass at or after
// cutAt cuts it once. The result is the earliest endsAt of live tickets and cutAt of uncut ended
// ones, or kNoDeadline when none.
Clock::Micros LiveStreams::_endSessions(Clock::Micros now) {
    Clock::Micros next = Clock::kNoDeadline;
    for (Ticket* t : tickets) {
        if (t->session.empty()) continue;
        if (!t->ended && (now >= t->endsAt || !uiauth::sessionValid(t->session))) {
            t->ended = true;
            t->cutAt = now + kSessionEndGrace;
            if (t->wake) t->wake();
        }
        if (!t->ended) {
            next = std::min(next, t->endsAt);
        } else if (!t->cutDone && now >= t->cutAt) {
            if (t->cut) t->cut();
            t->cutDone = true;
        } else if (!t->cutDone) {
            next = std::min(next, t->cutAt);
        }
    }
    return next;
}

void LiveStreams::_sessionsEnded() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Runs on the subscription's thread; ends what is due at once rather than waiting for the
        // watcher's deadline.
        _endSessions(uiauth::clock().now());
        watchDue = true;
    }
    watchWoken.notify_all();
}

void LiveStreams::_watchSessions() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!watchStopping) {
        Clock& clock = uiauth::clock();
        const Clock::Micros next = _endSessions(clock.now());
        // The mutex is released only while waiting; watchDue is cleared after each wake, so one
        // request causes one extra pass.
        clock.waitUntil(lock, watchWoken, next, [this] { return watchDue || watchStopping; });
        watchDue = false;
    }
}

std::size_t LiveStreams::openCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return tickets.size();
}

bool LiveStreams::closing() const {
    std::lock_guard<std::mutex> lock(mutex);
    return isClosing;
}

bool LiveStreams::_waitNoneOpen(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds grace) {
    // Waits on the system clock, not the session clock; true when the set emptied within `grace`.
    return Clock::system().waitFor(lock, ended, grace, [this] { return tickets.empty(); });
}

bool LiveStreams::closeAll(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(mutex);
    // Never reset, so open() refuses from here on.
    isClosing = true;
    for (Ticket* t : tickets)
        if (t->wake) t->wake();
    if (_waitNoneOpen(lock, grace)) return true;
    for (Ticket* t : tickets)
        if (t->cut) t->cut();
    return _waitNoneOpen(lock, grace);
}
