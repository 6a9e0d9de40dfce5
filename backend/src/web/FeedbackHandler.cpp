/*
 * Handles a feedback POST in a fixed order. The method, the mail configuration and the declared
 * size are refused before the body is read. The JSON body then becomes a FeedbackRequest and is
 * built into a mail, and only after that is a per-client slot reserved and the mail sent. A failed
 * send gives the slot back, and failures are logged as warnings.
 */
#include "web/FeedbackHandler.h"

#include "core/JsonAnswer.h"
#include "web/EndpointSupport.h"
#include "web/FeedbackMailer.h"
#include "web/LogHandler.h"

#include <Poco/Exception.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/NetException.h>

using Poco::Net::HTTPResponse;

namespace {

void fail(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& message) {
    sendJson(response, status, jsonError(message, true));
}

// The member as text; nothing when absent or not convertible.
std::optional<std::string> optionalText(const Poco::JSON::Object& body, const std::string& key) {
    // A member that is absent or cannot be converted leaves the FeedbackRequest default in place
    // and does not fail the request.
    if (!body.has(key)) return std::nullopt;
    try {
        return body.get(key).convert<std::string>();
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

FeedbackRequest readRequest(const Poco::JSON::Object& body) {
    FeedbackRequest r;
    // An empty display name is ignored too, so the default stays; the other fields take empty text
    // as given.
    if (auto name = optionalText(body, "displayName"); name && !name->empty()) r.displayName = *name;
    if (auto from = optionalText(body, "fromEmail")) r.fromEmail = *from;
    if (auto subject = optionalText(body, "subject")) r.subject = *subject;
    if (auto html = optionalText(body, "htmlBody")) r.htmlBody = *html;
    return r;
}

std::string clientHost(const Poco::Net::HTTPServerRequest& request) {
    try {
        return request.clientAddress().host().toString();
    } catch (const Poco::Exception&) {
        return "?";
    }
}

}  // namespace

void ApiFeedbackHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    response.setContentType("application/json");
    // The refusals come before the body is read; the connection drops it (HttpConnection).
    if (request.getMethod() != "POST") {
        fail(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "POST required");
        return;
    }
    if (!mailer || !mailer->configured()) {
        fail(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "feedback not configured");
        return;
    }
    if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(FeedbackMailer::kMaxBody)) {
        fail(response, HTTPResponse::HTTP_REQUEST_ENTITY_TOO_LARGE, "feedback too large");
        return;
    }

    const auto warn = [this](const std::string& line) {
        // Logged only while the logger's warning level is on; build also reports attachment
        // problems through it.
        if (logger.warning()) logger.warning(logLineText(line));
    };
    Poco::Net::MailMessage message;
    try {
        const Poco::JSON::Object::Ptr body = parseBody(request);
        // Thrown as std::runtime_error so that a null body takes the same 400 path as a parse
        // failure.
        if (!body) throw std::runtime_error("empty body");
        mailer->build(readRequest(*body), message, warn);
    } catch (const Poco::Exception& e) {
        warn("feedback parse: " + e.displayText());
        fail(response, HTTPResponse::HTTP_BAD_REQUEST, "bad request");
        return;
    } catch (const std::exception& e) {
        warn(std::string("feedback: ") + e.what());
        fail(response, HTTPResponse::HTTP_BAD_REQUEST, "bad request");
        return;
    }

    // Every client whose address cannot be read shares the one key "?", and so one slot.
    const std::string client = clientHost(request);
    // Reserved only after the mail is built, so a malformed request never uses up the slot; a
    // second request from the same host within the interval is refused here.
    if (!mailer->tryReserve(client)) {
        fail(response, HTTPResponse::HTTP_TOO_MANY_REQUESTS, "one feedback mail per 30 seconds");
        return;
    }
    try {
        mailer->send(message);
    } catch (const Poco::Net::SMTPException& e) {
        // Freed on any send failure, so the client can try again without waiting out the interval.
        mailer->release(client);
        warn("feedback SMTP: " + e.displayText());
        fail(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, e.displayText());
        return;
    } catch (const Poco::Exception& e) {
        mailer->release(client);
        warn("feedback net: " + e.displayText());
        fail(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, e.displayText());
        return;
    } catch (const std::exception& e) {
        mailer->release(client);
        warn(std::string("feedback: ") + e.what());
        fail(response, HTTPResponse::HTTP_BAD_REQUEST, "bad request");
        return;
    }
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}
