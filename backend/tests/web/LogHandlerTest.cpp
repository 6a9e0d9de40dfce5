#include "support/FakeHttp.h"
#include "support/LogCapture.h"
#include "web/LogHandler.h"

#include <gtest/gtest.h>

TEST(UiLogLine, EscapesControlCharactersAndCutsAtOneKiB) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text", "plain text"},
        {"two\nlines\r\n", "two\\nlines\\r\\n"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0bell\x07" "esc\x1b[31m del\x7f", 22), "nul\\u0000bell\\u0007esc\\u001b[31m del\\u007f"},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {"desk \u202Egpj.exe \u2066x\u2069", "desk \\u202egpj.exe \\u2066x\\u2069"},
        {std::string(2000, 'x'), std::string(1024, 'x')},
        {std::string(1019, 'x') + "\u202E", std::string(1019, 'x')},
        // An escape or a UTF-8 character that would cross the limit is left out whole.
        {std::string(1023, 'x') + "\n", std::string(1023, 'x')},
        {std::string(1022, 'x') + "\xe2\x9c\x93", std::string(1022, 'x')},
        {std::string(1021, 'x') + "\xe2\x9c\x93", std::string(1021, 'x') + "\xe2\x9c\x93"},
    };
    // Failures show only the first 40 bytes of the input, so the 2000-byte cases stay readable.
    for (const auto& c : cases) EXPECT_EQ(logLineText(c.in), c.out) << c.in.substr(0, 40);
}

namespace {

struct LogCall {
    std::string method;
    std::string body;
};

std::string post(Poco::Logger& logger, const LogCall& call) {
    FakeServerRequest request;
    request.setMethod(call.method);
    // An empty body is not set at all, so the last POST in WritesUiLinesAndAlwaysAnswersOk goes
    // out with no body and gets the Content-Length warning.
    if (!call.body.empty()) request.setBody(call.body);
    FakeServerResponse response;
    // A new handler is made for each call, and the status and content-type checks run inside, so
    // every case also asserts a 200 JSON answer.
    ApiLogHandler(logger).handleRequest(request, response);
    EXPECT_EQ(response.getStatus(), 200);
    EXPECT_EQ(response.getContentType(), "application/json");
    return response.body();
}

}  // namespace

TEST(ApiLog, WritesUiLinesAndAlwaysAnswersOk) {
    LogCapture log("Mapper");
    Poco::Logger& logger = Poco::Logger::get("Mapper");

    EXPECT_EQ(post(logger, {"GET", "{\"msg\":\"not read\"}"}), "{\"ok\":true}");
    EXPECT_EQ(post(logger, {"POST", "{\"msg\":\"hello\\nfake line\"}"}), "{\"ok\":true}");
    EXPECT_EQ(post(logger, {"POST", "{\"msg\":5}"}), "{\"ok\":true}");
    EXPECT_EQ(post(logger, {"POST", "{\"other\":1}"}), "{\"ok\":true}");
    EXPECT_EQ(post(logger, {"POST", "not json"}), "{\"ok\":true}");
    EXPECT_EQ(post(logger, {"POST", "{\"msg\":null}"}), "{\"ok\":true}");
    EXPECT_EQ(post(logger, {"POST", ""}), "{\"ok\":true}");

    const auto lines = log.lines();
    std::vector<std::string> info, warnings;
    for (const auto& l : lines)
        (l.priority == Poco::Message::PRIO_INFORMATION ? info : warnings).push_back(l.text);
    // The JSON "\n" in the msg decodes to a real newline, which logLineText writes back as a
    // backslash and an n, so the second line cannot be forged. A number msg is logged as its text.
    EXPECT_EQ(info, (std::vector<std::string>{"[UI] hello\\nfake line", "[UI] 5"})) << log.dump();
    ASSERT_EQ(warnings.size(), 3u) << log.dump();
    for (const auto& w : warnings) {
        // rfind with position 0 only matches at the start, so this is a starts-with test.
        EXPECT_EQ(w.rfind("parse: ", 0), 0u) << w;
        EXPECT_EQ(w.find('\n'), std::string::npos) << w;
    }
    // The third warning comes from the last call, the POST with no body.
    EXPECT_NE(warnings[2].find("missing or oversized Content-Length"), std::string::npos);
}

TEST(ApiLog, NoInformationLinesAtTheServiceLevel) {
    LogCapture log("Mapper");
    Poco::Logger& logger = Poco::Logger::get("Mapper");
    // At warning level, information records are filtered out, so a UI message leaves no line.
    logger.setLevel(Poco::Message::PRIO_WARNING);
    post(logger, {"POST", "{\"msg\":\"quiet\"}"});
    EXPECT_FALSE(log.contains("[UI] quiet"));
}
