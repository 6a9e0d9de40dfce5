#pragma once

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <string>

// How every JSON endpoint of the web port and the control API reads its body and
// answers. Stateless; safe on any number of threads.

// {"error": message}, with "ok": false after it when withOk is set.
std::string jsonError(const std::string& message, bool withOk = false);

// Compact text, keys of library-built objects sorted. Never throws: a failure is
// logged ("JSON stringify failed: ...") and gives "{}".
std::string toJson(const Poco::JSON::Object& object);
std::string toJson(const Poco::JSON::Array& array);

// The body as one JSON object. Throws Poco::DataException("missing or oversized
// Content-Length") unless the length is 1..1 MiB, the parser's exception on a
// syntax error, and a bad-cast exception when the text is not an object.
Poco::JSON::Object::Ptr parseBody(Poco::Net::HTTPServerRequest& request);

// Sends body as application/json with this status. The reason phrase stays the
// frame's default. The body goes out with its length, so the connection can
// carry the next request.
void sendJson(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& body);

// sendJson of jsonError(message).
void sendJsonError(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                   const std::string& message);

// The literal success answer, {"ok":true}.
inline constexpr const char* kJsonOk = "{\"ok\":true}";
