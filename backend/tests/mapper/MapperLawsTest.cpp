/*
 * Checks BackendMapper's static conversion laws against a table, then a few other static helpers.
 * Each law is wrapped as a function of one double that returns text, so a single table of law
 * name, input and expected string covers integer, dB and formatted results alike. The table holds
 * reference levels, the named edges, and values no console means: NaN, infinities and 1e300.
 * Separate tests cover the colour key, fader lookup by index and the conversion of Ember+ channels
 * to faders.
 */
#include "mapper/BackendMapper.h"

#include "console/EmberChannelModel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <string>

namespace {

// Inputs no console means; the table shows how each law clamps or rejects them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kHuge = 1e300;

using Law = std::function<std::string(double)>;

// One decimal, so dB results are compared after rounding to 0.1 dB, e.g. -7.0 for position 8192.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// Every law as text of one double argument, so one table holds them all.
const std::map<std::string, Law>& laws() {
    // Built once on first use; laws taking a position cast the double to int, so their table
    // inputs are whole numbers.
    static const std::map<std::string, Law> all = {
        {"dbToMcu 100mm", [](double db) { return std::to_string(BackendMapper::_dbToMcu(db, BackendMapper::kFader100mm)); }},
        {"dbToMcu linear", [](double db) { return std::to_string(BackendMapper::_dbToMcu(db, BackendMapper::kFaderLinear)); }},
        {"mcuToDb 100mm", [](double p) { return number(BackendMapper::_mcuToDb(static_cast<int>(p), BackendMapper::kFader100mm)); }},
        {"mcuToDb linear", [](double p) { return number(BackendMapper::_mcuToDb(static_cast<int>(p), BackendMapper::kFaderLinear)); }},
        {"meterLevel", [](double db) { return std::to_string(BackendMapper::_meterLevel(db)); }},
        {"dbToVPotPos", [](double db) { return std::to_string(BackendMapper::_dbToVPotPos(db)); }},
        {"vpotPosForMcu", [](double p) { return std::to_string(BackendMapper::vpotPosForMcu(static_cast<int>(p))); }},
        {"fmtDb", [](double db) { return "[" + BackendMapper::_fmtDb(db) + "]"; }},
        {"faderSelThreshold", [](double db) { return number(BackendMapper::_faderSelThreshold(db)); }},
    };
    return all;
}

// law names a key of laws(), in is fed to it, and expected is the exact text it must give.
struct Case {
    const char* law;
    double in;
    const char* expected;
};

// What users see on the surface and what reaches the console: every reference value,
// the named edges, and levels no console means (NaN, infinities, 1e300).
const Case kCases[] = {
    // dB to fader position, both curves
    {"dbToMcu 100mm", 10, "16383"}, {"dbToMcu linear", 10, "16383"},
    {"dbToMcu 100mm", 5, "14335"}, {"dbToMcu linear", 5, "16383"},
    {"dbToMcu 100mm", 0, "12287"}, {"dbToMcu linear", 0, "16383"},
    {"dbToMcu 100mm", -3, "10338"}, {"dbToMcu linear", -3, "13785"},
    {"dbToMcu 100mm", -6, "8699"}, {"dbToMcu linear", -6, "11598"},
    {"dbToMcu 100mm", -10, "6910"}, {"dbToMcu linear", -10, "9213"},
    {"dbToMcu 100mm", -20, "3886"}, {"dbToMcu linear", -20, "5181"},
    {"dbToMcu 100mm", -40, "1229"}, {"dbToMcu linear", -40, "1638"},
    {"dbToMcu 100mm", -60, "389"}, {"dbToMcu linear", -60, "518"},
    {"dbToMcu 100mm", -144, "3"}, {"dbToMcu linear", -144, "4"},
    {"dbToMcu 100mm", 12, "16383"}, {"dbToMcu linear", 3, "16383"},
    {"dbToMcu 100mm", kNaN, "0"}, {"dbToMcu linear", kNaN, "0"},
    {"dbToMcu 100mm", kInf, "16383"}, {"dbToMcu linear", kInf, "16383"},
    {"dbToMcu 100mm", -kInf, "0"}, {"dbToMcu linear", -kInf, "0"},
    {"dbToMcu 100mm", kHuge, "16383"}, {"dbToMcu linear", kHuge, "16383"},
    {"dbToMcu 100mm", -kHuge, "0"}, {"dbToMcu linear", -kHuge, "0"},

    // fader position to dB, rounded to 0.1 dB
    {"mcuToDb 100mm", 0, "-144.0"}, {"mcuToDb linear", 0, "-144.0"},
    {"mcuToDb 100mm", 1, "-163.6"},
    {"mcuToDb 100mm", 4096, "-19.1"}, {"mcuToDb linear", 4096, "-24.1"},
    {"mcuToDb 100mm", 8192, "-7.0"}, {"mcuToDb linear", 8192, "-12.0"},
    {"mcuToDb 100mm", 12288, "0.0"}, {"mcuToDb linear", 12288, "-5.0"},
    {"mcuToDb 100mm", 14335, "5.0"}, {"mcuToDb linear", 14335, "-2.3"},
    {"mcuToDb 100mm", 16383, "10.0"}, {"mcuToDb linear", 16383, "0.0"},
    // positions outside the travel are its ends
    {"mcuToDb 100mm", -5, "-144.0"}, {"mcuToDb 100mm", 20000, "10.0"}, {"mcuToDb linear", 20000, "0.0"},

    // meter level
    {"meterLevel", 0, "12"}, {"meterLevel", 3, "12"}, {"meterLevel", -0.1, "11"}, {"meterLevel", -3, "11"},
    {"meterLevel", -10, "8"}, {"meterLevel", -33, "1"}, {"meterLevel", -34, "0"}, {"meterLevel", -40, "0"},
    {"meterLevel", -160, "0"},
    {"meterLevel", kNaN, "0"}, {"meterLevel", kInf, "12"}, {"meterLevel", -kInf, "0"},
    {"meterLevel", kHuge, "12"}, {"meterLevel", -kHuge, "0"},

    // ring position: two-dB bands, each holding its upper bound
    {"dbToVPotPos", -11, "0"}, {"dbToVPotPos", -10.9, "1"}, {"dbToVPotPos", -9, "1"}, {"dbToVPotPos", -8.9, "2"},
    {"dbToVPotPos", -7, "2"}, {"dbToVPotPos", -5, "3"}, {"dbToVPotPos", -3, "4"}, {"dbToVPotPos", -1, "5"},
    {"dbToVPotPos", 0, "6"}, {"dbToVPotPos", 1, "6"}, {"dbToVPotPos", 1.1, "7"}, {"dbToVPotPos", 3, "7"},
    {"dbToVPotPos", 5, "8"}, {"dbToVPotPos", 7, "9"}, {"dbToVPotPos", 9, "10"}, {"dbToVPotPos", 9.1, "11"},
    {"dbToVPotPos", 50, "11"}, {"dbToVPotPos", -144, "0"},
    {"dbToVPotPos", kNaN, "0"}, {"dbToVPotPos", kInf, "11"}, {"dbToVPotPos", -kInf, "0"},
    {"dbToVPotPos", kHuge, "11"}, {"dbToVPotPos", -kHuge, "0"},

    // ring of a fader position, always on the 100 mm law
    {"vpotPosForMcu", -5, "0"}, {"vpotPosForMcu", 0, "0"}, {"vpotPosForMcu", 12288, "6"},
    {"vpotPosForMcu", 16383, "11"}, {"vpotPosForMcu", 20000, "11"},

    // level text: always one 7-character cell
    {"fmtDb", 0, "[   0 dB]"}, {"fmtDb", -5.3, "[-5.3 dB]"}, {"fmtDb", 3.5, "[ 3.5 dB]"},
    {"fmtDb", -9.94, "[-9.9 dB]"}, {"fmtDb", -9.96, "[ -10 dB]"}, {"fmtDb", -12.4, "[ -12 dB]"},
    {"fmtDb", -60, "[ -60 dB]"}, {"fmtDb", -60.01, "[-inf dB]"}, {"fmtDb", -60.1, "[-inf dB]"},
    {"fmtDb", 10, "[10.0 dB]"}, {"fmtDb", 99.95, "[ 100 dB]"}, {"fmtDb", -0.04, "[-0.0 dB]"},
    {"fmtDb", kNaN, "[-inf dB]"}, {"fmtDb", kInf, "[9999 dB]"}, {"fmtDb", -kInf, "[-inf dB]"},
    {"fmtDb", kHuge, "[9999 dB]"}, {"fmtDb", -kHuge, "[-inf dB]"},

    // fader-select threshold: its own levels (0 and -144 dB) always lie on their side of it
    {"faderSelThreshold", -60, "-60.0"}, {"faderSelThreshold", -20.5, "-20.5"},
    {"faderSelThreshold", 0, "-0.1"}, {"faderSelThreshold", 6, "-0.1"},
    {"faderSelThreshold", -144, "-143.9"}, {"faderSelThreshold", -200, "-143.9"},
    {"faderSelThreshold", kNaN, "-60.0"}, {"faderSelThreshold", kInf, "-0.1"},
    {"faderSelThreshold", -kInf, "-143.9"}, {"faderSelThreshold", kHuge, "-0.1"},
    {"faderSelThreshold", -kHuge, "-143.9"},
};

}  // namespace

