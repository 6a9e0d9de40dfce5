#include "web/CoresHandler.h"

#include "console/CoreClients.h"
#include "console/DhdClient.h"
#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "core/CoreKind.h"
#include "core/JsonAnswer.h"
#include "core/TextLimits.h"
#include "mapper/BackendMapper.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "web/ConsoleAccess.h"
#include "web/EndpointSupport.h"
#include "web/RequestRouting.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// A key of a stored state line as the listing shows it; `fallback` when it is
// missing, empty or does not convert.
template <typename T>
T stateValue(const Object& line, const std::string& key, const T& fallback) {
    try {
        const Poco::Dynamic::Var value = line.get(key);
        if (!value.isEmpty()) return value.convert<T>();
    } catch (const Poco::Exception&) {
    }
    return fallback;
}

// The store keeps a core's order in 32 bits: a number beyond is refused, never kept as 0.
constexpr std::int64_t kOrderMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kOrderMax = std::numeric_limits<std::int32_t>::max();
const char* const kOrderRange = "sortOrder must be a whole number from -2147483648 to 2147483647";

// Whether two stored "connMode" texts name the same kind of console.
bool sameKind(const std::string& a, const std::string& b) { return coreKindOf(a) == coreKindOf(b); }

class ApiCoresHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiCoresHandler(AppState state, std::string path)
        : state(std::move(state)), path(std::move(path)), logger(Poco::Logger::get("ApiCores")) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        if (!state.settings) {
            sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "storage unavailable");
            return;
        }
        // What follows "/api/cores" and one more character, as the page encoded it.
        const auto decoded = decodedPathPart(path.size() > 11 ? std::string_view(path).substr(11) : std::string_view());
        if (!decoded) return sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, "not found");
        const std::string& id = *decoded;
        const std::string& method = request.getMethod();
        if (method == "GET" && id.empty())
            list(response);
        else if (method == "POST" && id.empty())
            create(request, response);
        else if (method == "PUT" && !id.empty())
            update(id, request, response);
        else if (method == "DELETE" && !id.empty())
            remove(id, response);
        else
            sendJsonError(response, HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "method not allowed");
    }

