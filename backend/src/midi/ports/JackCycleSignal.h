#pragma once

#include <cerrno>
#include <ctime>
#include <semaphore.h>

// A counting semaphore a JACK cycle may post to without a lock.
struct JackCycleSignal {
    sem_t sem;
    JackCycleSignal() { sem_init(&sem, 0, 0); }
    ~JackCycleSignal() { sem_destroy(&sem); }
    JackCycleSignal(const JackCycleSignal&) = delete;
    JackCycleSignal& operator=(const JackCycleSignal&) = delete;
    void post() { sem_post(&sem); }
    void wait() {
        while (sem_wait(&sem) != 0 && errno == EINTR) {
        }
    }
    // False when the deadline (CLOCK_REALTIME) passed first.
    bool waitUntil(const timespec& deadline) {
        int rc;
        while ((rc = sem_timedwait(&sem, &deadline)) != 0 && errno == EINTR) {
        }
        return rc == 0;
    }
};
