/*
 * Implements the bus's bounded per-subscriber queues and the fan-out to them. broadcast wraps a
 * line once in a shared string and pushes that same pointer into each subscriber's queue. Each Sub
 * trims its own queue from the front by line count and byte cost, and pop waits on the Sub's
 * condition variable. close takes the subscriber set and the close watchers out from under the bus
 * lock before closing and calling them. A destroyed Sub reports the bytes still queued to
 * memoryFreed.
 */
#include "core/MidiEventBus.h"

#include "core/Clock.h"
#include "core/MemoryReturn.h"

#include <chrono>

// Each queue is charged the full text size, although all queues share one copy, so kMaxBytes
// bounds what one reader pins.
std::size_t MidiEventBus::Sub::cost(const Line& line) { return line->size() + sizeof(Line) + sizeof(std::string); }

MidiEventBus::Sub::~Sub() { memoryFreed(bytes); }

void MidiEventBus::Sub::push(const std::string& line) { push(std::make_shared<const std::string>(line)); }

void MidiEventBus::Sub::push(Line line) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A closed Sub ignores further pushes, so its byte count stops growing after close.
        if (closed) return;
        bytes += cost(line);
        lines.push_back(std::move(line));
        // Drops the oldest lines while either limit is exceeded, but always keeps the newest, so a
        // single line larger than kMaxBytes is still delivered on its own.
        while (lines.size() > 1 && (lines.size() > kMaxLines || bytes > kMaxBytes)) {
            bytes -= cost(lines.front());
            lines.pop_front();
        }
    }
    // Notifying and calling onLine after the Sub lock is released lets onLine call back into this
    // Sub, such as pop, without deadlocking on its non-recursive mutex.
    cv.notify_one();
    if (onLine) onLine();
}

std::size_t MidiEventBus::Sub::queuedBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

std::optional<std::string> MidiEventBus::Sub::pop(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    // A non-positive timeout is clamped to a zero wait, so pop(0) only checks what is queued.
    Clock::system().waitFor(lock, cv, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0),
                            [this] { return !lines.empty() || closed; });
    // Lines queued before close are still handed out; nullopt comes only once the queue is
    // drained.
    if (!lines.empty()) {
        // The text is copied out because the shared string may still sit in other subscribers'
        // queues.
        std::string line = *lines.front();
        bytes -= cost(lines.front());
        lines.pop_front();
        return line;
    }
    if (closed) return std::nullopt;
    return std::string();
}

void MidiEventBus::Sub::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    cv.notify_all();
    if (onLine) onLine();
}

MidiEventBus::~MidiEventBus() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& sub : subscribers) sub->close();
    subscribers.clear();
}

std::shared_ptr<MidiEventBus::Sub> MidiEventBus::subscribe(std::function<void()> onLine) {
    auto sub = std::make_shared<Sub>(std::move(onLine));
    std::lock_guard<std::mutex> lock(mutex);
    // Checking under the bus lock means a subscribe racing with close either lands in the set that
    // close swaps out or comes back already closed.
    if (closed)
        sub->close();
    else
        subscribers.insert(sub);
    return sub;
}

void MidiEventBus::close() {
    std::set<std::shared_ptr<Sub>> subs;
    std::map<std::uint64_t, std::function<void()>> called;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return;
        closed = true;
        // Swapping the set and the watchers out under the lock lets the closes and calls below run
        // with no bus mutex held, so a watcher may call forgetWatch or subscribe.
        subs.swap(subscribers);
        called.swap(watchers);
    }
    for (const auto& sub : subs) sub->close();
    for (auto& [id, fn] : called) fn();
}

std::uint64_t MidiEventBus::watchClose(std::function<void()> fn) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closed) {
            watchers.emplace(nextWatch, std::move(fn));
            // Ids start at 1 and only count up, so the 0 returned below names no stored watcher.
            return nextWatch++;
        }
    }
    fn();
    return 0;
}

void MidiEventBus::forgetWatch(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    watchers.erase(id);
}

void MidiEventBus::unsubscribe(const std::shared_ptr<Sub>& sub) {
    std::lock_guard<std::mutex> lock(mutex);
    subscribers.erase(sub);
}

void MidiEventBus::broadcast(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    // No shared string is allocated when nobody listens.
    if (subscribers.empty()) return;
    const auto shared = std::make_shared<const std::string>(line);
    for (const auto& sub : subscribers) sub->push(shared);
}
