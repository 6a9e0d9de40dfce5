#pragma once

#include <cstddef>
#include <string>

// Compares a secret that came from outside (a token, a password hash) with the
// stored one. How long it takes depends only on the length of what came in: not on
// where the first differing byte is, nor on the stored secret's length.
bool sameSecret(const std::string& given, const std::string& expected);
// The same, counting in `examined` the bytes of `given` it looked at: all of them, always.
bool sameSecret(const std::string& given, const std::string& expected, std::size_t& examined);
