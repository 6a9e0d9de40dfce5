#pragma once

#include <atomic>
#include <mutex>

// A flag other threads can poll for: its descriptor is readable while it is set.
class PollFlag {
public:
    PollFlag();
    ~PollFlag();
    PollFlag(const PollFlag&) = delete;
    PollFlag& operator=(const PollFlag&) = delete;

    void set();
    void clear();
    bool isSet() const { return on.load(); }
    int fd() const { return readEnd; }

private:
    std::mutex mutex;
    std::atomic<bool> on{false};
    int readEnd = -1;
    int writeEnd = -1;
};
