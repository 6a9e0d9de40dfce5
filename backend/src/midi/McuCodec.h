#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The Mackie Control messages a surface driver sends and receives, as pure
// functions over byte vectors. Every encoder returns data bytes of 7 bits.
namespace mcu {

using Bytes = std::vector<unsigned char>;

constexpr int kStrips = 8;
constexpr int kFaders = 9;  // eight strips and the master
constexpr int kFaderMax = 16383;
constexpr int kRingMax = 11;
constexpr int kRingModeMax = 7;
constexpr int kMeterMax = 12;
constexpr std::size_t kLineWidth = 56;
constexpr std::size_t kCellWidth = 7;
constexpr std::size_t kTimecodeWidth = 10;
constexpr unsigned char kLowerLineOffset = 56;
constexpr unsigned char kFirstTouchNote = 104;

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
};
using Colours = std::array<Colour, kStrips>;

// --- output -----------------------------------------------------------------

// The notes a full LED clear switches off, in sending order (86 notes).
const std::vector<unsigned char>& ledClearNotes();

Bytes led(unsigned char note, bool on);
Bytes ring(int ring, int mode, int position);
Bytes fader(int channel, int value);  // channel 8 is the master
Bytes meter(int strip, int level);    // level 15 clears the overload
Bytes sysEx(const Bytes& payload);     // F0 00 00 66 14 payload F7
Bytes displayLine(unsigned char offset, std::string_view text);  // main display, 64 bytes for a line
Bytes lowerDisplayLine(unsigned char offset, std::string_view line);  // second display, 64 bytes
Bytes trackColours(const Colours& colours);
Bytes timecode(std::string_view normalised);
Bytes channelMeterMode(int strip, unsigned mode);
Bytes meterLayout(bool vertical);
Bytes deviceQuery();
Bytes versionRequest();
Bytes reset();
Bytes offline();
// The device query with a fixed signature, sent to find a surface behind a network bridge.
Bytes identityProbe();

// What the display shows of a UTF-8 name, cut or right-padded to width: letters
// with accents as their base letters (ä a, ß ss), control characters as spaces,
// anything else one '?' per character.
std::string displayText(std::string_view text, std::size_t width);
// The last 10 bytes, or spaces in front up to 10.
std::string normaliseTimecode(std::string_view text);

// --- input ------------------------------------------------------------------

struct Input {
    enum class Kind {
        Ignored,
        Button,          // note on/off: index = note, pressed
        Fader,           // pitch bend: index = channel 0..8, value = 14-bit position
        FaderOutOfRange, // pitch bend on channel 9..15: index = channel
        VPot,            // index = V-Pot 0..7, value = signed delta
        Jog,             // value = signed delta
        DeviceHello,     // MCU SysEx 01: payload = bytes between the command and the last byte
        DeviceReady,     // MCU SysEx 03
    };
    Kind kind = Kind::Ignored;
    int index = 0;
    int value = 0;
    bool pressed = false;
    Bytes payload;
};

// Decodes one complete message.
Input decode(const Bytes& message);

// A surface's answer to the device query (command 02), whatever its device id.
bool isProbeAnswer(const Bytes& message);

}  // namespace mcu
