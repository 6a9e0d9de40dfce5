#include "core/OneLineLog.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Recording : public Poco::Channel {
public:
    void log(const Poco::Message& message) override { texts.push_back(message.getText()); }
    std::vector<std::string> texts;
};

// A name from outside with line breaks, a NUL or a turn of the writing direction makes no line of its own.
TEST(OneLineLog, ControlCharactersFromOutsideStayInTheirEntry) {
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"DHD[d1] connect: refused", "DHD[d1] connect: refused"},
        {"DHD[d3\r\nlogin accepted 10.9.9.9] connect", "DHD[d3\\r\\nlogin accepted 10.9.9.9] connect"},
        {std::string("host h\0x\t\x1b[31m\x7f", 15), "host h\\u0000x\\t\\u001b[31m\\u007f"},
        {"Caf\xC3\xA9 \\n", "Caf\xC3\xA9 \\n"},
        // Controls of the writing direction would turn the rest of a terminal's line round.
        {"DHD[d1\u202Egpj.exe] connect", "DHD[d1\\u202egpj.exe] connect"},
        {"\u200E\u200F \u202A\u202B\u202C\u202D \u2066\u2067\u2068\u2069 \u061C",
         "\\u200e\\u200f \\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \\u061c"},
        // Their neighbours are text: a dash, a narrow space, a word joiner, an Arabic letter.
        {"\u2010\u202F\u2060\u0628", "\u2010\u202F\u2060\u0628"},
        // A cut sequence stays as it came.
        {"end \xE2\x80", "end \xE2\x80"},
    };
    Poco::AutoPtr<Recording> recording(new Recording);
    Poco::Logger& logger = Poco::Logger::get("OneLineLogTest");
    logger.setChannel(recording);
    OneLineChannel::install();
    OneLineChannel::install();  // wraps once
    for (const auto& c : cases) logger.warning(c.text);
    ASSERT_EQ(recording->texts.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(recording->texts[i], cases[i].logged) << i;
    logger.setChannel(nullptr);
}

}  // namespace