// laws().at throws for a law name the map lacks, which gtest reports as a failure here. For
// example, 0 dB is 12287 on the 100 mm law but already the top, 16383, on the linear one. Position
// 0 reads -144 dB, while position 1 follows the curve to -163.6.
TEST(MapperLaws, Table) {
    for (const Case& c : kCases) {
        const std::string got = laws().at(c.law)(c.in);
        EXPECT_EQ(got, c.expected) << c.law << "(" << c.in << ")";
        // The wrapper adds brackets, so a 7-character cell gives 9; -9.96 rounds to -10 and drops
        // its decimal to stay in width.
        if (std::string(c.law) == "fmtDb") {
            EXPECT_EQ(got.size(), 9u) << "seven characters for " << c.in;
        }
    }
}

// The key is r, g, b of each of the eight strips in order, three bytes each: strip 0 is bytes 0 to
// 2, strip 7 bytes 21 to 23. A change to one channel of one strip changes the key.
TEST(MapperLaws, ColourKeyIsTheTwentyFourBytesInStripOrder) {
    std::array<IconControl::TrackColor, 8> colours{};
    colours[0] = {127, 0, 1};
    colours[7] = {2, 3, 4};
    const std::string key = BackendMapper::_colorHash(colours);
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(0, 3), std::string("\x7f\x00\x01", 3));
    EXPECT_EQ(key.substr(21, 3), std::string("\x02\x03\x04", 3));
    auto other = colours;
    other[3].g = 1;
    EXPECT_NE(BackendMapper::_colorHash(other), key);
}

