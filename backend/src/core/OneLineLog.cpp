/*
 * Escapes log text so every entry stays on one line. oneLineText walks the text byte by byte: it
 * writes bidirectional controls, ASCII controls and DEL as backslash escapes and copies every
 * other byte. OneLineChannel sits in front of an existing Poco channel and rewrites only the
 * messages that need it. install wraps each logger's current channel in one, so it has to run
 * after the loggers and their channels are set up.
 */
#include "core/OneLineLog.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <vector>

namespace {

const char* const kHex = "0123456789abcdef";

// The code point of a bidirectional control starting at text[at] (U+061C, U+200E/F,
// U+202A-202E, U+2066-2069), whose UTF-8 form is `length` bytes; 0 when none starts there.
char32_t bidiControlAt(std::string_view text, std::size_t at, std::size_t& length) {
    // Bytes past the end read as 0, so a sequence cut short by the end of the text never matches.
    const auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
    if (byte(0) == 0xD8 && byte(1) == 0x9C) {
        length = 2;
        return 0x061C;
    }
    if (byte(0) != 0xE2 || (byte(1) != 0x80 && byte(1) != 0x81)) return 0;
    // The lead byte E2 gives 0x2000, and the low six bits of each continuation byte follow it. For
    // example, E2 80 AE gives 0x202E and E2 81 A6 gives 0x2066.
    const char32_t code = 0x2000 + ((byte(1) & 0x3F) << 6) + (byte(2) & 0x3F);
    // The third byte must be a continuation byte (10xxxxxx), or no three-byte character starts
    // here.
    if ((byte(2) & 0xC0) != 0x80) return 0;
    const bool bidi = code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
                      (code >= 0x2066 && code <= 0x2069);
    if (!bidi) return 0;
    length = 3;
    return code;
}

bool needsEscape(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        // This scan decides only whether a copy is needed, so it stops at the first byte that
        // would change.
        if (u < 0x20 || u == 0x7F || bidiControlAt(text, i, length)) return true;
    }
    return false;
}

}  // namespace

std::string oneLineText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto u = static_cast<unsigned char>(c);
        std::size_t length = 0;
        // A control of the writing direction would turn the rest of a terminal's line round.
        if (const char32_t bidi = bidiControlAt(text, i, length)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(bidi >> shift) & 0xF];
            // Skips the rest of the sequence; the loop's own ++i steps past its last byte.
            i += length - 1;
        } else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (u < 0x20 || u == 0x7F) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

OneLineChannel::OneLineChannel(Poco::AutoPtr<Poco::Channel> next_) : next(std::move(next_)) {}

void OneLineChannel::log(const Poco::Message& message) {
    if (!next) return;
    const std::string& text = message.getText();
    // A message with nothing to escape is passed on as it is, without a copy.
    if (!needsEscape(text)) return next->log(message);
    // The incoming message is const, so the text is changed on a copy that keeps its other fields.
    Poco::Message copy(message);
    copy.setText(oneLineText(text));
    next->log(copy);
}

void OneLineChannel::install() {
    std::vector<std::string> names;
    Poco::Logger::names(names);
    names.push_back("");  // the root
    for (const auto& name : names) {
        Poco::Logger& logger = Poco::Logger::get(name);
        Poco::AutoPtr<Poco::Channel> current = logger.getChannel();
        // Loggers without a channel are skipped, and so are channels that are already wrapped, so
        // calling install again does not wrap twice.
        if (!current || dynamic_cast<OneLineChannel*>(current.get())) continue;
        logger.setChannel(new OneLineChannel(current));
    }
}