private:
    void list(HTTPServerResponse& response) {
        Array answer;
        for (const auto& core : state.settings->list()) {
            Object::Ptr entry = new Object;
            entry->set("id", core.id);
            // The kind a core is reached by, whatever an older record kept beside it.
            entry->set("type", core.connMode);
            entry->set("label", core.label);
            entry->set("host", core.host);
            entry->set("token", core.token);
            entry->set("connMode", core.connMode);
            entry->set("sortOrder", core.sortOrder);
            entry->set("faderSel", core.faderSel);
            Array::Ptr channels = new Array;
            if (isCoreKind(core.connMode, CoreKind::Dhd) && state.dhd) {
                if (const auto client = state.dhd->get(core.id).client) {
                    for (const auto& fader : client->snapshot()) {
                        Object::Ptr channel = new Object;
                        channel->set("id", fader.index);
                        channel->set("label", fader.label);
                        channels->add(channel);
                    }
                }
                addLiveState(*entry, state.dhd->lastSnapshot(core.id).first, true);
            } else if (isCoreKind(core.connMode, CoreKind::Ember) && state.ember) {
                addLiveState(*entry, state.ember->lastSnapshot(core.id).first, false);
            }
            entry->set("channels", channels);
            answer.add(entry);
        }
        sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
    }

    static void addLiveState(Object& entry, const std::string& stateLine, bool dhd) {
        if (stateLine.empty()) return;
        Object::Ptr line;
        try {
            line = Poco::JSON::Parser().parse(stateLine).extract<Object::Ptr>();
        } catch (const Poco::Exception&) {
            return;
        }
        if (!line) return;
        entry.set("connected", stateValue<bool>(*line, "connected", false));
        entry.set("scanning", stateValue<bool>(*line, "scanning", false));
        if (dhd) entry.set("deviceMode", stateValue<std::string>(*line, "deviceMode", "dhd"));
        if (line->has("serial")) entry.set("serial", stateValue<std::string>(*line, "serial", ""));
        // Why the console cannot be reached, for cores the page does not follow live.
        if (line->has("cause")) entry.set("cause", stateValue<std::string>(*line, "cause", ""));
        // Messages from the console that could not be read, and why the last one could not.
        if (line->has("unreadable")) {
            entry.set("unreadable", stateValue<std::uint64_t>(*line, "unreadable", 0));
            entry.set("unreadableCause", stateValue<std::string>(*line, "unreadableCause", ""));
        }
    }

    void create(HTTPServerRequest& request, HTTPServerResponse& response) {
        CoreRecord record;
        bool tokenGiven = false;
        std::string refusal;
        try {
            const Object::Ptr body = parseBody(request);
            Fields fields(*body);
            record.id = fields.text("id", text_limit::kCoreId).value_or("");
            record.label = fields.text("label", text_limit::kCoreLabel).value_or(CoreRecord::kDefaultLabel);
            record.host = fields.text("host", text_limit::kHost).value_or("");
            tokenGiven = hasValue(*body, "token");
            record.token = fields.text("token", text_limit::kToken, false).value_or("");
            record.connMode = coreKindText(fields.coreKind("connMode").value_or(CoreKind::Dhd));
            fields.coreKind("type");
            record.type = record.connMode;
            record.sortOrder = static_cast<std::int32_t>(fields.whole("sortOrder", kOrderMin, kOrderMax).value_or(0));
            if (fields.refusal().empty()) fields.refuse(hostRefusal(record.host));
            refusal = fields.refusal();
        } catch (const Poco::Exception& e) {
            logger.warning("POST /api/cores parse: " + e.displayText());
        } catch (const std::exception& e) {
            logger.warning(std::string("POST /api/cores parse: ") + e.what());
        }
        if (refusal.empty() && record.id.empty()) refusal = "id required";
        // A record stored under another id (an older or hand-edited file) can still be saved again.
        const auto before = refusal.empty() ? state.settings->core(record.id) : std::nullopt;
        if (refusal.empty() && !before) refusal = coreIdRefusal(record.id);
        if (!refusal.empty()) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
            return;
        }
        // Replacing a record without naming a token keeps the one it has: a secret is
        // not wiped by an editor that never showed it. The store keeps it under its own
        // lock, so a token saved meanwhile is not overwritten by an older copy.
        const bool saved = state.settings->upsert(
            record, tokenGiven ? SettingsStore::StoredToken::Replace : SettingsStore::StoredToken::Keep);
        follow(record.id);
        const bool matrixKept = saved && before && !sameKind(before->connMode, record.connMode) ? forgetConsole(record.id) : true;
        if (saved && !matrixKept)
            sendNotSaved(response, "matrix save failed");
        else
            answerSaved(response, saved, "upsert failed");
    }

    // The fields an edit gives, each of its type and range; the refusal's text when one is not.
    static std::string readPatch(const Object& from, SettingsStore::CorePatch& into) {
        Fields fields(from, true);
        into.label = fields.text("label", text_limit::kCoreLabel);
        into.host = fields.text("host", text_limit::kHost);
        into.token = fields.text("token", text_limit::kToken, false);
        if (const auto kind = fields.coreKind("connMode")) into.connMode = std::string(coreKindText(*kind));
        if (const auto order = fields.whole("sortOrder", kOrderMin, kOrderMax))
            into.sortOrder = static_cast<std::int32_t>(*order);
        if (fields.refusal().empty() && into.host) fields.refuse(hostRefusal(*into.host));
        return fields.refusal();
    }

    // The values an edit was based on, each of its type: as stored, they may be any text.
    static std::string readFields(const Object& from, SettingsStore::CorePatch& into) {
        for (const auto& [key, field] : {std::pair{"label", &into.label}, std::pair{"host", &into.host},
                                         std::pair{"token", &into.token}, std::pair{"connMode", &into.connMode}})
            if (from.has(key)) {
                if (!from.get(key).isString()) return std::string(key) + " must be a text";
                *field = from.getValue<std::string>(key);
            }
        if (from.has("sortOrder")) {
            const auto order = strictInt(from, "sortOrder");
            if (!order) {
                const Poco::Dynamic::Var given = from.get("sortOrder");
                return given.isInteger() && !given.isBoolean() ? kOrderRange : "sortOrder must be an integer";
            }
            into.sortOrder = *order;
        }
        return {};
    }

    void update(const std::string& id, HTTPServerRequest& request, HTTPServerResponse& response) {
        // A body that cannot be read, or a field of the wrong type, changes nothing: a
        // partial edit would save what nobody asked for, and create a core nobody named.
        const Object::Ptr body = readBody(request, response, "ApiCores", "PUT /api/cores parse: ");
        if (!body) return;
        // Only the keys given change, in the store, so two edits at once both land; "was"
        // holds the values the editor read, and an edit of a core changed since is refused.
        SettingsStore::CorePatch patch;
        SettingsStore::CorePatch basedOn;
        std::string refusal = readPatch(*body, patch);
        if (refusal.empty() && body->has("was")) {
            if (const Object::Ptr was = body->getObject("was"))
                refusal = readFields(*was, basedOn);
            else
                refusal = "was must be an object";
        }
        // The stored values an edit was based on may be longer: they were kept before the limits.
        if (refusal.empty()) refusal = tooLongRefusal("id", id, text_limit::kCoreId);
        const auto before = state.settings->core(id);
        // An edit of a core not stored makes it: its id follows the rule for new ids.
        if (refusal.empty() && !before) refusal = coreIdRefusal(id);
        if (!refusal.empty()) {
            logger.warning("PUT /api/cores parse: " + refusal);
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
            return;
        }
        const auto edit = state.settings->editCore(id, patch, basedOn);
        if (edit == SettingsStore::CoreEdit::Stale) {
            sendJsonError(response, HTTPResponse::HTTP_CONFLICT, "the core was changed elsewhere");
            return;
        }
        follow(id);
        const bool matrixKept = edit == SettingsStore::CoreEdit::Saved && before && patch.connMode &&
                                        !sameKind(before->connMode, *patch.connMode)
                                    ? forgetConsole(id)
                                    : true;
        if (edit == SettingsStore::CoreEdit::Saved && !matrixKept)
            sendNotSaved(response, "matrix save failed");
        else
            answerSaved(response, edit == SettingsStore::CoreEdit::Saved, "upsert failed");
    }

    // A core of another kind speaks to another console: the strips and favourites placed
    // for the old one's channels would move the new one's namesakes. (Its serial and
    // channels went with the old client.) False when the matrix could not be saved.
    bool forgetConsole(const std::string& id) {
        if (!state.matrix) return true;
        const bool saved = state.matrix->forgetCore(id);
        if (state.mapper) state.mapper->refresh();
        return saved;
    }

    void remove(const std::string& id, HTTPServerResponse& response) {
        // The record goes first: a stream opening meanwhile either finds it gone or has
        // made its client before the clients are ended here.
        const bool saved = state.settings->tryRemove(id) != SettingsStore::Removal::NotSaved;
        // A core that is not stored (any more) is removed all the same.
        follow(id);
        answerSaved(response, saved, "delete failed");
    }

    // The core's client follows what was saved before the answer goes: the next command,
    // from any door, reaches the address the user gave or is refused.
    void follow(const std::string& id) { followStoredCore(*state.settings, state.dhd, state.ember, id); }

    static void answerSaved(HTTPServerResponse& response, bool saved, const std::string& failure) {
        if (saved)
            sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
        else
            sendNotSaved(response, failure);
    }

    AppState state;
    std::string path;
    Poco::Logger& logger;
};

}  // namespace

Poco::Net::HTTPRequestHandler* newCoresHandler(const Route& route, const AppState& state) {
    return new ApiCoresHandler(state, route.path);
}
