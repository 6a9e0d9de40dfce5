#pragma once

#include <cmath>

// Fader levels in dB as the service passes them between consoles and surfaces.
namespace FaderLevels {
// A fully closed fader; nothing lower is ever shown.
constexpr double kClosedDb = -144.0;
// Levels a console fader can mean; anything outside is a caller's mistake.
constexpr double kMinDb = -200.0;
constexpr double kMaxDb = 50.0;

// Whether a level from a caller may reach a console.
inline bool isUsable(double db) { return std::isfinite(db) && db >= kMinDb && db <= kMaxDb; }
}  // namespace FaderLevels
