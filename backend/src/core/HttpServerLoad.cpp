/*
 * Holds what one server's connections share and wakes pollers through its flags. admit wraps a
 * DoorShares ticket so that letting go of it raises `freed`. serving/served and queued/started
 * count threads in use and connections waiting for one. giveBack and takeKept hand kept-alive
 * connections to the waiting room, and stop/restart publish the stop. The counters and the kept
 * list change only under `mutex`.
 */
#include "core/HttpServerLoad.h"

#include <unistd.h>


HttpServerLoad::HttpServerLoad(int threads_)
    : threads(threads_), shares(std::make_shared<DoorShares>(ShareLimits::of(threads_))) {}

std::shared_ptr<void> HttpServerLoad::admit(const Poco::Net::IPAddress& address, bool unproven) {
    // The second argument is always passed as false here; a null ticket means no place was found,
    // and the caller gets null.
    DoorShares::Admission admission = shares->admit(address, false, unproven);
    if (!admission.ticket) return nullptr;
    void* const place = admission.ticket.get();
    // The result points at the ticket's object, but its deleter owns the ticket and a shared
    // `self`, so the load outlives every admitted connection. Dropping the last copy first
    // releases the place and then raises `freed` for those waiting.
    return std::shared_ptr<void>(place, [ticket = std::move(admission.ticket), self = shared_from_this()](void*) mutable {
        ticket.reset();
        // Already set: nobody has looked since, so no one needs telling again.
        if (!self->freed.isSet()) self->freed.set();
    });
}

void HttpServerLoad::prove(const std::shared_ptr<void>& ticket) {
    shares->prove(ticket);
    // A place among those for the unproven is free again for one that waits.
    if (!freed.isSet()) freed.set();
}

void HttpServerLoad::serving() {
    std::lock_guard<std::mutex> lock(mutex);
    ++busy;
}

void HttpServerLoad::served() {
    std::lock_guard<std::mutex> lock(mutex);
    --busy;
}

bool HttpServerLoad::queued() {
    std::lock_guard<std::mutex> lock(mutex);
    // A thread that is free or can still be started takes it at once.
    if (busy + queuedCount < threads) return false;
    ++queuedCount;
    waiting.set();
    return true;
}

void HttpServerLoad::started() {
    std::lock_guard<std::mutex> lock(mutex);
    // The count never goes below zero when started() follows clearQueue(); `waiting` drops only
    // when the last queued one has started.
    if (queuedCount > 0 && --queuedCount == 0) waiting.clear();
}

void HttpServerLoad::clearQueue() {
    std::lock_guard<std::mutex> lock(mutex);
    queuedCount = 0;
    waiting.clear();
}

bool HttpServerLoad::giveBack(const Kept& connection) {
    std::lock_guard<std::mutex> lock(mutex);
    // Once takeBack(false) has run, nothing is kept, and the descriptor stays with the caller to
    // close.
    if (!takingBack) return false;
    keptFds.push_back(connection);
    if (!kept.isSet()) kept.set();
    return true;
}

std::vector<HttpServerLoad::Kept> HttpServerLoad::takeKept() {
    std::lock_guard<std::mutex> lock(mutex);
    kept.clear();
    return std::exchange(keptFds, {});
}

void HttpServerLoad::takeBack(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    takingBack = on;
    if (on) return;
    // Switching off closes every connection given back but not yet taken, so none is left open in
    // the list.
    for (const Kept& connection : keptFds) ::close(connection.fd);
    keptFds.clear();
    kept.clear();
}

void HttpServerLoad::stop(Clock::Micros deadline) {
    // The deadline is stored before the flag is raised, so it is already in place when stopFd
    // turns readable.
    stopBy.store(deadline);
    stopping.set();
}

void HttpServerLoad::restart() {
    stopping.clear();
    stopBy.store(Clock::kNoDeadline);
}
