/*
 * Tests the JSON helpers behind HTTP answers and request bodies. toJson writes compact text with
 * object keys sorted and any bytes that are not valid UTF-8 replaced. jsonError and sendJsonError
 * build the error answer. parseBody reads a request body into an object, refusing a missing or
 * oversized Content-Length, bodies that are not objects, and whole numbers past 64 bits. The fake
 * request and response from the test support header stand in for a server connection.
 */
#include "support/FakeHttp.h"
#include "core/JsonAnswer.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

TEST(JsonAnswer, CompactTextWithSortedKeys) {
    EXPECT_EQ(toJson(Poco::JSON::Object()), "{}");
    EXPECT_EQ(toJson(Poco::JSON::Array()), "[]");
    EXPECT_EQ(jsonError("login required"), "{\"error\":\"login required\"}");
    // The optional second argument adds "ok":false, which comes after "error" because keys are
    // sorted.
    EXPECT_EQ(jsonError("login required", true), "{\"error\":\"login required\",\"ok\":false}");

    Poco::JSON::Object o;
    o.set("zeta", 1);
    o.set("alpha", "a\x01\"b\n");
    Poco::JSON::Array list;
    list.add(true);
    o.set("mid", list);
    // zeta was set first yet comes last, so output order follows the keys, not the order of
    // insertion.
    EXPECT_EQ(toJson(o), "{\"alpha\":\"a\\u0001\\\"b\\n\",\"mid\":[true],\"zeta\":1}");
}

// A name from a device may hold any bytes; every answer is UTF-8 all the same.
TEST(JsonAnswer, AnswersAreValidUtf8WhateverANameHolds) {
    Poco::JSON::Object o;
    // Two bytes that cannot stand in UTF-8 here (a lone 0xFF, and 0xC3 followed by '(' instead of
    // a continuation byte), then a valid two-byte pair.
    o.set("name", std::string("Port \xFF\xC3(") + "\xC3\x84");
    // Each bad byte becomes the three-byte replacement character, while the '(' and the valid pair
    // are kept.
    EXPECT_EQ(toJson(o), "{\"name\":\"Port \xEF\xBF\xBD\xEF\xBF\xBD(\xC3\x84\"}");
}

TEST(JsonAnswer, ParseBodyLengthLimits) {
    struct Case {
        const char* label;
        std::string body;
        bool withLength;
    };
    // All three throw the same DataException: a zero length, a body sent with no length header,
    // and 1048577 bytes, one past 1024 * 1024.
    const Case refused[] = {
        {"length 0", "", true},
        {"no length", "{\"a\":1}", false},
        {"one byte over a MiB", std::string(1048577, ' '), true},
    };
    for (const auto& c : refused) {
        FakeServerRequest request;
        request.setBody(c.body, c.withLength);
        try {
            parseBody(request);
            ADD_FAILURE() << c.label << ": accepted";
        } catch (const Poco::DataException& e) {
            EXPECT_EQ(e.displayText(), "Data error: missing or oversized Content-Length") << c.label;
        }
    }

    FakeServerRequest full;
    std::string body = "{\"a\":1}";
    // Padding with spaces to exactly 1048576 bytes shows the cap is inclusive; trailing whitespace
    // is still valid JSON.
    body.resize(1048576, ' ');
    full.setBody(body);
    EXPECT_EQ(parseBody(full)->getValue<int>("a"), 1);
}

TEST(JsonAnswer, ParseBodyRefusesWhatIsNoObject) {
    FakeServerRequest array;
    array.setBody("[1,2]");
    // A well-formed array is refused with a cast error because the result must be an object.
    EXPECT_THROW(parseBody(array), Poco::BadCastException);

    FakeServerRequest broken;
    broken.setBody("{\"a\":");
    EXPECT_THROW(parseBody(broken), Poco::Exception);
}

// The parser keeps a whole number beyond 64 bits wrapped round (2^64 + 1 as 1): such a
// body is refused, never read as another number.
TEST(JsonAnswer, ParseBodyRefusesWholeNumbersBeyond64Bits) {
    const struct {
        const char* body;
        bool refused;
    } cases[] = {
        {R"({"faderId":18446744073709551617})", true},
        {R"({"faderId":18446744073709551616})", true},
        {R"({"faderId":18446744073709551615})", false},
        {R"({"faderId":-9223372036854775809})", true},
        {R"({"faderId":-9223372036854775808})", false},
        {R"({"a":[1,123456789012345678901234]})", true},
        {R"({"a":1.8446744073709551617e19})", false},
        {R"({"a":"18446744073709551617"})", false},
        {R"({"a":"q\"18446744073709551617"})", false},
    };
    for (const auto& c : cases) {
        FakeServerRequest request;
        request.setBody(c.body);
        if (c.refused)
            EXPECT_THROW(parseBody(request), Poco::DataException) << c.body;
        else
            EXPECT_NO_THROW(parseBody(request)) << c.body;
    }
}

TEST(JsonAnswer, ShortBodyIsReadAsZeroFilled) {
    FakeServerRequest request;
    request.setBody("{\"a\":2}", false);
    // No length is sent with the body, then a length of 40 is declared for a 7-byte body.
    request.setContentLength64(40);
    // What a client that stops early leaves: the object, then zero bytes.
    EXPECT_THROW(parseBody(request), Poco::Exception);
}

TEST(JsonAnswer, SendsJsonWithItsLength) {
    FakeServerResponse response;
    sendJsonError(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "not found");
    EXPECT_EQ(response.getStatus(), 404);
    EXPECT_EQ(response.getContentType(), "application/json");
    // 21 is the byte length of the body below, so the header matches what is written.
    EXPECT_EQ(response.getContentLength(), 21);
    EXPECT_EQ(response.body(), "{\"error\":\"not found\"}");
}
