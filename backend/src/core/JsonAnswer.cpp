/*
 * Builds and reads JSON bodies with Poco. jsonError and both toJson overloads go through
 * stringify, which condenses the value, repairs its UTF-8 and falls back to "{}". parseBody checks
 * Content-Length, reads that many bytes, refuses whole numbers that would wrap and then parses.
 * sendJson and sendJsonError write a complete answer in one buffer.
 */
#include "core/JsonAnswer.h"

#include "core/Utf8Text.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Logger.h>

#include <sstream>
#include <string_view>
#include <vector>

namespace {

// 1 MiB: a longer body is refused before its buffer is allocated.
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
        // The caller gets valid JSON text even when stringifying failed.
        return "{}";
    }
}

// Whether text holds a whole number beyond 64 bits outside its strings: the parser
// would keep it wrapped round (2^64 + 1 as 1), so such a body is refused whole.
bool holdsAnIntegerBeyond64Bits(std::string_view text) {
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
            continue;
        }
        // Letters of true, false and null are passed over; only a minus or a digit starts a
        // number.
        if (c != '-' && (c < '0' || c > '9')) continue;
        const bool negative = c == '-';
        std::size_t end = negative ? i + 1 : i;
        const std::size_t first = end;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        const std::string_view digits = text.substr(first, end - first);
        // A number followed by '.', 'e' or 'E' is not checked. Either way `i` moves to its last
        // digit, so the loop resumes just after it.
        const bool fraction = end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
        i = end - 1;
        if (fraction) continue;
        const std::string_view largest = negative ? "9223372036854775808" : "18446744073709551615";
        // Equal lengths compare as text: "18446744073709551616" has 20 digits and is greater than
        // the largest, so it is refused. A negative number is held to 2^63. A lone '-' gives no
        // digits and passes.
        if (digits.size() > largest.size() || (digits.size() == largest.size() && digits > largest)) return true;
    }
    return false;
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
    // Without a Content-Length, length is -1 and the request is refused, so a chunked body is
    // never read.
    const std::streamsize length = request.hasContentLength() ? request.getContentLength64() : -1;
    if (length < 1 || length > kMaxBody) throw Poco::DataException("missing or oversized Content-Length");
    std::vector<char> buffer(static_cast<std::size_t>(length), '\0');
    request.stream().read(buffer.data(), length);
    const std::string text(buffer.data(), buffer.size());
    // Checked on the raw text before parsing, so the parser never gets a value it would wrap.
    if (holdsAnIntegerBeyond64Bits(text)) throw Poco::DataException("a number is too large");
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(text);
    // extract throws when the top-level value is not an object, for example a body that is an
    // array.
    return parsed.extract<Poco::JSON::Object::Ptr>();
}

void sendJson(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& body) {
    response.setStatus(status);
    response.setContentType("application/json");
    // sendBuffer sets the Content-Length from the body's size and sends head and body together.
    response.sendBuffer(body.data(), body.size());
}

void sendJsonError(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                   const std::string& message) {
    sendJson(response, status, jsonError(message));
}
