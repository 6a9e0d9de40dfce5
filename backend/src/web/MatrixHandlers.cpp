#include "web/MatrixHandlers.h"

#include "core/JsonAnswer.h"
#include "core/TextLimits.h"
#include "mapper/BackendMapper.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "web/ConsoleAccess.h"
#include "web/EndpointSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {

using Poco::JSON::Array;
using Poco::JSON::Object;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

const std::string kMatrixSaveFailed = "matrix save failed";

// A connection's five fields, each required, of its type and in its range; with settings,
// its core must be one the store holds (a connection made points at a core that exists).
// The refusal names the first field that is not right.
MatrixConnection connectionOf(const Object& body, SettingsStore* settings, std::string& refusal) {
    Fields fields(body);
    for (const char* key : {"coreId", "faderId", "surfaceKind", "surfaceName", "mc"}) fields.require(key);
    MatrixConnection c;
    c.coreId = (settings ? fields.storedCore("coreId", *settings) : fields.text("coreId", text_limit::kCoreId, false))
                   .value_or("");
    c.faderId = static_cast<std::int32_t>(fields.whole("faderId", 0, std::numeric_limits<std::int32_t>::max()).value_or(-1));
    if (const auto kind = fields.endpointKind("surfaceKind")) c.surfaceKind = endpointKindText(*kind);
    c.surfaceName = fields.text("surfaceName", text_limit::kPortName).value_or("");
    c.mc = static_cast<std::int32_t>(fields.whole("mc", 0, 7).value_or(-1));
    for (const auto& [key, text] : {std::pair{"surfaceKind", &c.surfaceKind}, std::pair{"surfaceName", &c.surfaceName}})
        if (text->empty()) fields.refuse(std::string(key) + " required");
    refusal = fields.refusal();
    return c;
}

// The refusal of a connection whose names are longer than any the service keeps.
std::string connectionTooLong(const MatrixConnection& c) {
    return tooLongRefusal({{"coreId", c.coreId, text_limit::kCoreId},
                           {"surfaceKind", c.surfaceKind, text_limit::kKind},
                           {"surfaceName", c.surfaceName, text_limit::kPortName}});
}

// A number of an entry of a list to replace the matrix with: a JSON number of a whole
// value from 0 (3, 3.0 and 3e0 alike); -1, which no entry takes, for anything else.
Poco::Int32 givenWhole(const Object& entry, const std::string& key) {
    const Poco::Dynamic::Var value = entry.has(key) ? entry.get(key) : Poco::Dynamic::Var();
    if (value.isEmpty() || value.isString() || value.isBoolean() || !value.isNumeric()) return -1;
    try {
        const double number = value.convert<double>();
        if (!std::isfinite(number) || number != std::floor(number) || number < 0 ||
            number > std::numeric_limits<Poco::Int32>::max())
            return -1;
        return static_cast<Poco::Int32>(number);
    } catch (const Poco::Exception&) {
        return -1;
    }
}

// An entry of a list to replace the matrix with, read by the rule the page's preview
// follows (the shared table of cases holds both to it): texts must be JSON strings and
// numbers JSON numbers of a whole value, written as 3, 3.0 or 3e0 alike; anything else
// reads as a missing member, which makes the entry invalid.
MatrixConnection givenConnection(const Object& entry) {
    const auto text = [&](const std::string& key) {
        const Poco::Dynamic::Var value = entry.has(key) ? entry.get(key) : Poco::Dynamic::Var();
        return value.isString() ? value.extract<std::string>() : std::string();
    };
    return {text("coreId"), givenWhole(entry, "faderId"), text("surfaceKind"), text("surfaceName"), givenWhole(entry, "mc")};
}

// What every changing endpoint does first and last: the CORS header, the store check,
// the body, and a 400 for anything that goes wrong on the way.
class MatrixChangeHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit MatrixChangeHandler(AppState state) : state(std::move(state)) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        if (!state.matrix) {
            sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "matrix storage unavailable");
            return;
        }
        try {
            change(*parseBody(request), response);
        } catch (const Poco::Exception& e) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
        } catch (const std::exception& e) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, e.what());
        }
    }

protected:
    virtual void change(const Object& body, HTTPServerResponse& response) = 0;

    void refresh() {
        if (state.mapper) state.mapper->refresh();
    }
    // {"ok":true}, or the failed write as a 500.
    static void answerSaved(HTTPServerResponse& response, bool saved, const std::string& failure = kMatrixSaveFailed) {
        if (saved)
            sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
        else
            sendNotSaved(response, failure);
    }

    AppState state;
};

class ApiMatrixListHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiMatrixListHandler(AppState state) : state(std::move(state)) {}

    void handleRequest(HTTPServerRequest&, HTTPServerResponse& response) override {
        Object answer;
        answer.set("connections", MatrixStore::connectionsJson(state.matrix ? state.matrix->list() : std::vector<MatrixConnection>{}));
        answer.set("favorites",
                   MatrixStore::favoritesJson(state.matrix ? state.matrix->listFavorites() : std::vector<FavoriteChannel>{}));
        answer.set("preset", state.settings ? state.settings->mapperPreset() : std::string());
        sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
    }

private:
    AppState state;
};

class ApiMatrixConnectHandler : public MatrixChangeHandler {
public:
    using MatrixChangeHandler::MatrixChangeHandler;

protected:
    void change(const Object& body, HTTPServerResponse& response) override {
        std::string refusal;
        const MatrixConnection connection = connectionOf(body, state.settings, refusal);
        // The store refuses only what is not valid; so a false after this is a failed write.
        if (!refusal.empty()) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
            return;
        }
        const bool saved = state.matrix->connect(connection);
        refresh();
        answerSaved(response, saved);
    }
};

