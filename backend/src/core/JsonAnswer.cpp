#include "core/JsonAnswer.h"

#include <Poco/JSON/Object.h>

#include <sstream>

void sendJsonError(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                   const std::string& message) {
    Poco::JSON::Object body;
    body.set("error", message);
    std::ostringstream text;
    body.stringify(text);
    const std::string out = text.str();
    response.setStatus(status);
    response.setContentType("application/json");
    response.setContentLength(static_cast<std::streamsize>(out.size()));
    response.send() << out;
}
