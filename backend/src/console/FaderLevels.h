#pragma once

// Fader levels in dB as the service passes them between consoles and surfaces.
namespace FaderLevels {
// A fully closed fader; nothing lower is ever shown.
constexpr double kClosedDb = -144.0;
// Levels a console fader can mean; anything outside is a caller's mistake.
constexpr double kMinDb = -200.0;
constexpr double kMaxDb = 50.0;
}  // namespace FaderLevels
