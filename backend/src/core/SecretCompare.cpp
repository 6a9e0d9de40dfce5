#include "core/SecretCompare.h"

bool sameSecret(const std::string& given, const std::string& expected) {
    std::size_t examined = 0;
    return sameSecret(given, expected, examined);
}

bool sameSecret(const std::string& given, const std::string& expected, std::size_t& examined) {
    examined = 0;
    std::size_t diff = given.size() ^ expected.size();
    const std::size_t n = expected.size();
    for (std::size_t i = 0; i < given.size(); ++i) {
        // Wraps round the stored secret, so a longer guess costs the same per byte.
        const unsigned char stored = n ? static_cast<unsigned char>(expected[i % n]) : 0;
        diff |= static_cast<unsigned char>(given[i]) ^ stored;
        ++examined;
    }
    return diff == 0;
}
