#include "control/ControlPlaces.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

ConnectionWake::ConnectionWake() {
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
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
}

ControlPlaces::ControlPlaces(int places_, Clock& clock_)
    : places(places_), clock(clock_), shares(std::make_shared<DoorShares>(ShareLimits::of(places_))) {}

ControlPlaces::Slot ControlPlaces::take(ConnectionWake& wake, const Poco::Net::IPAddress& address, bool unproven,
                                        std::shared_ptr<void>& share) {
    std::lock_guard<std::mutex> guard(mutex);
    if (isStopping) return Slot::Stopping;
    if (held >= places) return Slot::Full;
    share = shares->admit(address, false, unproven).ticket;
    if (!share) return Slot::Full;
    ++held;
    wakes.insert(&wake);
    return Slot::Taken;
}

void ControlPlaces::give(ConnectionWake& wake) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        --held;
        wakes.erase(&wake);
    }
    given.notify_all();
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
    if (stop) isStopping = *stop;
    for (auto* wake : wakes) wake->notify();
}

int ControlPlaces::waitForNone(Clock::Micros deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    clock.waitUntil(lock, given, deadline, [this] { return held == 0; });
    return held;
}
