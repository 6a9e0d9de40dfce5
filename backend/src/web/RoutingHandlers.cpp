#include "web/RoutingHandlers.h"

#include "core/ControlApi.h"
#include "core/EventLine.h"
#include "core/JsonAnswer.h"
#include "core/MidiEventBus.h"
#include "core/TextLimits.h"
#include "midi/MidiRouter.h"
#include "rtp/RtpMidiServer.h"
#include "stores/SettingsStore.h"
#include "web/EndpointSupport.h"

#include <Poco/Logger.h>

#include <limits>
#include <mutex>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

void ApiRoutingHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    if (request.getMethod() == "GET") {
        Poco::JSON::Array list;
        if (state.router)
            for (const auto& r : state.router->getNamedRoutes()) {
                Poco::JSON::Object entry;
                entry.set("kindA", r.kindA);
                entry.set("nameA", r.nameA);
                entry.set("kindB", r.kindB);
                entry.set("nameB", r.nameB);
                list.add(entry);
            }
        return sendJson(response, HTTPResponse::HTTP_OK, toJson(list));
    }
    if (request.getMethod() != "POST")
        return sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "GET or POST only");

    const Poco::JSON::Object::Ptr body = readBody(request, response, "ApiRouting");
    if (!body) return;
    Fields fields(*body);
    const auto kindText = [&](const char* key) {
        const auto kind = fields.endpointKind(key);
        return kind ? std::string(endpointKindText(*kind)) : std::string();
    };
    const SettingsStore::RouteRecord route{kindText("kindA"), fields.text("nameA", text_limit::kPortName).value_or(""),
                                           kindText("kindB"), fields.text("nameB", text_limit::kPortName).value_or("")};
    if (!fields.refusal().empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, fields.refusal());
    if (route.kindA.empty() || route.nameA.empty())
        return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "kindA/nameA required");
    if (!state.settings) return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "storage unavailable");

    // The router follows what was saved, in the order it was saved: a route that could
    // not be written is not in effect, now or after a restart.
    MidiRouter* router = state.router;
    bool saved = true;
    if (route.kindB.empty() || route.nameB.empty()) {
        // A route the store did not hold is cleared already: only an unwritten change fails.
        saved = state.settings->tryClearRoute(route.kindA, route.nameA, [&] {
            if (router) router->clearNamedRoute(route.kindA, route.nameA);
        }) != SettingsStore::Change::NotSaved;
    } else {
        saved = state.settings->saveRoute(route, [&] {
            if (router) router->setNamedRoute({route.kindA, route.nameA, route.kindB, route.nameB});
        });
    }
    if (!saved) return sendNotSaved(response, kSettingsNotSaved);
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}

