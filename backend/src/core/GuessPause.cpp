/*
 * Counts attempts per remote address under a mutex and refuses them while the address is paused.
 * begin() counts an attempt before it is checked; right() resets the count and marks the entry
 * trusted; unchecked() takes a count back; wrong() reports a pause once, when the limit is
 * reached. Addresses beyond kMaxTracked guessers share one crowd Entry with a limit of attempts ×
 * kCrowdShare. Quiet guessers are forgotten lazily, and trusted entries are bounded on their own.
 */
#include "core/GuessPause.h"

#include "core/AddressKey.h"

#include <algorithm>

GuessPause::GuessPause(int wrongBeforePause, Clock::Micros pause) : attempts(wrongBeforePause), length(pause) {}

bool GuessPause::count(Entry& e, int limit, Clock::Micros now) const {
    // With attempts 3 and a 10 s pause, counts at 0, 1 and 2 s reach the limit. An attempt at 5 s
    // is refused, since 5 − 2 < 10. One at 12 s is counted, making 4, so a single further wrong
    // attempt pauses again.
    if (e.count >= limit) {
        if (now - e.last < length) return false;
        // The pause is over: the next wrong attempt starts another one.
        e.reported = false;
    }
    // A refused attempt never reaches here, so the pause runs from the last attempt that was
    // counted.
    ++e.count;
    e.last = now;
    return true;
}

bool GuessPause::begin(const std::string& address, Clock::Micros now) {
    if (loopbackAddress(address)) return true;
    const std::string key = addressKey(address);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end()) {
        // Quiet guessers are forgotten first, so that a newcomer falls to the crowd only when the
        // table is truly full.
        if (guessers >= kMaxTracked) forgetQuietLocked(now);
        if (guessers >= kMaxTracked) {
            // A crowd quiet for a whole pause and more starts afresh.
            if (now - crowd.last >= 2 * length) crowd = Entry{};
            // The crowd starts afresh after twice the pause with no attempt counted.
            return count(crowd, attempts * kCrowdShare, now);
        }
        it = entries.emplace(key, Entry{}).first;
        ++guessers;
    }
    return count(it->second, attempts, now);
}

void GuessPause::forgetQuietLocked(Clock::Micros now) {
    // A crowd asks this on every attempt: the table is looked through only once one may go.
    if (now < nextQuiet) return;
    nextQuiet = Clock::kNoDeadline;
    for (auto it = entries.begin(); it != entries.end();) {
        const Entry& e = it->second;
        // A paused one is kept a pause past its pause's end, so that its next wrong
        // attempt still pauses it again at once.
        const Clock::Micros quietFrom = e.last + (e.count >= attempts ? 2 * length : length);
        if (!e.trusted && now >= quietFrom) {
            it = entries.erase(it);
            --guessers;
            continue;
        }
        // This records the earliest time any remaining guesser could go; with none left it stays
        // kNoDeadline.
        if (!e.trusted) nextQuiet = std::min(nextQuiet, quietFrom);
        ++it;
    }
}

void GuessPause::trustLocked(const std::string& key, Entry& e) {
    e.count = 0;
    e.reported = false;
    if (e.trusted) return;
    e.trusted = true;
    // A trusted entry leaves the guessers' count, so it takes no place from those that guess.
    --guessers;
    if (++trusted <= kMaxTrusted) return;
    // Only a right attempt makes room here: the one right longest ago goes.
    auto oldest = entries.end();
    // The age compared is each entry's last counted attempt, which trusting does not change.
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second.trusted && it->first != key && (oldest == entries.end() || it->second.last < oldest->second.last))
            oldest = it;
    if (oldest != entries.end()) {
        entries.erase(oldest);
        --trusted;
    }
}

void GuessPause::right(const std::string& address) {
    if (loopbackAddress(address)) return;
    const std::string key = addressKey(address);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end()) {
        it = entries.emplace(key, Entry{}).first;
        ++guessers;
    }
    trustLocked(key, it->second);
}

void GuessPause::unchecked(const std::string& address) {
    if (loopbackAddress(address)) return;
    const std::string key = addressKey(address);
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(key);
    // An address outside the table had its attempt counted in the crowd, so the count is taken
    // back there.
    if (it == entries.end()) {
        if (crowd.count > 0) --crowd.count;
        return;
    }
    Entry& e = it->second;
    if (e.count > 0) --e.count;
    // An untrusted entry with nothing counted is dropped, freeing its place.
    if (e.count == 0 && !e.trusted) {
        entries.erase(it);
        --guessers;
    }
}

GuessPause::Started GuessPause::wrong(const std::string& address) {
    if (loopbackAddress(address)) return Started::None;
    const std::string key = addressKey(address);
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = entries.find(key);
    Entry& e = it == entries.end() ? crowd : it->second;
    const int limit = it == entries.end() ? attempts * kCrowdShare : attempts;
    // `reported` makes the pause be reported only once; count() clears it when a new pause can
    // begin.
    if (e.count < limit || e.reported) return Started::None;
    e.reported = true;
    return it == entries.end() ? Started::Crowd : Started::Address;
}

void GuessPause::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    guessers = trusted = 0;
    // Zero lets the next full-table begin() look through the table again.
    nextQuiet = Clock::Micros{0};
    crowd = Entry{};
}

std::size_t GuessPause::tracked() const {
    std::lock_guard<std::mutex> lock(mutex);
    return entries.size();
}
