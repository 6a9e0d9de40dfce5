/*
 * Tests StoreDocument's text helpers. repairUtf8 must change only invalid byte sequences. toText
 * must write keys in sorted order, indented by two spaces, with strings repaired so that the text
 * always parses back. parseObject must return null for valid JSON that is not an object and throw
 * on syntax errors.
 */
#include "stores/StoreDocument.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

struct Utf8Case {
    const char* name;
    std::string in;
    std::string out;
};

class StoreDocumentUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(StoreDocumentUtf8, RepairsOnlyInvalidSequences) { EXPECT_EQ(StoreDocument::repairUtf8(GetParam().in), GetParam().out); }

// R is expected once for each byte of an invalid sequence: the two bytes left by truncated_at_end
// give two, and the four bytes of above_max give four.
const std::string R = "\xEF\xBF\xBD";
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreDocumentUtf8,
    ::testing::Values(Utf8Case{"ascii", "iCON P1-M", "iCON P1-M"},
                      Utf8Case{"two_byte", "Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
                      Utf8Case{"four_byte", "\xF0\x9F\x8E\x9A", "\xF0\x9F\x8E\x9A"},
                      Utf8Case{"latin1_byte", "Caf\xE9", "Caf" + R},
                      Utf8Case{"lone_continuation", "a\x80" "b", "a" + R + "b"},
                      Utf8Case{"truncated_at_end", "a\xE2\x82", "a" + R + R},
                      Utf8Case{"overlong", "\xC0\xAF", R + R},
                      Utf8Case{"surrogate", "\xED\xA0\x80", R + R + R},
                      Utf8Case{"above_max", "\xF4\x90\x80\x80", R + R + R + R}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoreDocument, TextAlwaysParsesBackWithSortedKeys) {
    Poco::JSON::Object::Ptr doc = new Poco::JSON::Object;
    // "b" is set before "a" but must come after it in the text; the invalid byte is the only
    // character that is not expected back unchanged.
    doc->set("b", std::string("bad \xFF name\x01\n\"q\""));
    doc->set("a", 1);
    const std::string text = StoreDocument::toText(doc);
    EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
    EXPECT_NE(text.find("\n  \"a\": 1"), std::string::npos);
    const auto back = StoreDocument::parseObject(text);
    ASSERT_TRUE(back);
    // The control character, newline and quotes survive the round trip, and only the invalid byte
    // is replaced.
    EXPECT_EQ(back->getValue<std::string>("b"), "bad " + R + " name\x01\n\"q\"");
}

TEST(StoreDocument, ParseObjectTellsNonObjectsFromSyntaxErrors) {
    EXPECT_FALSE(StoreDocument::parseObject("[1]"));
    EXPECT_TRUE(StoreDocument::parseObject("{}"));
    EXPECT_ANY_THROW(StoreDocument::parseObject("{"));
    // The literal null throws like a syntax error rather than returning null.
    EXPECT_ANY_THROW(StoreDocument::parseObject("null"));
}