namespace {

Poco::JSON::Object::Ptr wsApiJson(const SettingsStore::WsApiConfig& config) {
    Poco::JSON::Object::Ptr out = new Poco::JSON::Object;
    out->set("enabled", config.enabled);
    out->set("port", config.port);
    out->set("token", config.token);
    return out;
}

// Whether the values a form was drawn from ("was") are still the stored ones; a member
// not given is not compared.
bool basedOnCurrent(const Poco::JSON::Object& was, const SettingsStore::WsApiConfig& now, Fields& fields) {
    Fields read(was);
    const auto enabled = read.flag("enabled");
    const auto port = read.whole("port", std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    const auto token = read.text("token", text_limit::kToken);
    if (!read.refusal().empty()) fields.refuse("was: " + read.refusal());
    return (!enabled || *enabled == now.enabled) && (!port || *port == now.port) && (!token || *token == now.token);
}

}  // namespace

void ApiWsApiHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    if (!state.settings) return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "storage unavailable");

    if (request.getMethod() == "GET") {
        const SettingsStore::WsApiConfig config = state.settings->wsApi();
        Poco::JSON::Object answer = *wsApiJson(config);
        answer.set("running", state.wsControl && state.wsControl->isRunning());
        std::string cause = state.wsControl ? state.wsControl->cause() : std::string();
        if (const std::string lost = state.settings->controlApiLostWith(); cause.empty() && !lost.empty())
            cause = "control API switched off: the settings file could not be read (kept as " + lost + ")";
        if (!cause.empty()) answer.set("cause", cause);
        return sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
    }
    if (request.getMethod() != "POST")
        return sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "GET or POST only");

    const Poco::JSON::Object::Ptr body = readBody(request, response, "ApiWsApi");
    if (!body) return;
    // Read, store and apply as one step: the running server always follows the stored
    // settings, whatever requests come at once.
    static std::mutex changing;
    std::lock_guard<std::mutex> lock(changing);
    // Each member replaces the stored value only when it is given and readable.
    SettingsStore::WsApiConfig config = state.settings->wsApi();
    Fields fields(*body);
    config.enabled = fields.flag("enabled").value_or(config.enabled);
    // Its range is the port rule's below, which a switched-off API does not apply.
    config.port = static_cast<int>(
        fields.whole("port", std::numeric_limits<int>::min(), std::numeric_limits<int>::max()).value_or(config.port));
    config.token = fields.text("token", text_limit::kToken).value_or(config.token);
    // "was" holds the values the form showed: a save from a copy changed since is refused
    // with the current values, so that nobody undoes another's change unseen.
    bool current = true;
    if (body->has("was")) {
        if (const Poco::JSON::Object::Ptr was = body->getObject("was"))
            current = basedOnCurrent(*was, state.settings->wsApi(), fields);
        else
            fields.refuse("was must be an object");
    }
    std::string refusal = fields.refusal();
    if (refusal.empty() && !current) {
        Poco::JSON::Object answer;
        answer.set("error", std::string(kSettingsChangedElsewhere));
        answer.set("current", wsApiJson(state.settings->wsApi()));
        return sendJson(response, HTTPResponse::HTTP_CONFLICT, toJson(answer));
    }
    if (refusal.empty()) refusal = SettingsStore::wsApiPortRefusal(config);
    if (!refusal.empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);

    // Applied before it is saved: a port that cannot be opened leaves the running server
    // and the stored settings as they were, and the saver is told why.
    const SettingsStore::WsApiConfig before = state.settings->wsApi();
    if (state.wsControl) refusal = state.wsControl->reconfigure(config.enabled, config.port, config.token);
    if (!refusal.empty()) {
        Poco::JSON::Object answer;
        answer.set("error", refusal);
        answer.set("cause", refusal);
        answer.set("saved", false);
        answer.set("running", state.wsControl->isRunning());
        return sendJson(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, toJson(answer));
    }
    if (!state.settings->setWsApi(config)) {
        if (state.wsControl) state.wsControl->reconfigure(before.enabled, before.port, before.token);
        return sendNotSaved(response, kSettingsNotSaved);
    }
    if (state.bus) state.bus->broadcast(settingsChangedLine("wsapi"));
    Poco::JSON::Object answer;
    answer.set("ok", true);
    answer.set("running", state.wsControl && state.wsControl->isRunning());
    sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
}

void ApiRtpDisconnectHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    if (request.getMethod() != "POST")
        return sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "POST required");
    if (state.rtpServers.empty())
        return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "rtp not running");

    int portIndex = -1;
    try {
        const Poco::JSON::Object::Ptr body = parseBody(request);
        if (body->has("portIndex")) portIndex = body->get("portIndex").convert<int>();
    } catch (const std::exception& e) {
        Poco::Logger::get("ApiRtpDisconnect").warning("parse: " + errorText(e));
        return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "invalid body");
    }
    if (portIndex < MidiRouter::kFirstVirtualPort)
        return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "invalid portIndex");

    for (RtpMidiServer* server : state.rtpServers)
        if (server && server->ownsPort(portIndex)) {
            server->disconnect(portIndex);
            break;
        }
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}
