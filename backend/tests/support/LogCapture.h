#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

// Collects what one named logger writes, at every level, for the life of the object.
class LogCapture {
public:
    explicit LogCapture(const std::string& loggerName);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Line {
        Poco::Message::Priority priority;
        std::string text;
    };

    std::vector<Line> lines() const;
    // True when some line at exactly this priority contains the text.
    bool contains(Poco::Message::Priority priority, const std::string& text) const;
    bool contains(const std::string& text) const;
    std::string dump() const;

private:
    class Sink;
    Poco::Logger& logger;
    Poco::AutoPtr<Poco::Channel> previousChannel;
    int previousLevel;
    Poco::AutoPtr<Sink> sink;
};
