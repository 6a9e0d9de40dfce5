#pragma once

#include <cstdint>
#include <string>
#include <vector>

// "FE 00 0e" <-> bytes, for byte-exact test vectors.
std::vector<std::uint8_t> hexBytes(const std::string& hex);
std::string toHex(const std::vector<std::uint8_t>& bytes);
