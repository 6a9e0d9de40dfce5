/*
 * Encodes the Mackie Control messages a driver sends into byte vectors and decodes one incoming
 * message into an Input record. Every value goes through data7, so no data byte ever has its top
 * bit set, and text goes through printable, which turns any byte outside printable ASCII into a
 * space. Names should therefore pass through displayText first, which maps UTF-8 letters to what
 * the display can show, before displayLine or lowerDisplayLine encodes them. Most SysEx is framed
 * by sysEx with the fixed header; the second display and the colours use frame headers from the
 * surface model table through frameStart.
 */
#include "midi/McuCodec.h"

#include "core/SurfaceModel.h"

#include <algorithm>

namespace mcu {

namespace {

constexpr unsigned char kSysExStart = 0xF0;
constexpr unsigned char kSysExEnd = 0xF7;
// decode compares bytes 1 to 4 of an incoming SysEx with this header, so the device id must match
// as well; isProbeAnswer skips that byte.
const Bytes kMcuHeader{0xF0, 0x00, 0x00, 0x66, kSurfaceModel.mcuDeviceId};

// F0 and a frame header of the surface model table.
template <std::size_t N>
Bytes frameStart(const std::array<unsigned char, N>& header) {
    Bytes out{kSysExStart};
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

// Keeps the low 7 bits: 200 (0xC8) becomes 0x48, so values beyond the range wrap rather than
// clamp.
unsigned char data7(int value) { return static_cast<unsigned char>(value & 0x7F); }

// Any byte outside 0x20 to 0x7E, including each byte of a multi-byte UTF-8 character, becomes one
// space.
unsigned char printable(unsigned char c) { return (c >= 0x20 && c <= 0x7E) ? c : 0x20; }

void appendText(Bytes& out, std::string_view text) {
    for (char c : text) out.push_back(printable(static_cast<unsigned char>(c)));
}

// Bit 6 is the sign and the low six bits the size: 0x05 gives +5, 0x45 gives -5, and 0x40 gives 0.
int relativeDelta(unsigned char value) { return (value & 0x40) ? -(value & 0x3F) : (value & 0x3F); }

}  // namespace

// Built once on the first call; the three ranges hold 62, 13 and 11 notes, and the notes between
// them are left alone.
const std::vector<unsigned char>& ledClearNotes() {
    static const std::vector<unsigned char> notes = [] {
        std::vector<unsigned char> n;
        for (unsigned char i = 0x00; i <= 0x3D; ++i) n.push_back(i);
        for (unsigned char i = 0x4A; i <= 0x56; ++i) n.push_back(i);
        for (unsigned char i = 0x5B; i <= 0x65; ++i) n.push_back(i);
        return n;
    }();
    return notes;
}

Bytes led(unsigned char note, bool on) { return {0x90, data7(note), static_cast<unsigned char>(on ? 0x7F : 0x00)}; }

// The value byte is mode times 16 plus position: ring 2, mode 2, position 6 gives B0 32 26. Mode
// is cut to 0 to 7 and position to 0 to 15.
Bytes ring(int ringIndex, int mode, int position) {
    return {0xB0, data7(0x30 + ringIndex), data7((mode & kRingModeMax) * 16 + (position & 0x0F))};
}

// The 14-bit value goes out low 7 bits first: 8192 on channel 0 gives E0 00 40, and 16383 gives E0
// 7F 7F.
Bytes fader(int channel, int value) {
    return {static_cast<unsigned char>(0xE0 + (channel & 0x0F)), data7(value), data7(value >> 7)};
}

// Strip in the high nibble and level in the low one: strip 3 at level 12 gives D0 3C.
Bytes meter(int strip, int level) { return {0xD0, data7((strip & 0x07) * 16 + (level & 0x0F))}; }

// Only payload bytes are masked; the header is sent as it stands.
Bytes sysEx(const Bytes& payload) {
    Bytes out = kMcuHeader;
    for (unsigned char b : payload) out.push_back(data7(b));
    out.push_back(kSysExEnd);
    return out;
}

// The offset is the character position on the display where the text starts.
Bytes displayLine(unsigned char offset, std::string_view text) {
    Bytes payload{0x12, data7(offset)};
    appendText(payload, text);
    return sysEx(payload);
}

Bytes lowerDisplayLine(unsigned char offset, std::string_view line) {
    Bytes out = frameStart(kSurfaceModel.secondDisplayHeader);
    out.push_back(0x13);
    out.push_back(data7(offset));
    appendText(out, line);
    out.push_back(kSysExEnd);
    return out;
}

// Three bytes per strip, red, green, blue, each cut to 7 bits, so a channel of 255 is sent as 127.
Bytes trackColours(const Colours& colours) {
    Bytes out = frameStart(kSurfaceModel.colourHeader);
    for (const Colour& c : colours) {
        out.push_back(data7(c.r));
        out.push_back(data7(c.g));
        out.push_back(data7(c.b));
    }
    out.push_back(kSysExEnd);
    return out;
}

// Characters are sent last first: "1:2" becomes 02 4F 01 after the command byte, and a space, like
// any other character, becomes 0F.
Bytes timecode(std::string_view normalised) {
    Bytes payload{0x10};
    for (auto it = normalised.rbegin(); it != normalised.rend(); ++it) {
        const char c = *it;
        if (c >= '0' && c <= '9')
            payload.push_back(static_cast<unsigned char>(c - '0'));
        else if (c == '.' || c == ':')
            payload.push_back(0x4F);
        else
            payload.push_back(0x0F);
    }
    return sysEx(payload);
}

Bytes channelMeterMode(int strip, unsigned mode) { return sysEx({0x20, data7(strip), data7(static_cast<int>(mode))}); }
Bytes meterLayout(bool vertical) { return sysEx({0x21, static_cast<unsigned char>(vertical ? 0x01 : 0x00)}); }
Bytes deviceQuery() { return sysEx({0x00}); }
Bytes versionRequest() { return sysEx({0x13, 0x00}); }
Bytes reset() { return sysEx({0x63}); }
Bytes offline() { return sysEx({0x0F, 0x7F}); }

Bytes identityProbe() { return sysEx({0x00, 'Q', 'u', 'o', 'r', 'v', 'a', 'n', 0x01, 0x02, 0x03, 0x04}); }

// Needs at least six bytes and checks the start, the maker bytes and command 02, but not byte 4,
// the device id, nor the closing F7.
bool isProbeAnswer(const Bytes& message) {
    return message.size() >= 6 && message[0] == kSysExStart && message[1] == 0x00 && message[2] == 0x00 &&
           message[3] == 0x66 && message[5] == 0x02;
}

namespace {

// What the display shows of one character: a letter with accents as its base
// letters, a control character as a space, anything else one mark.
constexpr char kNoGlyph = '?';
// Base letters of U+00C0 to U+017F; '?' where there is none.
constexpr std::string_view kBaseLetters =
    "AAAAAA?CEEEEIIIIDNOOOOO?OUUUUY??aaaaaa?ceeeeiiiidnooooo?ouuuuy?y"
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi??JjKkkLlLlLlL"
    "lLlNnNnNnnNnOoOoOo??RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";

// U+0000 to U+001F and U+007F to U+009F become a space, ASCII stays, the listed ligatures become
// two letters, U+00C0 to U+017F go through kBaseLetters (192 entries), and everything else, U+00A0
// to U+00BF and U+FFFD included, becomes '?'.
void appendShown(std::string& out, char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return out.push_back(' ');
    if (c < 0x7F) return out.push_back(static_cast<char>(c));
    switch (c) {
        case 0xC6: out += "AE"; return;
        case 0xDE: out += "TH"; return;
        case 0xDF: out += "ss"; return;
        case 0xE6: out += "ae"; return;
        case 0xFE: out += "th"; return;
        case 0x132: out += "IJ"; return;
        case 0x133: out += "ij"; return;
        case 0x152: out += "OE"; return;
        case 0x153: out += "oe"; return;
        case 0x1E9E: out += "SS"; return;
        default: break;
    }
    out.push_back(c >= 0xC0 && c < 0xC0 + kBaseLetters.size() ? kBaseLetters[c - 0xC0] : kNoGlyph);
}

// The next UTF-8 character at i; a byte that starts none is a character of its own.
char32_t nextCharacter(std::string_view text, std::size_t& i) {
    const auto b = static_cast<unsigned char>(text[i++]);
    if (b < 0x80) return b;
    // Lead bytes F0 to F4 take 3 more bytes, E0 to EF 2, C2 to DF 1; continuation bytes, C0 and C1
    // get 0, and F5 upward fall into the 2 case and are caught on the next line.
    const std::size_t extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : 0;
    if (extra == 0 || b >= 0xF5) return 0xFFFD;
    // The mask keeps the lead byte's payload bits: for C3 A4, (0x03 << 6) | 0x24 gives U+00E4,
    // which the table shows as 'a'.
    char32_t c = b & (0x3F >> extra);
    std::size_t k = 0;
    for (; k < extra && i + k < text.size(); ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) break;
        c = c << 6 | (next & 0x3F);
    }
    if (k < extra) return 0xFFFD;  // cut short: the next byte starts afresh
    i += k;
    return c;
}

}  // namespace

// A ligature can take out one past width before the loop ends, and resize then cuts or pads:
// "Straße" at width 7 gives "Strasse", and empty text gives seven spaces.
std::string displayText(std::string_view text, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && out.size() < width;) appendShown(out, nextCharacter(text, i));
    out.resize(width, ' ');
    return out;
}

