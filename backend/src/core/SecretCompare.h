#pragma once

#include <string>

// Compares a secret that came from outside (a token, a password hash) with the
// stored one. How long it takes depends only on the length of what came in: not on
// where the first differing byte is, nor on the stored secret's length.
bool sameSecret(const std::string& given, const std::string& expected);
