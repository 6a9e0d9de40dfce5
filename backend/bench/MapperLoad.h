#pragma once

#include "support/FakeDhdConsole.h"

#include <string>
#include <utility>
#include <vector>

// The load both mapping benchmarks drive: eight surfaces with all eight strips assigned,
// 64 faders of one DHD console, and a console whose levels can all change at once.
namespace mapperload {

constexpr int kSurfaces = 8;
constexpr int kStrips = 8;
constexpr int kFaders = kSurfaces * kStrips;

// Distinct units: a letter is no unit number, so each name is a surface of its own.
inline const std::string kSurfaceNamePrefix = "iCON P1-M ";
inline std::string surfaceName(int surface) { return kSurfaceNamePrefix + char('A' + surface); }

// One console fader as the console reports it; `step` moves its level and meter.
inline std::string faderJson(int fader, int step) {
    const double level = -10.0 - (step % 2) * 10.0 - (fader % 7);
    const double meter = -30.0 + (step % 5) * 6.0;
    return R"({"label":"Ch )" + std::to_string(fader) + R"(","fader":)" + std::to_string(level) +
           R"(,"on":true,"pfl1":false,"mute":false,"meter":{"_input":[)" + std::to_string(meter) + "," +
           std::to_string(meter - 3) + "]}}";
}

// One console update message carrying every fader at this step.
inline std::string consoleUpdate(int step) {
    std::vector<std::pair<int, std::string>> faders;
    for (int f = 0; f < kFaders; ++f) faders.emplace_back(f, faderJson(f, step));
    return FakeDhdConsole::updateMessage(faders);
}

}  // namespace mapperload
