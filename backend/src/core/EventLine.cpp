/*
 * Builds the single-line JSON texts for the bus by plain string concatenation, with no spaces.
 * appendJsonEscaped turns any text into the inside of a JSON string, repairing non-ASCII input
 * into UTF-8 first. The two MIDI event lines share one private builder that differs only in the
 * optional "dir" field and the name. The change notices are fixed texts, except the settings one,
 * which escapes its part.
 */
#include "core/EventLine.h"

#include "core/Utf8Text.h"

#include <algorithm>

void appendJsonEscaped(std::string& out, std::string_view given) {
    static const char* hex = "0123456789abcdef";
    // A line is UTF-8 whatever bytes a name holds; names of plain ASCII need no copy.
    const bool ascii = std::all_of(given.begin(), given.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // The repaired copy owns the storage that the view on the next line points into, so it must
    // live until the loop ends; pure ASCII skips the copy.
    const std::string repaired = ascii ? std::string() : repairUtf8(given);
    const std::string_view text = ascii ? given : std::string_view(repaired);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                out += "\\u00";
                out += hex[u >> 4];
                out += hex[u & 0xF];
            } else {
                out += c;
            }
        }
    }
}

namespace {

// The MIDI event line, with "dir" between "port" and "name" when given.
std::string midiLine(int64_t ms, int port, std::string_view dir, std::string_view name,
                     const std::vector<unsigned char>& bytes) {
    std::string line;
    // Room for the fixed keys and numbers, plus at most three digits and a comma per byte.
    line.reserve(64 + name.size() + bytes.size() * 4);
    line += "{\"ms\":";
    line += std::to_string(ms);
    line += ",\"port\":";
    line += std::to_string(port);
    // An empty dir leaves the key out entirely; dir is copied without escaping.
    if (!dir.empty()) {
        line += ",\"dir\":\"";
        line += dir;
        line += '"';
    }
    line += ",\"name\":\"";
    appendJsonEscaped(line, name);
    line += "\",\"bytes\":[";
    // Bytes are written as decimal numbers, so {0x90, 60, 100} becomes [144,60,100].
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) line += ',';
        line += std::to_string(bytes[i]);
    }
    line += "]}";
    return line;
}

}  // namespace

std::string midiEventLine(int64_t ms, int port, std::string_view name, const std::vector<unsigned char>& bytes) {
    // Empty dir, so a received message has no "dir" key.
    return midiLine(ms, port, {}, name, bytes);
}

std::string midiOutEventLine(int64_t ms, int port, const std::vector<unsigned char>& bytes) {
    // The name passed is empty, so the line still carries "name":"".
    return midiLine(ms, port, "out", {}, bytes);
}

std::string portClearLine(int port) { return "{\"portClear\":" + std::to_string(port) + "}"; }

std::string matrixChangedLine() { return "{\"type\":\"matrix\"}"; }

std::string prefsChangedLine() { return "{\"type\":\"prefs\"}"; }

std::string presetsChangedLine() { return "{\"type\":\"presets\"}"; }

std::string settingsChangedLine(std::string_view part) {
    std::string line = "{\"type\":\"settings\",\"part\":\"";
    // The part is escaped like a name, so any text keeps the line valid JSON.
    appendJsonEscaped(line, part);
    return line + "\"}";
}
