#include "web/EndpointSupport.h"

#include "core/JsonAnswer.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

Poco::JSON::Object::Ptr readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                 const char* loggerName, const char* prefix) {
    try {
        return parseBody(request);
    } catch (const std::exception& e) {
        Poco::Logger::get(loggerName).warning(prefix + errorText(e));
    }
    sendJsonError(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "invalid body");
    return nullptr;
}

std::string textMember(const Poco::JSON::Object& body, const std::string& key) {
    return body.optValue<std::string>(key, "");
}

int intMember(const Poco::JSON::Object& body, const std::string& key, int def) { return body.optValue<int>(key, def); }

bool boolMember(const Poco::JSON::Object& body, const std::string& key, bool def) {
    return body.optValue<bool>(key, def);
}

bool hasValue(const Poco::JSON::Object& body, const std::string& key) { return body.has(key) && !body.isNull(key); }

std::optional<int> strictInt(const Poco::JSON::Object& body, const std::string& key) {
    if (!body.has(key)) return std::nullopt;
    const Poco::Dynamic::Var value = body.get(key);
    if (!value.isInteger() || value.isBoolean()) return std::nullopt;
    try {
        return value.convert<int>();
    } catch (const Poco::Exception&) {
        return std::nullopt;  // out of range
    }
}

int requiredInt(const Poco::JSON::Object& body, const std::string& key) { return body.get(key).convert<int>(); }

std::string requiredText(const Poco::JSON::Object& body, const std::string& key) {
    return body.get(key).convert<std::string>();
}

bool requiredBool(const Poco::JSON::Object& body, const std::string& key) { return body.get(key).convert<bool>(); }

std::string errorText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

std::optional<Poco::URI::QueryParameters> queryParameters(const Poco::Net::HTTPServerRequest& request) {
    try {
        return Poco::URI(request.getURI()).getQueryParameters();
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> leadingInt64(const std::string& text) {
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    if (end == start || errno == ERANGE) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<int> leadingInt(const std::string& text) {
    const auto value = leadingInt64(text);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*value);
}
