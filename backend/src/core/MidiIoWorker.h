#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The one background thread for slow MIDI port work: jobs run one at a time,
// in the order they were posted, so callers never wait on the MIDI platform.
class MidiIoWorker {
public:
    using Job = std::function<void()>;

    MidiIoWorker();
    ~MidiIoWorker();
    MidiIoWorker(const MidiIoWorker&) = delete;
    MidiIoWorker& operator=(const MidiIoWorker&) = delete;

    // Dropped silently after stop. Callable from any thread, also from a job.
    void post(Job job);
    // Runs the jobs already queued, then ends the thread. Never call it from a job.
    void stop();

private:
    void run();

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> tasks;
    bool stopping = false;
    // Last: the thread starts in the constructor and must find the members above built.
    std::thread thread;
};
