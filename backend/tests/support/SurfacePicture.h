#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What a surface driver sends to a surface it has just opened: the
// initialisation, then the idle picture, in order, as the in-memory backend
// records it from the driver itself.
struct SurfacePicture {
    std::vector<std::vector<unsigned char>> messages;
    std::size_t initCount = 0;  // the first initCount messages are the initialisation
};
SurfacePicture surfaceStartPicture();

// The first `expected.size()` messages of `got` compared one by one; empty
// when they match, else the first difference and both sequences around it.
// Messages after them are not looked at.
std::string startsWith(const std::vector<std::vector<unsigned char>>& got,
                       const std::vector<std::vector<unsigned char>>& expected);
