#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// What a motor fader shows once the hand has let go of it. Levels given during a move reach
// the console while the hand moves, so its echoes of the move keep coming for a round trip
// after the release. The motor holds the released level until the console reports it after
// an echo of the move, reports a level that was no part of the move (the desk moved it), or
// kHoldAtMostMs have passed; from then on it follows the console. Echoes are matched in the
// order the levels were given, so one of an earlier pass through the released level does
// not end the hold. A level within kSameDb of a given one is its echo.
class ReleaseHold {
public:
    // A given level's command waits at most a second to go out, and a console that does not
    // answer within three more loses its session.
    static constexpr std::int64_t kHoldAtMostMs = 4000;
    static constexpr double kSameDb = 0.15;
    // Echoes older than this many given levels have long arrived.
    static constexpr std::size_t kMaxLevels = 512;

    // The hand touched the fader: a new move begins, any hold ends.
    void touched();
    // A level given during the move.
    void moved(double db);
    // The hand let go at `nowMs`.
    void released(std::int64_t nowMs);
    // The console reports `db` at `nowMs`: the level the motor is to show.
    double show(double db, std::int64_t nowMs);
    bool holding() const { return hold; }

private:
    // The first given level after `matched` that `db` is the echo of, or none.
    std::size_t forward(double db) const;

    std::vector<double> levels;
    bool hold = false;
    bool sawEcho = false;
    std::optional<double> seen;  // the console's last report
    std::size_t matched = 0;  // given levels up to here have been echoed
    std::int64_t releasedMs = 0;
};
