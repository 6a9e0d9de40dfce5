#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

// Publish/subscribe of event lines to streaming clients. Each subscriber has its
// own queue, bounded in lines and in bytes, so a stalled client never holds up a
// publisher and costs little memory: a line is kept once, however many queues hold it.
class MidiEventBus {
public:
    class Sub {
    public:
        static constexpr std::size_t kMaxLines = 500;
        // The bytes of lines a queue keeps (the newest; a larger line is kept alone).
        // A live channel follows up to 32 consoles: a few megabytes a reader at most.
        static constexpr std::size_t kMaxBytes = 128 * 1024;
        using Line = std::shared_ptr<const std::string>;

        Sub() = default;
        // `onLine` runs after each line comes and when the subscription closes, with no
        // lock held: for a reader that waits on several subscriptions at once.
        explicit Sub(std::function<void()> onLine) : onLine(std::move(onLine)) {}

        ~Sub();
        void push(const std::string& line);
        void push(Line line);
        // The oldest line; an empty text when the timeout passed; nothing once closed and drained.
        std::optional<std::string> pop(int timeoutMs);
        void close();
        // What the queue holds now, as counted against kMaxBytes.
        std::size_t queuedBytes();

    private:
        // What a line costs a queue, its own bookkeeping counted.
        static std::size_t cost(const Line& line);
        std::deque<Line> lines;
        std::size_t bytes = 0;
        std::mutex mutex;
        std::condition_variable cv;
        bool closed = false;
        const std::function<void()> onLine;
    };

    MidiEventBus() = default;
    // Wakes and closes every subscriber, so no stream thread waits on a bus that is gone.
    ~MidiEventBus();
    MidiEventBus(const MidiEventBus&) = delete;
    MidiEventBus& operator=(const MidiEventBus&) = delete;

    // A subscription of a closed bus is closed from the start.
    std::shared_ptr<Sub> subscribe(std::function<void()> onLine = {});
    void unsubscribe(const std::shared_ptr<Sub>& sub);
    void broadcast(const std::string& line);

    // Ends the bus for good, for a source that is gone: every subscription is closed
    // and every watcher called, on this thread with no bus lock held.
    void close();
    // Calls fn once when the bus closes, at once when it has closed already. The id
    // forgets it again.
    std::uint64_t watchClose(std::function<void()> fn);
    void forgetWatch(std::uint64_t id);

private:
    std::mutex mutex;
    std::set<std::shared_ptr<Sub>> subscribers;
    std::map<std::uint64_t, std::function<void()>> watchers;
    std::uint64_t nextWatch = 1;
    bool closed = false;
};
