#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

typedef struct _jack_client jack_client_t;

// libjack ends a client's threads by asynchronous cancellation, wherever they are: a
// callback of ours cancelled while it holds a lock (the logger's, a watch's) would
// leave that lock held for good. So callbacks on libjack's threads run `body` with
// cancellation held back; one that came meanwhile acts once `body` has returned.
template <class Body>
void uncancellable(Body&& body) {
    int was = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &was);
    body();
    ::pthread_setcancelstate(was, nullptr);
}

// Whether a client's shutdown callback has run: libjack has then read the last of what
// the gone server sent, and the client's notification thread holds none of its locks.
class JackShutdownHeard {
public:
    // From the shutdown callback.
    void note() {
        uncancellable([this] {
            std::lock_guard<std::mutex> lock(mutex);
            heard = true;
            changed.notify_all();
        });
    }

    // Closes a client of a server that is gone. Closing cancels the client's notification
    // thread wherever it is, and while it still reads the server's last notices it may hold
    // a lock of libjack's that would then stay held, so the close waits for the shutdown
    // callback; for a bounded time, since a client whose own server still runs hears none.
    void closeOnceHeard(jack_client_t* client);

    // For the next client.
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        heard = false;
    }

private:
    static constexpr std::chrono::seconds kWait{3};
    std::mutex mutex;
    std::condition_variable changed;
    bool heard = false;
};
