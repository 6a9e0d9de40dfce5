#include "web/LiveStreams.h"

#include "core/Clock.h"

// The close functions run with the mutex held: a ticket is removed under it too, so
// they never touch a stream that is already gone.

LiveStreams::Ticket::~Ticket() {
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->tickets.erase(this);
    owner->ended.notify_all();
}

void LiveStreams::Ticket::onClose(std::function<void()> wakeFn, std::function<void()> cutFn) {
    std::lock_guard<std::mutex> lock(owner->mutex);
    wake = std::move(wakeFn);
    cut = std::move(cutFn);
    if (owner->isClosing && wake) wake();
}

bool LiveStreams::Ticket::closing() const { return owner->closing(); }

LiveStreams::LiveStreams(std::size_t limit)
    : maxOpen(limit), shares(std::make_shared<DoorShares>(shareLimits(limit))) {}

std::unique_ptr<LiveStreams::Ticket> LiveStreams::open(const Poco::Net::IPAddress& client) {
    std::lock_guard<std::mutex> lock(mutex);
    if (isClosing || tickets.size() >= maxOpen) return nullptr;
    std::shared_ptr<void> share = shares->admit(client).ticket;
    if (!share) return nullptr;
    std::unique_ptr<Ticket> ticket(new Ticket(shared_from_this(), std::move(share)));
    tickets.insert(ticket.get());
    return ticket;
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
    return Clock::system().waitFor(lock, ended, grace, [this] { return tickets.empty(); });
}

bool LiveStreams::closeAll(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> lock(mutex);
    isClosing = true;
    for (Ticket* t : tickets)
        if (t->wake) t->wake();
    if (_waitNoneOpen(lock, grace)) return true;
    for (Ticket* t : tickets)
        if (t->cut) t->cut();
    return _waitNoneOpen(lock, grace);
}
