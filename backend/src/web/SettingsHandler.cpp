/*
 * Serves the web UI's client preferences: GET returns the stored client object as JSON, and PATCH
 * gives a parsed body to the settings store to merge. After an accepted merge the mapper is
 * refreshed whether or not the store wrote it. Only a written change is broadcast on the event bus
 * and answered with the OK body.
 */
#include "web/SettingsHandler.h"

#include "core/EventLine.h"
#include "core/JsonAnswer.h"
#include "core/MidiEventBus.h"
#include "mapper/BackendMapper.h"
#include "stores/SettingsStore.h"
#include "web/EndpointSupport.h"

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

void ApiSettingsHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    if (!state.settings) return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "storage unavailable");

    if (request.getMethod() == "GET")
        return sendJson(response, HTTPResponse::HTTP_OK, toJson(*state.settings->getClient()));
    if (request.getMethod() != "PATCH")
        return sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "method not allowed");

    // A body that cannot be read is the caller's error, not a success that changed nothing.
    const Poco::JSON::Object::Ptr patch = readBody(request, response, "ApiSettings", "PATCH parse: ");
    if (!patch) return;
    // A refusal from the store answers 400 before anything is refreshed, and it takes precedence
    // over the save result.
    const auto patched = state.settings->patchClient(patch);
    if (!patched.refusal.empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, patched.refusal);
    // The refresh comes before the saved check, so the mapper is refreshed even when the merge
    // could not be written.
    if (state.mapper) state.mapper->refresh();
    if (!patched.saved) return sendNotSaved(response, kSettingsNotSaved);
    // Open pages take the studio's language and theme at once.
    if (state.bus) state.bus->broadcast(prefsChangedLine());
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}
