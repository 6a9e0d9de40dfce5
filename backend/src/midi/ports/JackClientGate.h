#pragma once

#include <functional>
#include <memory>

// libjack keeps one state per process for the server its clients talk to. Once a
// client has seen its server go, the next client opened anywhere in the process
// frees every client still open; a holder that closes such a client afterwards
// frees it twice and breaks the clients of the next server with it. So a holder of
// long-lived clients enlists here, and whoever opens a client of its own asks the
// holders first to let go of the clients of a server that is gone.
class JackClientGate {
public:
    // `letGoIfGone` closes the holder's clients when it knows their server has gone,
    // and must not open a client. Called until the returned ticket is dropped.
    static std::shared_ptr<void> enlist(std::function<void()> letGoIfGone);

    // Call before opening a client; never while holding a lock a holder takes.
    static void beforeOpen();
};
