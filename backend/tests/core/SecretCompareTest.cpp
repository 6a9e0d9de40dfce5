#include "core/SecretCompare.h"

#include <gtest/gtest.h>

TEST(SecretCompare, EqualOnlyForTheSameBytes) {
    struct Case {
        const char* given;
        const char* expected;
        bool same;
    };
    const Case cases[] = {
        {"s3cret", "s3cret", true},
        {"", "", true},
        {"s3creT", "s3cret", false},    // last byte
        {"x3cret", "s3cret", false},    // first byte
        {"s3cret", "", false},          // nothing stored
        {"", "s3cret", false},          // nothing given
        {"s3cr", "s3cret", false},      // a prefix
        {"s3crets3cret", "s3cret", false},  // the secret twice: wrapping must not make it match
        {"s3cret\n", "s3cret", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sameSecret(c.given, c.expected), c.same) << c.given << " / " << c.expected;
    // Bytes above 0x7F and NULs count like any other byte.
    EXPECT_TRUE(sameSecret(std::string("a\0\xff", 3), std::string("a\0\xff", 3)));
    EXPECT_FALSE(sameSecret(std::string("a\0\xfe", 3), std::string("a\0\xff", 3)));
}

TEST(SecretCompare, LooksAtEveryByteWhereverTheFirstDifferenceIs) {
    const std::string stored = "0123456789abcdef0123456789abcdef";
    std::string lastDiffers = stored;
    lastDiffers.back() = 'x';
    for (const std::string& guess : {std::string("x") + stored.substr(1), stored.substr(0, 16) + "x" + stored.substr(17),
                                     lastDiffers, stored, std::string("short"), stored + stored}) {
        std::size_t examined = 0;
        sameSecret(guess, stored, examined);
        EXPECT_EQ(examined, guess.size()) << guess;
    }
}
