/*
 * Pure conversions between dB and fader positions from 0 to 16383, shaped by a curve's unity point
 * and its maximum dB. Meter segments, V-Pot ring positions, four-character level text, a colour
 * key, fader lookup by index and mapping of Ember+ channels to faders are built on these.
 */
#include "mapper/BackendMapper.h"

#include "console/EmberChannelModel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

// The value laws: pure, callable from any thread.

namespace {

constexpr int kFaderTop = 16383;
// The largest level whose text fits its four characters without losing digits.
constexpr double kLargestShownDb = 9999.0;

}  // namespace

// Below 0 dB the position is unity times 10^(dB/40): with unity 0.75, -40 dB gives 0.075 × 16383 ≈
// 1229. Above 0 dB it rises linearly to the top at maxDb, or stays at unity when the curve has no
// headroom. NaN and non-positive results give 0, and the result never exceeds the top.
int BackendMapper::_dbToMcu(double db, FaderCurve curve) {
    if (std::isnan(db)) return 0;
    double x;
    if (db < 0)
        x = curve.unity * std::pow(10.0, db / 40.0);
    else if (curve.unity < 1 && curve.maxDb > 0)
        x = curve.unity + (db / curve.maxDb) * (1 - curve.unity);
    else
        x = curve.unity;
    const double scaled = x * kFaderTop;
    if (!(scaled > 0)) return 0;
    return static_cast<int>(std::round(std::min(scaled, static_cast<double>(kFaderTop))));
}

// This is the inverse of _dbToMcu, rounded to 0.1 dB; position 0 gives kBottomDb.
double BackendMapper::_mcuToDb(int position, FaderCurve curve) {
    const double d = static_cast<double>(std::clamp(position, 0, kFaderTop)) / kFaderTop;
    double db;
    if (d >= curve.unity)
        db = (curve.unity < 1 && curve.maxDb > 0) ? curve.maxDb * (d - curve.unity) / (1 - curve.unity) : 0.0;
    else if (d > 0)
        db = 40.0 * std::log10(d / curve.unity);
    else
        db = kBottomDb;
    return std::round(db * 10.0) / 10.0;
}

int BackendMapper::_meterLevel(double db) {
    if (std::isnan(db)) return 0;
    if (db >= 0) return 12;
    // There are 3 dB per segment from -36: -36 gives 0 and -1 gives floor(35/3) = 11.
    return static_cast<int>(std::clamp(std::floor((db + 36.0) / 3.0), 0.0, 12.0));
}

int BackendMapper::_dbToVPotPos(double db) {
    if (std::isnan(db)) return 0;
    // Two-dB bands, each holding its upper bound: up to -11, up to -9, ... up to +9, above.
    for (int position = 0; position < 11; ++position)
        if (db <= -11.0 + 2.0 * position) return position;
    return 11;
}

int BackendMapper::vpotPosForMcu(int position) {
    // The V-Pot always follows the 100 mm fader curve, whatever curve the surface uses.
    return _dbToVPotPos(_mcuToDb(std::clamp(position, 0, kFaderTop), kFader100mm));
}

std::string BackendMapper::_fmtDb(double db) {
    std::string text;
    if (!(db >= -60.0)) {
        text = "-inf";
    } else if (db == 0.0) {
        text = "0";
    } else {
        db = std::min(db, kLargestShownDb);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, (db >= -9.95 && db < 99.95) ? "%.1f" : "%.0f", db);
        text = buffer;
    }
    if (text.size() < 4) text.insert(0, 4 - text.size(), ' ');
    if (text.size() > 4) text = text.substr(text.size() - 4);
    return text + " dB";
}

// The key is 24 raw bytes, red, green and blue for each of the eight colours, so equal colour sets
// give equal keys.
std::string BackendMapper::_colorHash(const std::array<IconControl::TrackColor, 8>& colors) {
    std::string key;
    key.reserve(24);
    for (const auto& c : colors) {
        key.push_back(static_cast<char>(c.r));
        key.push_back(static_cast<char>(c.g));
        key.push_back(static_cast<char>(c.b));
    }
    return key;
}

const DhdFader* BackendMapper::_findFader(const std::vector<DhdFader>& faders, int index) {
    if (index < 0) return nullptr;
    for (const auto& f : faders)
        if (f.index == index) return &f;
    return nullptr;
}

// Only index, label, level, on and pfl are carried over, and both meters are marked as having no
// reading.
std::vector<DhdFader> BackendMapper::_emberToFaders(const std::vector<EmberChannelState>& channels) {
    std::vector<DhdFader> faders;
    faders.reserve(channels.size());
    for (const auto& ch : channels) {
        DhdFader f;
        f.index = ch.index;
        f.label = ch.label;
        f.fader = ch.fader;
        f.on = ch.on;
        f.pfl1 = ch.pfl;
        f.meters = {DhdFader::kNoMeterDb, DhdFader::kNoMeterDb};
        faders.push_back(std::move(f));
    }
    return faders;
}
