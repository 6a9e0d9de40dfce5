/*
 * Closes a JACK client once its shutdown callback ran, or after kWait.
 */
#include "midi/ports/JackCallback.h"

#include <jack/jack.h>

void JackShutdownHeard::closeOnceHeard(jack_client_t* client) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, kWait, [this] { return heard; });
    }
    jack_client_close(client);
}
