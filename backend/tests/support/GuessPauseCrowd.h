#pragma once

#include "core/GuessPause.h"

#include <chrono>
#include <string>
#include <vector>

// A crowd of addresses each guessing a secret five times a second for 100 s, on a
// simulated clock, against a pause of 5 wrong guesses and 30 s: the guesses checked,
// in all and in each second, and whether the right one from the first and the last
// address would be checked at the end (it must not: they are paused).
struct GuessPauseCrowd {
    static constexpr int kAttempts = 5;
    static constexpr Clock::Micros kPause = std::chrono::seconds(30), kRun = std::chrono::seconds(100),
                                   kStep = std::chrono::milliseconds(200);
    int checked = 0;
    std::vector<int> perSecond = std::vector<int>(static_cast<std::size_t>(kRun / std::chrono::seconds(1)) + 1);
    bool firstChecked = false, lastChecked = false;

    static GuessPauseCrowd run(int addresses) {
        std::vector<std::string> from;
        for (int i = 0; i < addresses; ++i)
            from.push_back("10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                           std::to_string(i % 256));
        GuessPause pause(kAttempts, kPause);
        GuessPauseCrowd crowd;
        for (Clock::Micros at{0}; at < kRun; at += kStep)
            for (std::size_t i = 0; i < from.size(); ++i) {
                const Clock::Micros when = at + kStep * static_cast<int>(i) / addresses;
                if (!pause.begin(from[i], when)) continue;
                ++crowd.checked;
                ++crowd.perSecond[static_cast<std::size_t>(when / std::chrono::seconds(1))];
                pause.wrong(from[i]);
            }
        crowd.firstChecked = pause.begin(from.front(), kRun);
        crowd.lastChecked = pause.begin(from.back(), kRun);
        return crowd;
    }
    // The most checked in one second after the first, when every address had its first five.
    int worstSecondAfterTheFirst() const {
        int worst = 0;
        for (std::size_t s = 1; s < perSecond.size(); ++s) worst = std::max(worst, perSecond[s]);
        return worst;
    }
};
