/*
 * Takes a UI message from a POST body and writes it as one bounded, escaped log line; every
 * request is answered with success.
 */
#include "web/LogHandler.h"

#include "core/JsonAnswer.h"
#include "core/OneLineLog.h"

#include <Poco/Exception.h>

// Example: a two-byte UTF-8 character is one piece, so a cut at the limit drops it whole; the
// result never exceeds kUiLogLimit.
std::string logLineText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t used = 1;
        // A UTF-8 lead byte and its continuation bytes stay together, escaped or not.
        while (c >= 0xC0 && i + used < text.size() && (static_cast<unsigned char>(text[i + used]) & 0xC0) == 0x80)
            ++used;
        const std::string piece = oneLineText(text.substr(i, used));
        if (out.size() + piece.size() > kUiLogLimit) break;
        out += piece;
        i += used;
    }
    return out;
}

void ApiLogHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    response.setContentType("application/json");
    if (request.getMethod() == "POST") {
        try {
            const Poco::JSON::Object::Ptr body = parseBody(request);
            if (body->has("msg")) {
                const std::string msg = body->get("msg").convert<std::string>();
                // The level check spares building the line when information output is off.
                if (logger.information()) logger.information("[UI] " + logLineText(msg));
            }
        } catch (const Poco::Exception& e) {
            if (logger.warning()) logger.warning("parse: " + logLineText(e.displayText()));
        }
    }
    // Reached after a parse failure as well, so the UI never sees an error from here.
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, kJsonOk);
}
