/*
 * Redirects one Poco logger into an in-memory sink for the object's life, then restores the
 * logger's old channel and level. The sink's mutex guards its lines against logging threads while
 * tests read copies through lines(), which both contains() overloads and dump() scan. The sink is
 * never freed: the destructor parks it in a process-wide list.
 */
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

namespace {
std::mutex retiredLock;
std::vector<Poco::AutoPtr<Poco::Channel>> retired;
}  // namespace

LogCapture::~LogCapture() {
    logger.setChannel(previousChannel);
    logger.setLevel(previousLevel);
    // The logger holds no reference while it calls its channel, so a thread of the code
    // under test may still be inside this sink: it stays for the program's life, emptied.
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        // Swapping with an empty vector releases the memory, not just the count.
        std::vector<Line>().swap(sink->lines);
    }
    std::lock_guard<std::mutex> lock(retiredLock);
    retired.emplace_back(sink);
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
