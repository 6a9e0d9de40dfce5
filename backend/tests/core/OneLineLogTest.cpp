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

// A name from outside with line breaks and a NUL makes no line of its own.
TEST(OneLineLog, ControlCharactersFromOutsideStayInTheirEntry) {
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"DHD[d1] connect: refused", "DHD[d1] connect: refused"},
        {"DHD[d3\r\nlogin accepted 10.9.9.9] connect", "DHD[d3\\r\\nlogin accepted 10.9.9.9] connect"},
        {std::string("host h\0x\t\x1b[31m\x7f", 15), "host h\\u0000x\\t\\u001b[31m\\u007f"},
        {"Caf\xC3\xA9 \\n", "Caf\xC3\xA9 \\n"},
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
