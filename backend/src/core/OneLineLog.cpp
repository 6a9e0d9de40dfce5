#include "core/OneLineLog.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <vector>

std::string oneLineText(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (u < 0x20 || u == 0x7F) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

OneLineChannel::OneLineChannel(Poco::AutoPtr<Poco::Channel> next_) : next(std::move(next_)) {}

void OneLineChannel::log(const Poco::Message& message) {
    if (!next) return;
    const std::string& text = message.getText();
    const bool oneLine = std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
    if (oneLine) return next->log(message);
    Poco::Message copy(message);
    copy.setText(oneLineText(text));
    next->log(copy);
}

void OneLineChannel::install() {
    std::vector<std::string> names;
    Poco::Logger::names(names);
    names.push_back("");  // the root
    for (const auto& name : names) {
        Poco::Logger& logger = Poco::Logger::get(name);
        Poco::AutoPtr<Poco::Channel> current = logger.getChannel();
        if (!current || dynamic_cast<OneLineChannel*>(current.get())) continue;
        logger.setChannel(new OneLineChannel(current));
    }
}
