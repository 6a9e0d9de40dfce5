/*
 * Serves mapper presets through two handlers, each holding its own copy of AppState. The load
 * handler reads a "name" from a POST body, hands it to state.loadPreset and turns the PresetLoad
 * outcome into a status. The presets handler takes the text after "/api/mapper-presets/" as a
 * %-decoded name. It then picks list, read, delete or save from the method and from whether that
 * name is empty. A change that reaches the stores ends with a presets-changed line on the event
 * bus.
 */
#include "web/PresetHandlers.h"

#include "core/EventLine.h"
#include "core/JsonAnswer.h"
#include "core/MidiEventBus.h"
#include "core/TextLimits.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "web/EndpointSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/URI.h>

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// Error texts shared by both handlers, so the same failure reads the same from either route.
const std::string kUnavailable = "preset storage unavailable";
const std::string kNotFound = "preset not found";
const std::string kSettingsSaveFailed = "settings save failed";
const std::string kInvalidName = "invalid preset name";
// Sent when the save failed and the store also reported, through notPutBack, that it could not
// restore the preset file.
const std::string kPresetNotPutBack = "preset not recorded, nor its file put back";

void answerOk(HTTPServerResponse& response) { sendJson(response, HTTPResponse::HTTP_OK, kJsonOk); }

// Every open page follows the presets and the active one's name at once.
void presetsChanged(const AppState& state) {
    // Without a bus nothing is broadcast, and the request is still answered as usual.
    if (state.bus) state.bus->broadcast(presetsChangedLine());
}

// The body's "name"; refusal says why it is none (not a text, too long, control characters).
std::string bodyName(HTTPServerRequest& request, std::string& refusal) {
    // parseBody may throw on a body that is not a JSON object, so both callers call this inside a
    // try. A missing or refused name comes back empty; the Fields refusal wins over "name
    // required", so the caller learns the more specific reason.
    const Object::Ptr body = parseBody(request);
    Fields fields(*body);
    std::string name = fields.text("name", text_limit::kPresetName).value_or("");
    refusal = fields.refusal();
    if (refusal.empty() && name.empty()) refusal = "name required";
    return name;
}

class ApiMapperPresetLoadHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiMapperPresetLoadHandler(AppState state) : state(std::move(state)) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        // Any one of the three missing answers 503 before the body is read.
        if (!state.presets || !state.matrix || !state.loadPreset) {
            sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, kUnavailable);
            return;
        }
        try {
            std::string refusal;
            const std::string name = bodyName(request, refusal);
            if (!refusal.empty()) {
                sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
                return;
            }
            const PresetLoad loaded = state.loadPreset(name);
            // A load that failed half-way may still have changed what pages show.
            if (loaded != PresetLoad::NotFound) presetsChanged(state);
            // Each PresetLoad value has its own answer: 200, 404, or a not-saved answer whose text
            // tells the matrix write from the settings write.
            switch (loaded) {
            case PresetLoad::Loaded: answerOk(response); return;
            case PresetLoad::NotFound: sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, kNotFound); return;
            case PresetLoad::MatrixNotSaved:
                sendNotSaved(response, "matrix save failed");
                return;
            case PresetLoad::NameNotSaved:
                sendNotSaved(response, kSettingsSaveFailed);
                return;
            }
        } catch (const Poco::Exception& e) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
        } catch (const std::exception& e) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, e.what());
        }
    }

private:
    AppState state;
};

class ApiMapperPresetsHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiMapperPresetsHandler(AppState state, std::string path) : state(std::move(state)), path(std::move(path)) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        if (!state.presets) {
            sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, kUnavailable);
            return;
        }
        // A path of at most 20 characters, such as "/api/mapper-presets" or
        // "/api/mapper-presets/", leaves the name empty. For example,
        // "/api/mapper-presets/My%20Set" gives the name "My Set".
        constexpr std::size_t kPrefix = 20;  // "/api/mapper-presets/"
        std::string name;
        if (path.size() > kPrefix) {
            try {
                // '+' stays '+': a path is no form.
                Poco::URI::decode(path.substr(kPrefix), name);
            } catch (const Poco::Exception& e) {
                // A malformed %-escape is logged and answered 400 without touching the store.
                Poco::Logger::get("ApiMapperPresets").warning("preset name decode failed: " + e.displayText());
                sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, kInvalidName);
                return;
            }
        }
        // GET with no name lists the presets and GET with a name reads one. DELETE needs a name
        // and POST must have none. Every other pairing gets a 405, here without an Allow header.
        const std::string& method = request.getMethod();
        if (method == "GET" && name.empty())
            list(response);
        else if (method == "GET")
            read(name, response);
        else if (method == "DELETE" && !name.empty())
            remove(name, response);
        else if (method == "POST" && name.empty())
            save(request, response);
        else
            sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "method not allowed");
    }