// Counts bytes, not characters: "1:02" becomes six spaces and "1:02", and a 12-byte text keeps its
// last 10.
std::string normaliseTimecode(std::string_view text) {
    if (text.size() >= kTimecodeWidth) return std::string(text.substr(text.size() - kTimecodeWidth));
    return std::string(kTimecodeWidth - text.size(), ' ') + std::string(text);
}

// A SysEx needs seven bytes and the whole header, device id included; only commands 01 and 03 are
// recognised, and 01's payload drops the header, the command and the last byte. A channel message
// needs three bytes, so channel pressure is ignored. Note off and note on with velocity 0 both
// count as a release. Pitch bend on channel 9 or above is reported as out of range. Controllers
// other than 16 to 23 and 0x3C stay Ignored, although value is still filled in.
Input decode(const Bytes& message) {
    Input in;
    if (message.empty()) return in;
    const unsigned char s = message[0];
    if (s == kSysExStart) {
        if (message.size() < 7 || !std::equal(kMcuHeader.begin() + 1, kMcuHeader.end(), message.begin() + 1))
            return in;
        const unsigned char command = message[5];
        if (command == 0x01) {
            in.kind = Input::Kind::DeviceHello;
            in.payload.assign(message.begin() + 6, message.end() - 1);
        } else if (command == 0x03) {
            in.kind = Input::Kind::DeviceReady;
        }
        return in;
    }
    if (message.size() < 3) return in;
    const unsigned char type = s & 0xF0;
    if (type == 0x80 || type == 0x90) {
        in.kind = Input::Kind::Button;
        in.index = message[1];
        in.pressed = type == 0x90 && message[2] != 0;
    } else if (type == 0xE0) {
        in.index = s - 0xE0;
        if (in.index >= kFaders) {
            in.kind = Input::Kind::FaderOutOfRange;
        } else {
            in.kind = Input::Kind::Fader;
            in.value = message[2] * 128 + message[1];
        }
    } else if (type == 0xB0) {
        const int controller = message[1];
        in.value = relativeDelta(message[2]);
        if (controller >= 16 && controller <= 23) {
            in.kind = Input::Kind::VPot;
            in.index = controller - 16;
        } else if (controller == 0x3C) {
            in.kind = Input::Kind::Jog;
        }
    }
    return in;
}

}  // namespace mcu
