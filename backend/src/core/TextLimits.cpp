/*
 * Checks user text before the service keeps it. It applies length limits counted in UTF-8
 * characters, refuses control characters, core ids outside a small character set, and hosts that
 * are not a name or address with an optional port. Each check returns the refusal text to send, or
 * an empty string when the text passes; the list form of tooLongRefusal returns the first refusal
 * in the order given.
 */
#include "core/TextLimits.h"

#include <cctype>

// Counts every byte that is not a continuation byte (10xxxxxx): "é" (C3 A9) counts 1.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (const unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string tooLongRefusal(std::string_view field, std::string_view text, std::size_t limit) {
    // A text never has more characters than bytes, so a byte size within the limit skips the
    // count.
    if (text.size() <= limit || characterCount(text) <= limit) return {};
    return std::string(field) + " may be at most " + std::to_string(limit) + " characters";
}

std::string tooLongRefusal(std::initializer_list<LimitedText> texts) {
    for (const LimitedText& given : texts)
        if (std::string refusal = tooLongRefusal(given.field, given.text, given.limit); !refusal.empty()) return refusal;
    return {};
}

// Bytes of 0x80 and above pass, so UTF-8 text is kept.
std::string controlCharacterRefusal(std::string_view field, std::string_view text) {
    for (const unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return std::string(field) + " may not hold control characters";
    return {};
}

std::string coreIdRefusal(std::string_view id) {
    // A browser drops these from an address: the core's own address would name its list.
    if (id == "." || id == "..") return "id may not be \".\" or \"..\"";
    // Every byte is tested on its own, so any non-ASCII byte is refused.
    for (const unsigned char c : id)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return "id may hold only letters, digits, '.', '_' and '-'";
    return {};
}

std::string hostRefusal(std::string_view host) {
    if (host.empty()) return {};
    const std::string refusal = "host must be a name or address with an optional :port";
    std::string_view name = host;
    std::string_view port;
    if (host.front() == '[') {
        const auto close = host.find(']');
        // "[]" is refused, and the brackets may hold only hex digits, ':' and '.'.
        if (close == std::string_view::npos || close == 1) return refusal;
        for (const unsigned char c : host.substr(1, close - 1))
            if (!std::isxdigit(c) && c != ':' && c != '.') return refusal;
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return refusal;
            // After "]" only ":port" may follow; "[::1]:" with nothing after the colon is refused.
            port = host.substr(close + 2);
            if (port.empty()) return refusal;
        }
        name = {};
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        // The last colon splits off the port, so "a:b:80" leaves the name "a:b", which the
        // character check refuses.
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
        if (port.empty()) return refusal;
    }
    if (host.front() != '[') {
        // A name may not start with '.' or '-'.
        if (name.empty() || name.front() == '.' || name.front() == '-') return refusal;
        for (const unsigned char c : name)
            if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return refusal;
    }
    if (!port.empty()) {
        // At most five digits, so value cannot overflow: "00080" passes as 80, while 0 and 65536
        // are refused below.
        if (port.size() > 5) return refusal;
        unsigned value = 0;
        for (const unsigned char c : port) {
            if (!std::isdigit(c)) return refusal;
            value = value * 10 + (c - '0');
        }
        if (value < 1 || value > 65535) return refusal;
    }
    return {};
}
