#include "support/LogCapture.h"

class LogCapture::Sink : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({msg.getPriority(), msg.getText()});
    }
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

LogCapture::LogCapture(const std::string& loggerName)
    : logger(Poco::Logger::get(loggerName)), previousLevel(logger.getLevel()), sink(new Sink) {
    previousChannel = logger.getChannel();
    logger.setChannel(sink);
    logger.setLevel(Poco::Message::PRIO_TRACE);
}

LogCapture::~LogCapture() {
    logger.setChannel(previousChannel);
    logger.setLevel(previousLevel);
}

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(sink->mutex);
    return sink->lines;
}

bool LogCapture::contains(Poco::Message::Priority priority, const std::string& text) const {
    for (const auto& line : lines())
        if (line.priority == priority && line.text.find(text) != std::string::npos) return true;
    return false;
}

bool LogCapture::contains(const std::string& text) const {
    for (const auto& line : lines())
        if (line.text.find(text) != std::string::npos) return true;
    return false;
}

std::string LogCapture::dump() const {
    std::string out;
    for (const auto& line : lines()) out += std::to_string(static_cast<int>(line.priority)) + " " + line.text + "\n";
    return out;
}
