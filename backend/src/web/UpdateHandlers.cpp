/*
 * Serves the two update endpoints. The check endpoint reports whatever UpdateChecker::check
 * returns. The run endpoint takes a POST body with url and an optional sha256, then claims the
 * checker's single run slot. While holding that slot it reads the manifest again and installs only
 * when the request names exactly what the manifest offers now. The request's values are used only
 * for that comparison; runUpdate is always given the manifest's own url and digest.
 */
#include "web/UpdateHandlers.h"

#include "core/JsonAnswer.h"
#include "web/UpdateChecker.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

using Poco::Net::HTTPResponse;

namespace {

// Every refusal below goes through here, so all error answers share one JSON shape.
void fail(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& message) {
    sendJson(response, status, jsonError(message, true));
}

// The text form of a body member; empty when absent or null.
std::string memberText(const Poco::JSON::Object& body, const std::string& key) {
    // Absent and null both give empty text, which for sha256 means "not given" and skips the
    // digest comparison in the run handler.
    if (!body.has(key) || body.isNull(key)) return {};
    return body.get(key).convert<std::string>();
}

}  // namespace

// A failed check still answers 200; its reason travels in the "error" member.
void ApiUpdateCheckHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    const UpdateInfo info = checker->check();
    Poco::JSON::Object answer;
    answer.set("available", info.available);
    answer.set("current", info.current);
    answer.set("error", info.error);
    answer.set("latest", info.latest);
    answer.set("sha256", info.sha256);
    answer.set("url", info.url);
    sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
}

void ApiUpdateRunHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "POST") {
        fail(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "POST required");
        return;
    }
    std::string url, sha256;
    try {
        const Poco::JSON::Object::Ptr body = parseBody(request);
        // The url must be present, but a missing sha256 is accepted.
        if (!body || !body->has("url") || body->isNull("url")) {
            fail(response, HTTPResponse::HTTP_BAD_REQUEST, "missing url");
            return;
        }
        url = memberText(*body, "url");
        sha256 = memberText(*body, "sha256");
    } catch (const Poco::Exception& e) {
        fail(response, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
        return;
    } catch (const std::exception& e) {
        fail(response, HTTPResponse::HTTP_BAD_REQUEST, e.what());
        return;
    }

    // The lock lives until the handler returns, so it covers the fresh check and the download. A
    // second request meanwhile gets 409 instead of waiting.
    const std::unique_lock<std::mutex> run = checker->tryBeginRun();
    if (!run.owns_lock()) {
        fail(response, HTTPResponse::HTTP_CONFLICT, "an update is already running");
        return;
    }
    const UpdateInfo info = checker->check();
    if (!info.error.empty()) {
        fail(response, HTTPResponse::HTTP_BAD_GATEWAY, "cannot confirm the update against the manifest: " + info.error);
        return;
    }
    // The comparison is exact. A request digest in upper case, against the manifest's lower case,
    // is refused here.
    if (url != info.url || (!sha256.empty() && sha256 != info.sha256)) {
        logger.warning("update run refused: request does not match the manifest");
        fail(response, HTTPResponse::HTTP_BAD_REQUEST, "that is not the update the manifest offers");
        return;
    }
    // The match is tested first, so a request that names the wrong file is logged even when
    // nothing newer is offered.
    if (!info.available) {
        fail(response, HTTPResponse::HTTP_BAD_REQUEST, "there is no newer version to install");
        return;
    }
    const std::string error = checker->runUpdate(info.url, info.sha256);
    if (!error.empty()) {
        logger.warning("update run failed: " + error);
        fail(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, error);
        return;
    }
    logger.information("update installer spawned");
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}
