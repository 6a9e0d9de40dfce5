#pragma once

#include <string>
#include <string_view>
#include <vector>

// "90 10 7F" -> {0x90, 0x10, 0x7F}; whitespace between bytes is ignored.
std::vector<unsigned char> hexBytes(std::string_view text);
// {0x90, 0x10} -> "90 10"
std::string toHex(const std::vector<unsigned char>& bytes);
