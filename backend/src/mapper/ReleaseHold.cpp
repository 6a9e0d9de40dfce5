#include "mapper/ReleaseHold.h"

#include <cmath>

namespace {

bool same(double a, double b) { return std::abs(a - b) <= ReleaseHold::kSameDb; }

}  // namespace

void ReleaseHold::touched() {
    levels.clear();
    hold = false;
}

void ReleaseHold::moved(double db) {
    if (levels.size() == kMaxLevels) levels.erase(levels.begin());
    levels.push_back(db);
}

void ReleaseHold::released(std::int64_t nowMs) {
    hold = !levels.empty();
    sawEcho = false;
    seen.reset();
    matched = 0;
    releasedMs = nowMs;
}

std::size_t ReleaseHold::forward(double db) const {
    for (std::size_t i = matched; i < levels.size(); ++i)
        if (same(levels[i], db)) return i + 1;
    return 0;
}

double ReleaseHold::show(double db, std::int64_t nowMs) {
    if (!hold) return db;
    const double last = levels.back();
    if (nowMs - releasedMs >= kHoldAtMostMs) {
        hold = false;
        return db;
    }
    // The console's level is read every tick: only a change is a new report.
    if (seen && db == *seen) return last;
    seen = db;
    const std::size_t at = forward(db);
    // Before any echo, the released level is the client's own note of what it sent.
    if (at != 0 && (sawEcho || !same(db, last))) {
        sawEcho = true;
        matched = at;
        if (at == levels.size()) {
            // The console answered the released level.
            hold = false;
            levels.clear();
            return db;
        }
        return last;
    }
    if (at != 0) return last;
    for (double given : levels)
        if (same(given, db)) return last;  // an echo seen again
    hold = false;
    levels.clear();
    return db;
}
