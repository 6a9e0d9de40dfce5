#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <cstddef>
#include <string>
#include <string_view>

// "/api/log": the web UI writes an information line "[UI] <msg>" into the service's
// log. Always answers {"ok":true}.
class ApiLogHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiLogHandler(Poco::Logger& logger) : logger(logger) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    Poco::Logger& logger;
};

inline constexpr std::size_t kUiLogLimit = 1024;

// Text from outside made fit for one log line: escaped as every log line is
// (oneLineText), cut to at most kUiLogLimit bytes without splitting an escape or a
// UTF-8 character.
std::string logLineText(std::string_view text);