// A fader whose own index is -1 is still not found by a lookup for -1; other indexes match by
// equality, and an absent one gives nullptr.
TEST(MapperLaws, FindFaderNeverMatchesANegativeIndex) {
    std::vector<DhdFader> faders(2);
    faders[0].index = -1;
    faders[1].index = 4;
    EXPECT_EQ(BackendMapper::_findFader(faders, -1), nullptr);
    EXPECT_EQ(BackendMapper::_findFader(faders, 4), &faders[1]);
    EXPECT_EQ(BackendMapper::_findFader(faders, 5), nullptr);
}

// Only index, label, level, on and pfl carry over. All other states and every capability flag are
// false, two meters sit at -160 dB, and colour and pan are zero.
TEST(MapperLaws, EmberChannelsBecomeFadersWithoutCapabilities) {
    EmberChannelState ch;
    ch.index = 3;
    ch.label = "Mic";
    ch.fader = -7.5;
    ch.on = true;
    ch.pfl = true;
    const auto faders = BackendMapper::_emberToFaders({ch});
    ASSERT_EQ(faders.size(), 1u);
    const DhdFader& f = faders[0];
    EXPECT_EQ(f.index, 3);
    EXPECT_EQ(f.label, "Mic");
    EXPECT_EQ(f.fader, -7.5);
    EXPECT_TRUE(f.on);
    EXPECT_TRUE(f.pfl1);
    EXPECT_FALSE(f.pfl2 || f.mute || f.solo || f.sel || f.record || f.offair);
    EXPECT_FALSE(f.hasPfl1 || f.hasRecord || f.hasSolo || f.hasMute);
    EXPECT_EQ(f.meters, (std::vector<double>{-160.0, -160.0}));
    EXPECT_EQ(f.r + f.g + f.b, 0);
    EXPECT_EQ(f.pan, 0.0);
}
