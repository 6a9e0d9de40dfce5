/*
 * Counts the control API's sessions against a fixed number of places, with DoorShares deciding
 * each address's part, and keeps one entry per open session keyed by its ConnectionWake. A session
 * calls take before the upgrade, prove once it gives the token, yielded when its wake fires, and
 * give when it closes. One mutex guards held, isStopping and sessions. give signals `given`, so
 * waitForNone returns once the count reaches zero.
 */
#include "control/ControlPlaces.h"

#include "core/AddressKey.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

ConnectionWake::ConnectionWake() {
    // Both ends are non-blocking, so notify never stalls its caller and drain stops once the pipe
    // is empty.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw Poco::SystemException("wake pipe", std::strerror(errno));
}

ConnectionWake::~ConnectionWake() {
    ::close(fds[0]);
    ::close(fds[1]);
}

void ConnectionWake::notify() {
    const char byte = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const auto written = ::write(fds[1], &byte, 1);
}

void ConnectionWake::drain() {
    char buf[64];
    // Reads until read gives 0 or -1 (empty pipe), so one wait takes in every wake-up sent so far.
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
}

ControlPlaces::ControlPlaces(int places_, Clock& clock_)
    : places(places_), clock(clock_), shares(std::make_shared<DoorShares>(ShareLimits::of(places_))) {}

ControlPlaces::Slot ControlPlaces::take(ConnectionWake& wake, const Poco::Net::IPAddress& address, bool unproven,
                                        std::shared_ptr<void>& share) {
    std::lock_guard<std::mutex> guard(mutex);
    if (isStopping) return Slot::Stopping;
    const Clock::Micros now = clock.now();
    DoorShares::Admission admission = shares->admit(address, false, unproven);
    // An address that holds its part already takes no place from others.
    if (admission.refusal == DoorShares::Refusal::AddressFull) return Slot::Full;
    // With no ticket, or with every place held, a newcomer may still enter by making the oldest
    // eligible session yield. held may then exceed places for a while: with 4 places all held it
    // reaches 5 until the yielding one calls give.
    if (!admission.ticket || held >= places) {
        ConnectionWake* const oldest = _oldestToYield(now);
        if (!oldest) return Slot::Full;
        sessions[oldest].yielded = true;
        oldest->notify();
        // Counted beside the one that yields until that one has closed.
        if (!admission.ticket) admission = shares->admit(address, true, unproven);
    }
    share = admission.ticket;
    if (!share) return Slot::Full;
    ++held;
    // Only a remote unproven session can later be asked to yield; loopback and proven sessions
    // never are.
    sessions[&wake] = {now, unproven && !loopbackAddress(address), false};
    return Slot::Taken;
}

ConnectionWake* ControlPlaces::_oldestToYield(Clock::Micros now) {
    ConnectionWake* oldest = nullptr;
    // Starts one hold before now, so only sessions at least that old qualify, and each later pick
    // must be no newer than the last.
    Clock::Micros since = now - kUnprovenHoldBeforeYield;
    for (auto& [wake, session] : sessions) {
        if (!session.remoteUnproven || session.yielded || session.since > since) continue;
        since = session.since;
        oldest = wake;
    }
    return oldest;
}

void ControlPlaces::give(ConnectionWake& wake) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        --held;
        sessions.erase(&wake);
    }
    // Signalled after the lock is released; waitForNone re-checks held itself.
    given.notify_all();
}

void ControlPlaces::prove(ConnectionWake& wake, const std::shared_ptr<void>& share) {
    shares->prove(share);
    std::lock_guard<std::mutex> guard(mutex);
    // A session no longer listed is left alone; its share is still marked proven.
    if (const auto it = sessions.find(&wake); it != sessions.end()) it->second.remoteUnproven = false;
}

bool ControlPlaces::yielded(ConnectionWake& wake) {
    std::lock_guard<std::mutex> guard(mutex);
    const auto it = sessions.find(&wake);
    return it != sessions.end() && it->second.yielded;
}

int ControlPlaces::active() {
    std::lock_guard<std::mutex> guard(mutex);
    return held;
}

bool ControlPlaces::stopping() {
    std::lock_guard<std::mutex> guard(mutex);
    return isStopping;
}

void ControlPlaces::wakeAll(std::optional<bool> stop) {
    std::lock_guard<std::mutex> guard(mutex);
    // nullopt leaves the stopping flag as it is; true or false sets it.
    if (stop) isStopping = *stop;
    for (auto& [wake, session] : sessions) wake->notify();
}

int ControlPlaces::waitForNone(Clock::Micros deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    // Woken by give; at the deadline it returns how many places are still held.
    clock.waitUntil(lock, given, deadline, [this] { return held == 0; });
    return held;
}
