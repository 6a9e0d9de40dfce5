#pragma once

#include "midi/IconControl.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <exception>
#include <string>

// What the mapping's source files share: the strips of a surface, the note bands of their
// buttons, and the log.
namespace mapper {

using Btn = IconControl::Btn;

constexpr int kStrips = 8;

// Note bands of the strip buttons; the strip is the note minus the band.
constexpr int kRecBand = 0;
constexpr int kSoloBand = 8;
constexpr int kMuteBand = 16;
constexpr int kSelectBand = 24;
constexpr int kVPotPushBand = 32;
constexpr int kTouchBand = 104;

inline Btn note(int band, int strip) { return static_cast<Btn>(band + strip); }

inline Poco::Logger& log() { return Poco::Logger::get("BackendMapper"); }

inline std::string errorText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

}  // namespace mapper
