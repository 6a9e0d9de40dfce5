/*
 * Runs uiauth::load over a table of password-file contents and checks three things for each row:
 * whether a password then counts as set, whether the malformed warning is logged, and that the
 * hash text never reaches the log. A second test shows that loading a missing file after a valid
 * one drops the earlier record, so each load replaces the state instead of adding to it. Every row
 * gets its own TempDir and LogCapture, so no file or log line carries over from one row to the
 * next.
 */
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "web/UiAuth.h"

#include <gtest/gtest.h>

namespace {

// Fixed lengths of 64 and 32 characters let each malformed row differ from the valid one in a
// single field.
const std::string kHash(64, 'a');
const std::string kSalt(32, 'b');

// One table row: the file content and the two outcomes load must produce. The empty and blank-only
// rows expect neither a password nor a warning, so an empty file counts as no record, not as a
// malformed one.
struct LoadCase {
    const char* label;
    std::string content;  // "<none>": no file at all
    bool set;
    bool malformedWarning;
};

}  // namespace

TEST(UiAuthLoad, RecordTable) {
    const LoadCase cases[] = {
        {"no file", "<none>", false, false},
        {"empty file", "", false, false},
        {"only blanks", " \t\r\n", false, false},
        {"valid", "pbkdf2$200000$" + kSalt + "$" + kHash, true, false},
        {"valid with trailing line end", "pbkdf2$200000$" + kSalt + "$" + kHash + "\r\n", true, false},
        {"other iteration count", "pbkdf2$1000$" + kSalt + "$" + kHash, true, false},
        {"wrong scheme", "sha1$200000$" + kSalt + "$" + kHash, false, true},
        {"zero iterations", "pbkdf2$0$" + kSalt + "$" + kHash, false, true},
        {"negative iterations", "pbkdf2$-5$" + kSalt + "$" + kHash, false, true},
        {"iterations not a number", "pbkdf2$many$" + kSalt + "$" + kHash, false, true},
        {"iterations out of range", "pbkdf2$99999999999999999999999$" + kSalt + "$" + kHash, false, true},
        {"missing hash", "pbkdf2$200000$" + kSalt + "$", false, true},
        {"missing salt", "pbkdf2$200000$$" + kHash, false, true},
        {"no separators", "pbkdf2$200000", false, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir.file("ui_password.dat");
        if (c.content != "<none>") writeFile(path, c.content);
        LogCapture log("UiAuth");
        uiauth::load(path);
        EXPECT_EQ(uiauth::passwordSet(), c.set) << c.label;
        EXPECT_EQ(log.contains(Poco::Message::PRIO_WARNING,
                               "ui_password.dat is malformed -- ignoring it, login stays disabled"),
                  c.malformedWarning)
            << c.label;
        // The notice is checked only on rows that load a password; the other rows are not checked
        // for its absence.
        if (c.set) {
            EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION,
                                     "UI password is set -- remote access requires login (loopback stays exempt)"));
        }
        // This runs for every row, including the malformed ones that do log a warning.
        EXPECT_FALSE(log.contains(kHash)) << "the hash never reaches the log";
    }
}

TEST(UiAuthLoad, LoadForgetsAnEarlierRecord) {
    TempDir dir;
    writeFile(dir.file("a.dat"), "pbkdf2$200000$" + kSalt + "$" + kHash);
    uiauth::load(dir.file("a.dat"));
    ASSERT_TRUE(uiauth::passwordSet());
    uiauth::load(dir.file("missing.dat"));
    EXPECT_FALSE(uiauth::passwordSet());
}
