/*
 * Runs posted jobs one at a time on a single named thread. post appends to a deque under the mutex
 * and wakes the thread, which runs each job outside the lock. stop sets the flag, wakes the thread
 * and joins it.
 */
#include "core/MidiIoWorker.h"

#include <Poco/Logger.h>

#include <pthread.h>

#include <exception>

// Started in the body: the thread must not touch the mutex or queue before they exist.
MidiIoWorker::MidiIoWorker() {
    thread = std::thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "qv-io");  // tells it apart in a profile
}

MidiIoWorker::~MidiIoWorker() {
    stop();
    std::lock_guard<std::mutex> lock(mutex);
    tasks.clear();
}

void MidiIoWorker::post(Job job) {
    if (!job) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The flag is read under the same lock the thread uses, so a job posted after stop is
        // dropped rather than left queued.
        if (stopping) return;
        tasks.push_back(std::move(job));
    }
    cv.notify_one();
}

void MidiIoWorker::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
}

void MidiIoWorker::run() {
    auto& log = Poco::Logger::get("MidiIoWorker");
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [this] { return stopping || !tasks.empty(); });
            // The thread leaves only when the queue is empty, so jobs queued before stop still
            // run.
            if (tasks.empty()) return;
            job = std::move(tasks.front());
            tasks.pop_front();
        }
        // Exceptions are logged and swallowed, so one failing job never ends the thread.
        try {
            job();
        } catch (const std::exception& e) {
            log.warning(std::string("task threw: ") + e.what());
        } catch (...) {
            log.warning("task threw (unknown)");
        }
        // Releases the job's captured state now, rather than when the next job is assigned.
        job = nullptr;
    }
}