class ApiMatrixDisconnectHandler : public MatrixChangeHandler {
public:
    using MatrixChangeHandler::MatrixChangeHandler;

protected:
    void change(const Object& body, HTTPServerResponse& response) override {
        // A connection to a core gone since can still be taken away.
        std::string refusal;
        const MatrixConnection connection = connectionOf(body, nullptr, refusal);
        if (!refusal.empty()) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
            return;
        }
        const auto removal = state.matrix->removeConnection(connection);
        if (removal != MatrixStore::Removal::NotFound) refresh();
        answerSaved(response, removal != MatrixStore::Removal::NotSaved);
    }
};

class ApiMatrixClearHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiMatrixClearHandler(AppState state) : state(std::move(state)) {}

    void handleRequest(HTTPServerRequest&, HTTPServerResponse& response) override {
        // Clearing nothing is no success to report.
        if (!state.matrix) {
            sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "matrix storage unavailable");
            return;
        }
        const bool saved = state.matrix->clearAll();
        if (state.mapper) state.mapper->refresh();
        if (saved)
            sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
        else
            sendNotSaved(response, kMatrixSaveFailed);
    }

private:
    AppState state;
};

class ApiMatrixReplaceHandler : public MatrixChangeHandler {
public:
    using MatrixChangeHandler::MatrixChangeHandler;

protected:
    void change(const Object& body, HTTPServerResponse& response) override {
        // A body without the list would otherwise wipe every connection.
        const Array::Ptr given = body.isArray("connections") ? body.getArray("connections") : nullptr;
        if (!given) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "\"connections\" must be a list");
            return;
        }
        std::vector<MatrixConnection> connections;
        for (unsigned i = 0; i < given->size(); ++i) {
            const Object::Ptr o = given->getObject(i);
            if (!o) continue;
            connections.push_back(givenConnection(*o));
            // Refused whole, like a body that cannot be read: dropping it would lose a strip without a word.
            if (const std::string refusal = connectionTooLong(connections.back()); !refusal.empty()) {
                sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
                return;
            }
        }
        // No list at all keeps the store's favourites; an empty one clears them.
        std::optional<std::vector<FavoriteChannel>> favorites;
        if (const Array::Ptr given = body.getArray("favorites")) {
            favorites.emplace();
            for (unsigned i = 0; i < given->size(); ++i) {
                const Object::Ptr o = given->getObject(i);
                if (!o) continue;
                const Poco::Dynamic::Var core = o->has("coreId") ? o->get("coreId") : Poco::Dynamic::Var();
                favorites->push_back({core.isString() ? core.extract<std::string>() : std::string(), givenWhole(*o, "faderId")});
                if (const std::string refusal = tooLongRefusal("coreId", favorites->back().coreId, text_limit::kCoreId);
                    !refusal.empty()) {
                    sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, refusal);
                    return;
                }
            }
        }
        std::size_t kept = 0;
        const bool saved = state.matrix->replaceAll(connections, favorites ? &*favorites : nullptr, &kept);
        // After a replace the matrix is no named preset any more.
        const bool unnamed = !state.settings || state.settings->setMapperPreset("");
        refresh();
        if (!saved || !unnamed) {
            answerSaved(response, false, saved ? "settings save failed" : kMatrixSaveFailed);
            return;
        }
        // What became of the list: every entry not kept (not an object, invalid, or
        // another for the same strip later in the list) was dropped.
        Object answer;
        answer.set("ok", true);
        answer.set("kept", kept);
        answer.set("dropped", given->size() - kept);
        sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
    }
};

class ApiMatrixFavoriteHandler : public MatrixChangeHandler {
public:
    using MatrixChangeHandler::MatrixChangeHandler;

protected:
    void change(const Object& body, HTTPServerResponse& response) override {
        Fields fields(body);
        for (const char* key : {"coreId", "faderId", "favorite"}) fields.require(key);
        const bool favorite = fields.flag("favorite").value_or(false);
        // A favourite made points at a core that exists; one of a core gone since can still go.
        const auto coreId = favorite && state.settings ? fields.storedCore("coreId", *state.settings)
                                                       : fields.text("coreId", text_limit::kCoreId, false);
        const auto faderId = fields.whole("faderId", 0, std::numeric_limits<std::int32_t>::max());
        if (!fields.refusal().empty()) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, fields.refusal());
            return;
        }
        answerSaved(response, state.matrix->setFavorite(*coreId, static_cast<std::int32_t>(*faderId), favorite));
    }
};

}  // namespace

Poco::Net::HTTPRequestHandler* newMatrixHandler(Handler handler, const AppState& state) {
    switch (handler) {
    case Handler::ApiMatrixList: return new ApiMatrixListHandler(state);
    case Handler::ApiMatrixConnect: return new ApiMatrixConnectHandler(state);
    case Handler::ApiMatrixDisconnect: return new ApiMatrixDisconnectHandler(state);
    case Handler::ApiMatrixClear: return new ApiMatrixClearHandler(state);
    case Handler::ApiMatrixReplace: return new ApiMatrixReplaceHandler(state);
    case Handler::ApiMatrixFavorite: return new ApiMatrixFavoriteHandler(state);
    default: return nullptr;
    }
}
