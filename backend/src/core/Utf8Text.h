#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text from outside (device and peer names, console labels) made valid UTF-8 for every
// JSON answer and file: one home for the repair and the cut.

// Whether `text` is well-formed UTF-8 throughout.
bool validUtf8(std::string_view text);

// Every invalid UTF-8 sequence becomes U+FFFD.
std::string repairUtf8(std::string_view text);

// repairUtf8(text), then at most maxBytes bytes, cut before a character that would not fit.
std::string utf8Prefix(std::string_view text, std::size_t maxBytes);
