#include "web/UpdateChecker.h"

#include <gtest/gtest.h>

// The manifest's rules: version keys, its three lines, the digest line.

TEST(VersionKey, ReadsMajorMonthAndDay) {
    const struct {
        const char* text;
        int64_t key;
    } cases[] = {
        {"35.0924", 350924},
        {"35.924", 350924},  // the same date written short
        {"35.0925", 350925},
        {"36.0101", 360101},
        {"36.1", 360001},   // month 0, day 1
        {"35.10", 350010},  // month 0, day 10: older than 35.0924
        {"35.", 350000},
        {"35.092499", 350924},  // characters after the fourth are ignored
        {" +35.0924", 350924},  // blanks and a sign before the major number
        {"-1.0101", -9899},
        {"35x.0924", 350924},  // trailing characters of the major number ignored
        {"35.09x4", 0},        // the day does not read as a number
        {"35.x924", 0},
        {"36", 0},  // no point
        {"", 0},
        {".0924", 0},
        {"abc.def", 0},
        {"garbage", 0},
        {"922337203685478.0101", 0},     // fits 64 bits, its key does not
        {"922337203685477.0101", 9223372036854770101},
        {"99999999999999999999.0101", 0},  // does not fit 64 bits at all
        {"922337203685.0101", 9223372036850101},
    };
    for (const auto& c : cases) EXPECT_EQ(versionKey(c.text), c.key) << '"' << c.text << '"';
}

TEST(VersionKey, NewerOnlyWhenStrictlyGreater) {
    const int64_t current = versionKey("35.0924");
    EXPECT_FALSE(current < versionKey("35.0924"));
    EXPECT_FALSE(current < versionKey("35.924"));
    EXPECT_FALSE(current < versionKey("35.10"));
    EXPECT_FALSE(current < versionKey("garbage")) << "an unreadable version is never newer";
    EXPECT_FALSE(current < versionKey("99999999999999999999.0101"));
    EXPECT_TRUE(current < versionKey("35.0925"));
    EXPECT_TRUE(current < versionKey("36.0101"));
}

TEST(Manifest, ReadsThreeTrimmedLines) {
    const std::string sha(64, 'a');
    const struct {
        std::string body;
        std::string latest, url, sha256, error;
    } cases[] = {
        {"35.0925\nhttps://h/u.dmg\n" + sha + "\n", "35.0925", "https://h/u.dmg", sha, ""},
        {" \t35.0925\r\n  https://h/u.dmg \v\n\f" + sha + "\r\nignored\nlines\n", "35.0925", "https://h/u.dmg", sha, ""},
        {"35.0925\nhttps://h/u.dmg\n\n", "35.0925", "https://h/u.dmg", "", ""},  // a blank third line is accepted
        {"35.0925\nhttps://h/u.dmg\n", "", "", "", "manifest: missing sha256"},
        {"35.0925\nhttps://h/u.dmg", "", "", "", "manifest: missing sha256"},
        {"35.0925\n", "", "", "", "manifest: missing url"},
        {"", "", "", "", "manifest: missing version"},
        {"35.0925\n  \n" + sha + "\n", "", "", "", "manifest: empty fields"},
        {"\nhttps://h/u.dmg\n" + sha + "\n", "", "", "", "manifest: empty fields"},
    };
    for (const auto& c : cases) {
        UpdateInfo info;
        readManifest(c.body, info);
        EXPECT_EQ(info.error, c.error) << c.body;
        EXPECT_EQ(info.latest, c.latest) << c.body;
        EXPECT_EQ(info.url, c.url) << c.body;
        EXPECT_EQ(info.sha256, c.sha256) << c.body;
    }
}

TEST(Manifest, DigestLineMustBe64HexDigits) {
    EXPECT_TRUE(isSha256Hex(std::string(64, 'f')));
    EXPECT_TRUE(isSha256Hex("0123456789abcdefABCDEF" + std::string(42, '0')));
    EXPECT_FALSE(isSha256Hex(""));
    EXPECT_FALSE(isSha256Hex(std::string(63, 'a')));
    EXPECT_FALSE(isSha256Hex(std::string(65, 'a')));
    EXPECT_FALSE(isSha256Hex(std::string(63, 'a') + "g"));
    EXPECT_FALSE(isSha256Hex(std::string(63, 'a') + " "));
}

TEST(Manifest, TrimKeepsInnerBlanks) {
    std::string text = "\r\n\t a b \v\f";
    trim(text);
    EXPECT_EQ(text, "a b");
    std::string blank = " \t\r\n";
    trim(blank);
    EXPECT_EQ(blank, "");
}
