#include "core/TextLimits.h"

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    for (const unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::string tooLongRefusal(std::string_view field, std::string_view text, std::size_t limit) {
    if (text.size() <= limit || characterCount(text) <= limit) return {};
    return std::string(field) + " may be at most " + std::to_string(limit) + " characters";
}

std::string tooLongRefusal(std::initializer_list<LimitedText> texts) {
    for (const LimitedText& given : texts)
        if (std::string refusal = tooLongRefusal(given.field, given.text, given.limit); !refusal.empty()) return refusal;
    return {};
}
