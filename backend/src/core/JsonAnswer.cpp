#include "core/JsonAnswer.h"

#include "core/Utf8Text.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Logger.h>

#include <sstream>
#include <vector>

namespace {

constexpr std::streamsize kMaxBody = 1048576;

template <typename Json>
std::string stringify(const Json& value) {
    try {
        std::ostringstream out;
        Poco::JSON::Stringifier::condense(value, out, Poco::JSON_WRAP_STRINGS);
        // Names from devices, peers and consoles may hold any bytes: the answer is UTF-8 all the same.
        return repairUtf8(out.str());
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("AppRequestHandlerFactory").error("JSON stringify failed: " + e.displayText());
        return "{}";
    }
}

}  // namespace

std::string jsonError(const std::string& message, bool withOk) {
    Poco::JSON::Object body;
    body.set("error", message);
    if (withOk) body.set("ok", false);
    return toJson(body);
}

std::string toJson(const Poco::JSON::Object& object) { return stringify(object); }
std::string toJson(const Poco::JSON::Array& array) { return stringify(array); }

Poco::JSON::Object::Ptr parseBody(Poco::Net::HTTPServerRequest& request) {
    const std::streamsize length = request.hasContentLength() ? request.getContentLength64() : -1;
    if (length < 1 || length > kMaxBody) throw Poco::DataException("missing or oversized Content-Length");
    std::vector<char> buffer(static_cast<std::size_t>(length), '\0');
    request.stream().read(buffer.data(), length);
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(std::string(buffer.data(), buffer.size()));
    return parsed.extract<Poco::JSON::Object::Ptr>();
}

void sendJson(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& body) {
    response.setStatus(status);
    response.setContentType("application/json");
    response.sendBuffer(body.data(), body.size());
}

void sendJsonError(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                   const std::string& message) {
    sendJson(response, status, jsonError(message));
}