private:
    // The "createdAt" member carries the store's modified time of each preset.
    void list(HTTPServerResponse& response) {
        Array answer;
        for (const auto& meta : state.presets->list()) {
            Object::Ptr entry = new Object;
            entry->set("name", meta.name);
            entry->set("createdAt", meta.modified);
            answer.add(entry);
        }
        sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
    }

    // The answer echoes the name as decoded from the path, and the connections and favourites are
    // in the same JSON form MatrixStore uses.
    void read(const std::string& name, HTTPServerResponse& response) {
        const auto preset = state.presets->get(name);
        if (!preset) {
            sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, kNotFound);
            return;
        }
        Object answer;
        answer.set("name", name);
        answer.set("connections", MatrixStore::connectionsJson(preset->connections));
        answer.set("favorites", MatrixStore::favoritesJson(preset->favorites));
        sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
    }

    void remove(const std::string& name, HTTPServerResponse& response) {
        // Only Removed goes on. NotFound and Failed return before any broadcast, so pages are told
        // nothing when the file did not change.
        switch (state.presets->tryRemove(name)) {
        case MapperPresetStore::Removal::NotFound:
            sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, kNotFound);
            return;
        case MapperPresetStore::Removal::Failed:
            sendJsonError(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "delete failed");
            return;
        case MapperPresetStore::Removal::Removed:
            break;
        }
        // The live matrix stays; it just is no longer the named preset.
        const bool unnamed =
            !state.settings || state.settings->mapperPreset() != name || state.settings->setMapperPreset("");
        // Broadcast even when clearing the active name failed, because the preset file is already
        // gone and the list has changed.
        presetsChanged(state);
        if (!unnamed) {
            sendNotSaved(response, kSettingsSaveFailed);
            return;
        }
        answerOk(response);
    }

    // Saves the live matrix under the body's name.
    void save(HTTPServerRequest& request, HTTPServerResponse& response) {
        try {
            std::string refusal;
            const std::string name = bodyName(request, refusal);
            if (!refusal.empty()) {
                sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
                return;
            }
            // A name the store refuses is the caller's mistake, not a failed write.
            if (!MapperPresetStore::isValidName(name)) {
                sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, kInvalidName);
                return;
            }
            // Without a matrix the preset is saved with no connections and no favourites.
            const auto connections = state.matrix ? state.matrix->list() : std::vector<MatrixConnection>{};
            const auto favorites = state.matrix ? state.matrix->listFavorites() : std::vector<FavoriteChannel>{};
            // Answered as failed, nothing of it stays: a name that cannot be recorded puts the file back.
            bool recorded = true;
            bool notPutBack = false;
            // The lambda keeps the settings result in recorded, so a failed save can be told apart
            // from a failed write. It is handed to the store only when settings exist, otherwise
            // nullptr is passed.
            const auto recordName = [&] { return recorded = state.settings->setMapperPreset(name); };
            // Which text a failed save gets: notPutBack set gives kPresetNotPutBack. Otherwise
            // recorded still true means the write itself failed ("save failed"), and recorded
            // false means the name could not be stored (kSettingsSaveFailed).
            if (!state.presets->save(name, connections, favorites,
                                     state.settings ? std::function<bool()>(recordName) : nullptr, &notPutBack)) {
                // Not "nothing changed": the file holds the preset though its name is not recorded.
                sendNotSaved(response, notPutBack  ? kPresetNotPutBack
                                       : recorded ? "save failed"
                                                  : kSettingsSaveFailed);
                return;
            }
            // Broadcast only after a full success, since a failed save answered above leaves no
            // new preset by the store's contract.
            presetsChanged(state);
            answerOk(response);
        } catch (const Poco::Exception& e) {
            // Catches only Poco exceptions, such as a malformed JSON body.
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
        }
    }

    AppState state;
    std::string path;
};

}  // namespace

// Any Handler other than the two preset ones gives nullptr. Only the presets handler needs
// route.path, to find the name.
Poco::Net::HTTPRequestHandler* newPresetHandler(const Route& route, const AppState& state) {
    switch (route.handler) {
    case Handler::ApiMapperPresetLoad: return new ApiMapperPresetLoadHandler(state);
    case Handler::ApiMapperPresets: return new ApiMapperPresetsHandler(state, route.path);
    default: return nullptr;
    }
}
