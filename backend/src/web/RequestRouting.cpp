/*
 * Turns a request's method and URI into a Route that names its handler, trying rules in a fixed
 * order where the first that matches decides. The query is cut off first, then a login gate, the
 * session routes and the Ember+ WebSocket run. After them come the two console prefixes, the
 * exact-path table, the prefix routes and the late exact table. Paths holding ".." get no handler,
 * unknown "/api/" paths get ApiNotFound, and anything else is served from the embedded files with
 * "/index.html" as the fallback. handlerName gives each Handler a readable name for messages.
 */
#include "web/RequestRouting.h"

#include "core/RequestGuard.h"
#include "web/EmbeddedFiles.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <optional>

namespace {

// Methods are compared to this exactly, so "post" in lower case is not POST.
constexpr std::string_view kPost = "POST";

// One whole-path rule of the route tables.
struct ExactRoute {
    std::string_view path;
    std::string_view method;  // empty: any
    Handler handler;
    // With a method given: another method is answered 405 here instead of going on
    // down the list.
    bool refuseOtherMethods = false;
};

// Whole-path routes, tried after the login and console routes.
constexpr ExactRoute kExactRoutes[] = {
    {"/api/wsapi", {}, Handler::ApiWsApi},
    {"/api/status", {}, Handler::ApiStatus},
    {"/api/events", {}, Handler::ApiEvents},
    {"/api/matrix", {}, Handler::ApiMatrixList},
    {"/api/surface", {}, Handler::ApiSurface},
    {"/api/routing", {}, Handler::ApiRouting},
    {"/api/devices", {}, Handler::ApiDevices},
    {"/api/fadersel", {}, Handler::ApiFaderSel},
    {"/api/icon/led", {}, Handler::ApiIconLed},
    {"/api/icon/mcu", {}, Handler::ApiIconMcu},
    {"/api/icon/init", {}, Handler::ApiIconInit},
    {"/api/motorfader", {}, Handler::ApiMotorFaderEcho},
    {"/api/icon/state", {}, Handler::ApiIconState},
    {"/api/icon/fader", {}, Handler::ApiIconFader},
    {"/api/icon/meter", {}, Handler::ApiIconMeter},
    {"/api/icon/color", {}, Handler::ApiIconColor},
    {"/api/surfaceopts", {}, Handler::ApiSurfaceOpts},
    {"/api/icon/display", {}, Handler::ApiIconDisplay},
    {"/api/matrix/clear", kPost, Handler::ApiMatrixClear, true},
    {"/api/events/stream", {}, Handler::ApiEventStream},
    {"/api/live/stream", {}, Handler::ApiLiveStream},
    {"/api/live/follow", kPost, Handler::ApiLiveFollow, true},
    {"/api/live/release", kPost, Handler::ApiLiveRelease, true},
    {"/api/mapper/reinit", {}, Handler::ApiMapperReinit},
    {"/api/rtp/disconnect", {}, Handler::ApiRtpDisconnect},
    {"/api/matrix/connect", kPost, Handler::ApiMatrixConnect, true},
    {"/api/matrix/replace", kPost, Handler::ApiMatrixReplace, true},
    {"/api/matrix/favorite", kPost, Handler::ApiMatrixFavorite, true},
    {"/api/matrix/disconnect", kPost, Handler::ApiMatrixDisconnect, true},
    {"/api/mapper-presets/load", kPost, Handler::ApiMapperPresetLoad},
};

// Whole-path routes tried after the prefix routes.
constexpr ExactRoute kLateRoutes[] = {
    {"/api/log", {}, Handler::ApiLog},
    {"/api/settings", {}, Handler::ApiSettings},
    {"/api/feedback", {}, Handler::ApiFeedback},
    {"/api/update/run", {}, Handler::ApiUpdateRun},
    {"/api/update/check", {}, Handler::ApiUpdateCheck},
};

// The size check comes first because string_view::substr throws when its start lies past the end,
// so a text shorter than the suffix gives false instead.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Every Route field other than handler keeps its default: no core id, no path, no file.
Route make(Handler handler) {
    Route r;
    r.handler = handler;
    return r;
}

// Walks the table in order. A matching path with a wrong method and no refuseOtherMethods goes on
// scanning, and if nothing else takes it nullopt lets routing continue. For example, GET
// "/api/matrix/clear" gives MethodNotAllowed with allow "POST". GET "/api/mapper-presets/load"
// falls through to the "/api/mapper-presets" prefix route, which reads it as a preset named
// "load".
template <std::size_t N>
std::optional<Route> exact(const ExactRoute (&table)[N], std::string_view path, std::string_view method) {
    for (const ExactRoute& r : table) {
        if (r.path != path) continue;
        if (r.method.empty() || r.method == method) return make(r.handler);
        if (r.refuseOtherMethods) {
            Route refused = make(Handler::MethodNotAllowed);
            refused.allow = r.method;
            return refused;
        }
    }
    return std::nullopt;
}

// "<prefix><core id>/stream" (any method) and "<prefix><core id>/fader|on|pfl" (POST);
// the core id may hold "/" but is never empty.
std::optional<Route> consoleRoute(std::string_view path, std::string_view method, std::string_view prefix,
                                  Handler stream, Handler command) {
    if (!path.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = path.substr(prefix.size());
    constexpr std::string_view kStream = "/stream";
    // The rest must be longer than "/stream" so the id is never empty. "/api/dhd/core1/stream"
    // gives id "core1", while "/api/dhd//stream" does not match here.
    if (rest.size() > kStream.size() && endsWith(rest, kStream)) {
        const auto id = decodedPathPart(rest.substr(0, rest.size() - kStream.size()));
        // A bad %-escape in the id ends routing with ApiNotFound, rather than letting the path
        // fall on to later rules.
        if (!id) return make(Handler::ApiNotFound);
        Route r = make(stream);
        r.coreId = *id;
        return r;
    }
    // The stream route takes any method, but commands take only POST. Other methods return nullopt
    // and go on to the later rules.
    if (method != kPost) return std::nullopt;
    for (std::string_view name : {"fader", "on", "pfl"}) {
        // Needs a "/" before the command and at least one id character before that.
        // "/api/ember/mixer%2F1/fader" gives id "mixer/1" and command "fader", while
        // "/api/ember/on" is rest "on" and does not match.
        if (rest.size() > name.size() + 1 && endsWith(rest, name) && rest[rest.size() - name.size() - 1] == '/') {
            const auto id = decodedPathPart(rest.substr(0, rest.size() - name.size() - 1));
            if (!id) return make(Handler::ApiNotFound);
            Route r = make(command);
            r.coreId = *id;
            r.command = name;
            return r;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decodedPathPart(std::string_view part) {
    std::string decoded;
    try {
        Poco::URI::decode(std::string(part), decoded);
    } catch (const Poco::Exception&) {
        // Poco::URI::decode throws on a malformed escape such as "%G1", which is reported as
        // nullopt instead of an exception.
        return std::nullopt;
    }
    return decoded;
}

// With no "?", find gives npos and substr keeps the whole URI.
std::string_view requestPath(std::string_view uri) { return uri.substr(0, uri.find('?')); }

bool loginGated(std::string_view path) {
    // guardedPath chooses the gated paths. The two exceptions are left open, so a caller without a
    // login can still ask its state and log in.
    return guardedPath(path) && path != "/api/login" && path != "/api/me";
}

Route routeRequest(std::string_view method, std::string_view uri, const LoginGate& gate) {
    const std::string_view path = requestPath(uri);

    // The gate is asked only for gated paths. needsPassword is copied so the Unauthorized answer
    // can tell the page what is required.
    if (loginGated(path) && !gate.authorized()) {
        Route r = make(Handler::Unauthorized);
        r.needsPassword = gate.needsPassword();
        return r;
    }

    // "/api/me" takes any method, while login, logout and password take only POST. A GET on them
    // goes on down the rules and usually ends as ApiNotFound.
    if (path == "/api/me") return make(Handler::ApiMe);
    if (method == kPost) {
        if (path == "/api/login") return make(Handler::ApiLogin);
        if (path == "/api/logout") return make(Handler::ApiLogout);
        if (path == "/api/password") return make(Handler::ApiPassword);
    }

    constexpr std::string_view kEmberWs = "/ember-ws/";
    // Everything after "/ember-ws/" is the id, "/" included, and it must not be empty.
    if (path.starts_with(kEmberWs) && path.size() > kEmberWs.size()) {
        const auto id = decodedPathPart(path.substr(kEmberWs.size()));
        if (!id) return make(Handler::ApiNotFound);
        Route r = make(Handler::EmberWs);
        r.coreId = *id;
        return r;
    }
    // The DHD prefix is tried before the Ember+ prefix; each returns only when its own prefix
    // matched.
    if (auto r = consoleRoute(path, method, "/api/dhd/", Handler::ApiDhdStream, Handler::ApiDhdCmd)) return *r;
    if (auto r = consoleRoute(path, method, "/api/ember/", Handler::ApiEmberStream, Handler::ApiEmberCmd)) return *r;

    if (auto r = exact(kExactRoutes, path, method)) return *r;

    // A plain starts_with with no trailing "/", so both "/api/mapper-presets" and
    // "/api/mapper-presets/x" land here. The whole undecoded path goes with the Route, so the
    // handler can find the name.
    for (auto [prefix, handler] : {std::pair{std::string_view("/api/mapper-presets"), Handler::ApiMapperPresets},
                                   std::pair{std::string_view("/api/cores"), Handler::ApiCores}}) {
        if (path.starts_with(prefix)) {
            Route r = make(handler);
            r.path = path;
            return r;
        }
    }

    // Tried after the prefix routes, so a path matching a prefix never reaches this table.
    if (auto r = exact(kLateRoutes, path, method)) return *r;

    // Any ".." in the path gets no handler, which the server answers with 501, before any embedded
    // file is looked up.
    if (path.size() >= 2 && path.find("..") != std::string_view::npos) return make(Handler::None);

    // An API caller gets an API answer, not the start page with 200.
    if (path.starts_with("/api/")) return make(Handler::ApiNotFound);

    // The raw path is looked up as given. An unknown path gets "/index.html" instead, and only
    // when that is missing too does the route have no handler.
    const EmbeddedFile* file = embeddedFile(std::string(path));
    if (!file) file = embeddedFile("/index.html");
    if (!file) return make(Handler::None);
    Route r = make(Handler::EmbeddedFile);
    r.file = file;
    return r;
}

const char* handlerName(Handler handler) {
    // Each enumerator of Handler has its own case.
    switch (handler) {
    case Handler::None: return "none";
    case Handler::Unauthorized: return "UnauthorizedHandler";
    case Handler::ApiMe: return "ApiMeHandler";
    case Handler::ApiLogin: return "ApiLoginHandler";
    case Handler::ApiLogout: return "ApiLogoutHandler";
    case Handler::ApiPassword: return "ApiPasswordHandler";
    case Handler::EmberWs: return "EmberWsHandler";
    case Handler::ApiDhdStream: return "ApiDhdStreamHandler";
    case Handler::ApiDhdCmd: return "ApiDhdCmdHandler";
    case Handler::ApiEmberStream: return "ApiEmberStreamHandler";
    case Handler::ApiEmberCmd: return "ApiEmberCmdHandler";
    case Handler::ApiWsApi: return "ApiWsApiHandler";
    case Handler::ApiStatus: return "ApiStatusHandler";
    case Handler::ApiEvents: return "ApiEventsHandler";
    case Handler::ApiMatrixList: return "ApiMatrixListHandler";
    case Handler::ApiSurface: return "ApiSurfaceHandler";
    case Handler::ApiRouting: return "ApiRoutingHandler";
    case Handler::ApiDevices: return "ApiDevicesHandler";
    case Handler::ApiFaderSel: return "ApiFaderSelHandler";
    case Handler::ApiIconLed: return "ApiIconLedHandler";
    case Handler::ApiIconMcu: return "ApiIconMcuHandler";
    case Handler::ApiIconInit: return "ApiIconInitHandler";
    case Handler::ApiMotorFaderEcho: return "ApiMotorFaderEchoHandler";
    case Handler::ApiIconState: return "ApiIconStateHandler";
    case Handler::ApiIconFader: return "ApiIconFaderHandler";
    case Handler::ApiIconMeter: return "ApiIconMeterHandler";
    case Handler::ApiIconColor: return "ApiIconColorHandler";
    case Handler::ApiSurfaceOpts: return "ApiSurfaceOptsHandler";
    case Handler::ApiIconDisplay: return "ApiIconDisplayHandler";
    case Handler::ApiMatrixClear: return "ApiMatrixClearHandler";
    case Handler::ApiEventStream: return "ApiEventStreamHandler";
    case Handler::ApiLiveStream: return "ApiLiveStreamHandler";
    case Handler::ApiLiveFollow: return "ApiLiveFollowHandler";
    case Handler::ApiLiveRelease: return "ApiLiveReleaseHandler";
    case Handler::ApiMapperReinit: return "ApiMapperReinitHandler";
    case Handler::ApiRtpDisconnect: return "ApiRtpDisconnectHandler";
    case Handler::ApiMatrixConnect: return "ApiMatrixConnectHandler";
    case Handler::ApiMatrixReplace: return "ApiMatrixReplaceHandler";
    case Handler::ApiMatrixFavorite: return "ApiMatrixFavoriteHandler";
    case Handler::ApiMatrixDisconnect: return "ApiMatrixDisconnectHandler";
    case Handler::ApiMapperPresetLoad: return "ApiMapperPresetLoadHandler";
    case Handler::ApiMapperPresets: return "ApiMapperPresetsHandler";
    case Handler::ApiCores: return "ApiCoresHandler";
    case Handler::ApiLog: return "ApiLogHandler";
    case Handler::ApiSettings: return "ApiSettingsHandler";
    case Handler::ApiFeedback: return "ApiFeedbackHandler";
    case Handler::ApiUpdateRun: return "ApiUpdateRunHandler";
    case Handler::ApiUpdateCheck: return "ApiUpdateCheckHandler";
    case Handler::ApiNotFound: return "ApiNotFound";
    case Handler::MethodNotAllowed: return "MethodNotAllowed";
    case Handler::EmbeddedFile: return "EmbeddedFileHandler";
    }
    // Reached only for a value outside the enumerators, such as one cast from a stray number.
    return "?";
}
