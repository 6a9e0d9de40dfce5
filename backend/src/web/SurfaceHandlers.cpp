/*
 * Serves the web UI's control-surface endpoints. Each handler first checks the method and the
 * state it needs. It then reads a JSON body through Fields, which gathers a refusal text and
 * answers 400 with it before the settings store is touched. The surface POST branches on portIn: a
 * port attaches the surface to the mapping, while -1 sets its route to "No Routing" and detaches
 * its driver. Failed store writes answer through sendNotSaved, and the mapper, when present, is
 * refreshed or reinitialised after store changes.
 */
#include "web/SurfaceHandlers.h"

#include "core/Endpoint.h"
#include "core/JsonAnswer.h"
#include "core/TextLimits.h"
#include "mapper/BackendMapper.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "stores/SettingsStore.h"
#include "surfaces/IconHolderMap.h"
#include "web/EndpointSupport.h"

#include <Poco/Logger.h>

#include <limits>
#include <optional>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace {

constexpr const char* kNoRouting = "No Routing";

// Only one path is called: the registry when there is one, otherwise the router directly.
void detachSurface(const AppState& state, int port) {
    if (state.icons)
        state.icons->set(port, nullptr);  // the registry detaches it from the router too
    else if (state.router)
        state.router->setIconControl(nullptr, port);
}

// One stored surface as the GET list shows it: kind and name only when non-empty, while the ports
// and the four options are always present.
Poco::JSON::Object surfaceEntry(const SettingsStore::SurfaceRecord& s) {
    Poco::JSON::Object entry;
    entry.set("portIn", s.portIn);
    entry.set("portOut", s.portOut);
    if (!s.kind.empty()) entry.set("kind", s.kind);
    if (!s.name.empty()) entry.set("name", s.name);
    entry.set("routeTo", s.routeTo);
    entry.set("motorFaderEcho", s.motorFaderEcho);
    entry.set("motorFader", s.motorFader);
    entry.set("fader100mm", s.fader100mm);
    entry.set("vpotSelect", s.vpotSelect);
    return entry;
}

// The ports of a surface request: whole JSON numbers from -1 (none); a missing portIn
// would otherwise read as -1 and silently take the surface off the mapping.
struct PortMembers {
    int portIn = -1;
    int portOut = -1;
    std::string refusal;
};

// A surface's kind and name: texts within what the store keeps, with no control characters.
struct SurfaceNaming {
    std::string kind;
    std::string name;
};
// A kind for which endpointKind yields nothing becomes the empty string, and a missing name
// becomes empty too, so callers check emptiness only after the refusal.
SurfaceNaming surfaceNaming(Fields& fields) {
    const auto kind = fields.endpointKind("kind");
    return {kind ? std::string(endpointKindText(*kind)) : std::string(),
            fields.text("name", text_limit::kPortName).value_or("")};
}

// A port as a request gives one: a whole JSON number, -1 for none.
int portField(Fields& fields, const char* key) {
    // The bounds -1..INT_MAX keep the cast to int lossless, and a missing key gives -1; for
    // example, {} gives -1 for both ports.
    return static_cast<int>(fields.whole(key, -1, std::numeric_limits<int>::max()).value_or(-1));
}

PortMembers portMembers(const Poco::JSON::Object& body) {
    Fields fields(body, true);
    PortMembers ports{portField(fields, "portIn"), portField(fields, "portOut"), {}};
    // portIn is required after both reads so the refusal covers a missing portIn, while portOut
    // may be left out and read as -1.
    fields.require("portIn");
    ports.refusal = fields.refusal();
    return ports;
}

void attachToMapping(const AppState& state, HTTPServerResponse& response, int portIn, int portOut,
                     const std::string& kind, const std::string& name) {
    // A portOut of -1 stores the surface on its input port for both directions; for example,
    // portIn 3 with no portOut stores 3/3.
    if (!state.settings->addSurface(portIn, portOut < 0 ? portIn : portOut, kind, name)) {
        sendNotSaved(response, kSettingsNotSaved);
        return;
    }
    // Dropped first, so the mapping wires a fresh driver rather than reusing this one.
    detachSurface(state, portIn);
    // The mapper is reinitialised only after the store holds the record, so it wires from the
    // saved surface.
    if (state.mapper) state.mapper->reinitSurface(portIn);
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}

void setNoRouting(const AppState& state, HTTPServerResponse& response, int portOut, const std::string& kind,
                  const std::string& name) {
    // The port to clear is the portOut sent, unless both kind and name are given; then a stored
    // record with that kind and name decides.
    int port = portOut;
    if (!kind.empty() && !name.empty()) {
        std::optional<int> recorded;
        for (const auto& s : state.settings->listSurfaces())
            if (s.kind == kind && s.name == name) {
                recorded = s.portIn;
                break;
            }
        // With no matching record, an RTP kind resolves to -1 and any other kind keeps portOut;
        // for example, a record on port 5 overrides portOut 2 and logs the mismatch.
        port = recorded ? *recorded : (endpointKind(kind) == EndpointKind::Rtp ? -1 : portOut);
    }
    if (port != portOut)
        Poco::Logger::get("ApiSurface")
            .warning("No Routing: client sent portOut=" + std::to_string(portOut) + " but \"" + name +
                     "\" resolves to " + std::to_string(port) + " -- using the record");

    // The driver is fetched before it is detached so it can still be reset to idle; a negative
    // port detaches and resets nothing.
    std::shared_ptr<IconControl> driver;
    if (port >= 0) {
        if (state.icons) driver = state.icons->get(port);
        detachSurface(state, port);
    }
    // A surface without a record is on no route already: nothing to write is no failure.
    const SettingsStore::Change change =
        state.settings->trySetSurfaceRouteTo(port >= 0 ? port : portOut, kNoRouting, kind, name);
    // The reset happens before the save result is checked, so the detached driver idles even when
    // the route could not be written.
    if (driver) driver->resetToIdle();
    if (change == SettingsStore::Change::NotSaved) {
        sendNotSaved(response, kSettingsNotSaved);
        return;
    }
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}

}  // namespace

void ApiSurfaceHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    if (!state.settings) return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "storage unavailable");

    if (request.getMethod() == "GET") {
        Poco::JSON::Array list;
        for (const auto& s : state.settings->listSurfaces()) list.add(surfaceEntry(s));
        return sendJson(response, HTTPResponse::HTTP_OK, toJson(list));
    }
    if (request.getMethod() != "POST")
        return sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "GET or POST only");

    const Poco::JSON::Object::Ptr body = readBody(request, response, "ApiSurface");
    if (!body) return;
    // Ports are read with their own Fields so a missing portIn is refused first; the naming then
    // gets a second Fields over the same body.
    const PortMembers ports = portMembers(*body);
    if (!ports.refusal.empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, ports.refusal);
    Fields fields(*body);
    const auto [kind, name] = surfaceNaming(fields);
    if (!fields.refusal().empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, fields.refusal());
    // portIn is required, so -1 here was sent explicitly and means clear the route; 0 or above
    // attaches.
    if (ports.portIn >= 0)
        attachToMapping(state, response, ports.portIn, ports.portOut, kind, name);
    else
        setNoRouting(state, response, ports.portOut, kind, name);
}

void ApiMotorFaderEchoHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    if (request.getMethod() != "POST")
        return sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "POST only");
    if (!state.settings || !state.router)
        return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "storage unavailable");

    const Poco::JSON::Object::Ptr body = readBody(request, response, "ApiMotorFaderEcho");
    if (!body) return;
    Fields fields(*body);
    const int portIn = portField(fields, "portIn");
    const int portOut = portField(fields, "portOut");
    const auto [kind, name] = surfaceNaming(fields);
    // A missing enabled reads as false, so leaving it out switches the echo off.
    const bool enabled = fields.flag("enabled").value_or(false);
    if (!fields.refusal().empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, fields.refusal());
    // Unlike /api/surface, both kind and name are required here.
    if (kind.empty() || name.empty())
        return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "kind/name required");

    // The router follows what was saved: an echo that could not be written is not switched.
    MidiRouter& router = *state.router;
    // The router keys the echo by kind and name only, while the store also receives both ports.
    if (!state.settings->setMotorFaderEcho(portIn, portOut, kind, name, enabled,
                                           [&] { router.setNamedMotorFaderEcho({kind, name}, enabled); }))
        return sendNotSaved(response, kSettingsNotSaved);
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}

void ApiSurfaceOptsHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    if (request.getMethod() != "POST")
        return sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "POST only");
    if (!state.settings) return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "storage unavailable");

    static constexpr const char* kFlags[] = {"motorFader", "fader100mm", "vpotSelect"};
    int portIn = -1, portOut = -1;
    std::string kind, name, refusal;
    std::vector<std::pair<const char*, bool>> given;
    // Parsing and every field read sit in one try, so any exception among them is logged and
    // answered 400 "invalid body".
    try {
        const Poco::JSON::Object::Ptr body = parseBody(request);
        Fields fields(*body);
        portIn = portField(fields, "portIn");
        portOut = portField(fields, "portOut");
        SurfaceNaming naming = surfaceNaming(fields);
        kind = std::move(naming.kind);
        name = std::move(naming.name);
        // Only the options present are collected; for example, {"fader100mm":true} changes that
        // option and leaves motorFader and vpotSelect as stored.
        for (const char* flag : kFlags)
            if (const auto value = fields.flag(flag)) given.emplace_back(flag, *value);
        refusal = fields.refusal();
    } catch (const std::exception& e) {
        Poco::Logger::get("ApiSurfaceOpts").warning("parse: " + errorText(e));
        return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "invalid body");
    }
    if (!refusal.empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
    if (kind.empty() || name.empty())
        return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "kind/name required");
    if (given.empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "nothing to set");

    bool saved = true;
    for (const auto& [flag, value] : given)
        saved = state.settings->setSurfaceFlag(portIn, portOut, kind, name, flag, value) && saved;
    // The refresh runs even after a failed write, so options that did save take effect.
    if (state.mapper) state.mapper->refresh();
    if (!saved) return sendNotSaved(response, kSettingsNotSaved);
    sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
}

void ApiFaderSelHandler::handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) {
    if (request.getMethod() != "POST")
        return sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "POST only");
    if (!state.settings) return sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "storage unavailable");

    const Poco::JSON::Object::Ptr body = readBody(request, response, "ApiFaderSel");
    if (!body) return;
    Fields fields(*body);
    // A key to a stored core, whatever its id holds: only looked up.
    const std::string coreId = fields.text("coreId", text_limit::kCoreId, false).value_or("");
    const bool enabled = fields.flag("enabled").value_or(false);
    if (!fields.refusal().empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, fields.refusal());
    if (coreId.empty()) return sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "coreId required");

    // Saved answers 200 and NotSaved the not-saved reply, while NotNeeded breaks out of the switch
    // to the 404 below.
    switch (state.settings->trySetCoreFaderSel(coreId, enabled)) {
        case SettingsStore::Change::Saved: return sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
        case SettingsStore::Change::NotSaved:
            return sendNotSaved(response, kSettingsNotSaved);
        case SettingsStore::Change::NotNeeded: break;
    }
    sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, "core not found");
}
