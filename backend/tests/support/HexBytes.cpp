#include "support/HexBytes.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

std::vector<unsigned char> hexBytes(std::string_view text) {
    std::vector<unsigned char> out;
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex: " + std::string(text));
        digits += c;
        if (digits.size() == 2) {
            out.push_back(static_cast<unsigned char>(std::stoi(digits, nullptr, 16)));
            digits.clear();
        }
    }
    if (!digits.empty()) throw std::invalid_argument("odd hex digits: " + std::string(text));
    return out;
}

std::string toHex(const std::vector<unsigned char>& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        char buf[4];
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", b);
        out += buf;
    }
    return out;
}
