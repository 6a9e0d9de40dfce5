#include "core/GuessPause.h"

#include <algorithm>

GuessPause::GuessPause(int wrongBeforePause, Clock::Micros pause) : attempts(wrongBeforePause), length(pause) {}

bool GuessPause::begin(const std::string& address, Clock::Micros now) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!entries.count(address)) makeRoomLocked(now);
    Entry& e = entries[address];
    if (e.count >= attempts) {
        if (now - e.last < length) return false;
        // The pause is over: the next wrong attempt starts another one.
        e.reported = false;
    }
    ++e.count;
    e.last = now;
    return true;
}

void GuessPause::right(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(address);
}

void GuessPause::unchecked(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(address);
    if (it != entries.end() && --it->second.count <= 0) entries.erase(it);
}

bool GuessPause::wrong(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(address);
    if (it == entries.end() || it->second.count < attempts || it->second.reported) return false;
    it->second.reported = true;
    return true;
}

void GuessPause::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
}

void GuessPause::makeRoomLocked(Clock::Micros now) {
    if (entries.size() < kMaxTracked) return;
    for (auto it = entries.begin(); it != entries.end();)
        it = now - it->second.last >= length ? entries.erase(it) : std::next(it);
    if (entries.size() >= kMaxTracked)
        entries.erase(std::min_element(entries.begin(), entries.end(),
                                       [](const auto& a, const auto& b) { return a.second.last < b.second.last; }));
}
