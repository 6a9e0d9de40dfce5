/*
 * Turns each request on the web port into one handler. API and WebSocket paths first pass the
 * request guard. routeRequest then picks a Handler from the method, the URI and a login gate built
 * on the request, and the switch maps that choice to a new handler object. The handlers defined
 * here cover the login cycle (who-am-I, login, logout, password change), plus fixed JSON errors
 * and embedded files. The rest come from the other web modules, most of them taking a copy of the
 * factory's AppState. standing() reports whether a request's session cookie proves a login once a
 * password is set.
 */
#include "web/AppRequestHandlerFactory.h"

#include "core/DeadlineSocket.h"
#include "core/EventLine.h"
#include "core/HttpConnection.h"
#include "core/JsonAnswer.h"
#include "core/MidiEventBus.h"
#include "core/RequestGuard.h"
#include "rtp/RtpMidiServer.h"
#include "stores/SettingsStore.h"
#include "web/ConsoleCommands.h"
#include "web/CoresHandler.h"
#include "web/DevicesHandler.h"
#include "web/EmbeddedFiles.h"
#include "web/EmberBridge.h"
#include "web/EndpointSupport.h"
#include "web/EventStreams.h"
#include "web/EventsHandler.h"
#include "web/FeedbackHandler.h"
#include "web/IconHandlers.h"
#include "web/LiveChannel.h"
#include "web/LiveStreams.h"
#include "web/LogHandler.h"
#include "web/MatrixHandlers.h"
#include "web/MethodNotAllowed.h"
#include "web/PresetHandlers.h"
#include "web/RequestRouting.h"
#include "web/RoutingHandlers.h"
#include "web/SettingsHandler.h"
#include "web/StatusHandler.h"
#include "web/SurfaceHandlers.h"
#include "web/UiAuth.h"
#include "web/UpdateHandlers.h"
#include "web/WebServerParams.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <algorithm>
#include <mutex>
#include <sstream>

namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// Adapts one request to the LoginGate the router consults, answering through uiauth. It holds a
// reference to the request, so it must not outlive it; createRequestHandler keeps it only for the
// routeRequest call.
class RequestLoginGate : public LoginGate {
public:
    explicit RequestLoginGate(const HTTPServerRequest& request) : request(request) {}
    bool authorized() const override { return uiauth::requestAuthorized(request); }
    bool needsPassword() const override { return uiauth::requestNeedsPassword(request); }

private:
    const HTTPServerRequest& request;
};

// A JSON error fixed when the handler is made.
class JsonErrorHandler : public Poco::Net::HTTPRequestHandler {
public:
    // The factory chooses status and message, so this one class serves guard refusals, missing
    // services and unknown API paths.
    JsonErrorHandler(HTTPResponse::HTTPStatus status, std::string message)
        : status(status), message(std::move(message)) {}
    void handleRequest(HTTPServerRequest&, HTTPServerResponse& response) override {
        sendJsonError(response, status, message);
    }

private:
    HTTPResponse::HTTPStatus status;
    std::string message;
};

class UnauthorizedHandler : public Poco::Net::HTTPRequestHandler {
public:
    // With needsPassword the client gets 403 and is told to set a password for LAN/WAN login,
    // since no login can succeed yet. Otherwise a plain 401 asks for a login.
    explicit UnauthorizedHandler(bool needsPassword) : needsPassword(needsPassword) {}
    void handleRequest(HTTPServerRequest&, HTTPServerResponse& response) override {
        if (needsPassword)
            sendJsonError(response, HTTPResponse::HTTP_FORBIDDEN, "Set a password for LAN/WAN login");
        else
            sendJsonError(response, HTTPResponse::HTTP_UNAUTHORIZED, "login required");
    }

private:
    bool needsPassword;
};

class EmbeddedFileHandler : public Poco::Net::HTTPRequestHandler {
public:
    // Keeps its own copy of the EmbeddedFile the route pointed to, so the route may go away once
    // the handler is made.
    explicit EmbeddedFileHandler(const EmbeddedFile& file) : file(file) {}
    void handleRequest(HTTPServerRequest&, HTTPServerResponse& response) override {
        const std::vector<unsigned char> bytes = deobfuscate(file);
        response.setStatus(HTTPResponse::HTTP_OK);
        response.setContentType(file.mimeType);
        if (file.gzip) response.set("Content-Encoding", "gzip");
        // Files marked immutable may be kept by any cache for the long max-age given. All others
        // must be checked with the server before reuse, so a new build's pages show at once.
        response.set("Cache-Control", file.immutable ? "public, max-age=31536000, immutable" : "no-cache, must-revalidate");
        // No page of another site may frame these, to lead a click onto them.
        response.set("Content-Security-Policy", "frame-ancestors 'none'");
        // The older header gives the same refusal to browsers that ignore frame-ancestors.
        response.set("X-Frame-Options", "DENY");
        response.sendBuffer(bytes.data(), bytes.size());
    }

private:
    EmbeddedFile file;
};

// A password value in its text form: a string as it is, anything else as compact JSON.
std::string passwordText(const Poco::Dynamic::Var& value) {
    // For example, "abc" gives abc, the number 123 gives 123, and the list [1,2] gives its
    // condensed JSON [1,2].
    if (value.isString()) return value.extract<std::string>();
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(value, out);
    return out.str();
}

// Text for logs and for uiauth's login and busy bookkeeping, which receive the host alone. An
// address that cannot be read gives "?" rather than failing the request.
std::string clientAddressText(const HTTPServerRequest& request, bool withPort) {
    try {
        const auto& address = request.clientAddress();
        return withPort ? address.toString() : address.host().toString();
    } catch (const Poco::Exception&) {
        return "?";
    }
}

// Answered before any login: the login page speaks the studio's language too.
class ApiMeHandler : public Poco::Net::HTTPRequestHandler {
public:
    // settings may be null, as when the store failed to open; the answer then carries no lang.
    explicit ApiMeHandler(SettingsStore* settings) : settings(settings) {}

    // Every field is computed from this request alone, so the page can choose between a login
    // form, a set-password prompt or the app. loginRequired is true whenever any password is set.
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        Poco::JSON::Object me;
        if (const std::string lang = studioLanguage(); !lang.empty()) me.set("lang", lang);
        me.set("auth", uiauth::requestAuthorized(request));
        me.set("local", uiauth::clientIsLocal(request));
        me.set("loginRequired", uiauth::passwordSet());
        me.set("needsPassword", uiauth::requestNeedsPassword(request));
        sendJson(response, HTTPResponse::HTTP_OK, toJson(me));
    }

private:
    // The language chosen in the preferences; empty when none was.
    std::string studioLanguage() const {
        // With no settings, no client object or no ui object, no language is reported.
        if (!settings) return {};
        const Poco::JSON::Object::Ptr client = settings->getClient();
        const Poco::JSON::Object::Ptr ui = client ? client->getObject("ui") : nullptr;
        if (!ui || !ui->has("lang") || !ui->get("lang").isString()) return {};
        // A language code, never other text to a page that has not logged in.
        const std::string lang = ui->getValue<std::string>("lang");
        // For example, "de" passes, while "DE", "deu" or "d1" give an empty string, so no lang key
        // is sent.
        const bool code = lang.size() == 2 && std::all_of(lang.begin(), lang.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        return code ? lang : std::string();
    }
    SettingsStore* settings;
};

class ApiLoginHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiLoginHandler(Poco::Logger& logger) : logger(logger) {}

    // Reads the password before any check. A body that fails to parse is not answered with 400; it
    // is handed on as an empty password and goes through the same login path.
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        std::string password;
        try {
            const Poco::JSON::Object::Ptr body = parseBody(request);
            // A missing or null password key leaves the password empty.
            if (body->has("password") && !body->isNull("password")) password = passwordText(body->get("password"));
        } catch (const Poco::Exception& e) {
            // The kind of failure only: the parser's own text may quote the password.
            logger.warning(std::string("login body parse failed: ") + e.name());
            password.clear();
        } catch (const std::exception&) {
            logger.warning("login body parse failed: not a JSON object");
            password.clear();
        }

        // Gives the same 403 answer as the Unauthorized handler when a password must be set before
        // any login.
        if (uiauth::requestNeedsPassword(request)) {
            sendJsonError(response, HTTPResponse::HTTP_FORBIDDEN, "Set a password for LAN/WAN login");
            return;
        }
        // The body is read: the request's read deadline no longer applies, and cutting a wait
        // whose turn comes with the derivations under way would waste its place.
        const uiauth::Login login =
            uiauth::login(clientAddressText(request, false), password, Clock::kNoDeadline, requestArrival(request));
        // A login that failed has shown no right to a place: its connection gives its place
        // back, so a crowd of guessers cannot keep out a host that comes to log in.
        if (login.check != uiauth::LoginCheck::Accepted) response.setKeepAlive(false);
        // Each refusal answers and returns; only Accepted falls through to issue the cookie.
        switch (login.check) {
        case uiauth::LoginCheck::Accepted:
            break;
        case uiauth::LoginCheck::Refused:
            logger.warning("failed UI login from " + clientAddressText(request, true));
            sendJsonError(response, HTTPResponse::HTTP_UNAUTHORIZED, "wrong password");
            return;
        case uiauth::LoginCheck::Paused:
            // Nothing was checked: the right password too is refused, and says why.
            response.set("Retry-After", std::to_string(uiauth::kPauseMs / 1000));
            sendJsonError(response, HTTPResponse::HTTP_TOO_MANY_REQUESTS, uiauth::pausedText());
            return;
        case uiauth::LoginCheck::Busy:
            sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "busy, try again");
            // Reported after the answer is sent, keyed by host alone like the login call.
            uiauth::answeredBusy(clientAddressText(request, false));
            return;
        }
        const std::string& token = login.token;
        // An accepted login without a token means no session exists to hand out, so the answer is
        // 500 rather than a 200 with no cookie.
        if (token.empty()) {
            sendJsonError(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "could not create session");
            return;
        }
        // A cookie that cannot be set is only logged. The answer is still 200, and the browser is
        // left without a session.
        try {
            // HttpOnly keeps page scripts from reading the token. SameSite Lax keeps it off
            // cross-site subrequests, and its lifetime matches kSessionSeconds.
            Poco::Net::HTTPCookie cookie(uiauth::kCookieName, token);
            cookie.setPath("/");
            cookie.setHttpOnly(true);
            cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_LAX);
            cookie.setMaxAge(uiauth::kSessionSeconds);
            response.addCookie(cookie);
        } catch (const Poco::Exception& e) {
            logger.warning("set-cookie failed: " + e.displayText());
        }
        sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
    }

private:
    Poco::Logger& logger;
};

class ApiLogoutHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        // The server-side session is dropped first, so the token stops working even if the browser
        // keeps its cookie.
        uiauth::dropSession(uiauth::sessionCookie(request));
        try {
            // An empty cookie with max age 0, on the same name and path as the login cookie, tells
            // the browser to delete it.
            Poco::Net::HTTPCookie cookie(uiauth::kCookieName, "");
            cookie.setPath("/");
            cookie.setMaxAge(0);
            response.addCookie(cookie);
        } catch (const Poco::Exception&) {
            // The session is gone whether or not the browser forgets its cookie.
        }
        sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
    }
};

class ApiPasswordHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiPasswordHandler(MidiEventBus* bus) : bus(bus) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        Poco::JSON::Object::Ptr body;
        try {
            // A body that does not parse, or is not a JSON object, is answered with 400 and the
            // exception's text.
            body = parseBody(request);
        } catch (const Poco::Exception& e) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
            return;
        } catch (const std::exception& e) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, e.what());
            return;
        }
        // Null is refused because an empty string is the way to clear the password; a missing key
        // must not clear it by accident.
        if (!body->has("password") || body->isNull("password")) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "password required (empty string clears it)");
            return;
        }
        // Only a text: a number or a list would become a password nobody typed.
        // "wasSet": whether the form knew a password to be set; a form that missed a change
        // made elsewhere is refused, with the current state.
        Fields fields(*body);
        const auto password = fields.secret("password");
        const auto wasSet = fields.flag("wasSet");
        // secret and flag record a refusal instead of throwing, so one check after both reads
        // reports a bad value in either field.
        if (!fields.refusal().empty()) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, fields.refusal());
            return;
        }
        // Function-static, so one mutex is shared by every request. Without it, two forms could
        // both pass the wasSet check, and the second would overwrite the first unseen.
        static std::mutex changing;  // the check and the change as one step
        std::lock_guard<std::mutex> lock(changing);
        // wasSet is optional, and a form that sends none skips this check. For example, wasSet
        // false while a password now exists gives 409 with current.loginRequired true.
        if (wasSet && *wasSet != uiauth::passwordSet()) {
            Poco::JSON::Object answer;
            answer.set("error", std::string(kSettingsChangedElsewhere));
            Poco::JSON::Object::Ptr current = new Poco::JSON::Object;
            current->set("loginRequired", uiauth::passwordSet());
            answer.set("current", current);
            sendJson(response, HTTPResponse::HTTP_CONFLICT, toJson(answer));
            return;
        }
        // A failed save is answered by sendNotSaved, and nothing is broadcast.
        if (!uiauth::setPassword(*password)) {
            sendNotSaved(response, "could not persist password");
            return;
        }
        // Tells other open pages that the password setting changed; without a bus the change is
        // still saved.
        if (bus) bus->broadcast(settingsChangedLine("password"));
        Poco::JSON::Object answer;
        // Reflects the new state: false after an empty string cleared the password.
        answer.set("loginRequired", uiauth::passwordSet());
        answer.set("ok", true);
        sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
    }

private:
    MidiEventBus* bus;
};

}  // namespace

// The guard is built once, from this machine's names as RtpMidiServer gives them, and is reused
// for every request.
AppRequestHandlerFactory::AppRequestHandlerFactory(AppState state_, WebServices services_)
    : state(std::move(state_)),
      services(std::move(services_)),
      logger(Poco::Logger::get("AppRequestHandlerFactory")),
      guard(RequestGuard::forThisMachine(RtpMidiServer::thisMachineNames())) {
    // When no LiveStreams is given, one is made with the server's limit, so every handler's copy
    // of state shares the same one.
    if (!state.streams) state.streams = std::make_shared<LiveStreams>(webserver::kMaxLiveStreams);
}

AppRequestHandlerFactory::~AppRequestHandlerFactory() = default;

// Open when no password is set; otherwise the session cookie in the request head decides between
// Proven and Unproven.
HttpHandlerFactory::Standing AppRequestHandlerFactory::standing(const Poco::Net::HTTPRequest& head) {
    if (!uiauth::passwordSet()) return Standing::Open;
    return uiauth::sessionValid(uiauth::sessionCookie(head)) ? Standing::Proven : Standing::Unproven;
}

Poco::Net::HTTPRequestHandler* AppRequestHandlerFactory::createRequestHandler(const HTTPServerRequest& request) {
    const std::string& uri = request.getURI();
    // The guard runs before routing, so a refused request gets 403 without reaching the login
    // gate. The refusal is logged with its method, path and client.
    if (guardedPath(requestPath(uri))) {
        const GuardVerdict verdict = guard->check(request);
        if (verdict != GuardVerdict::Pass) {
            logger.information("refused " + request.getMethod() + " " + std::string(requestPath(uri)) + " from " +
                               clientAddressText(request, true) + ": " + guardMessage(verdict));
            return new JsonErrorHandler(HTTPResponse::HTTP_FORBIDDEN, guardMessage(verdict));
        }
    }

    // The gate lives only for this call; routeRequest uses it to decide between the login answers
    // and the real route.
    const Route route = routeRequest(request.getMethod(), uri, RequestLoginGate(request));
    switch (route.handler) {
    case Handler::None:
        // A null handler is left for the server frame to answer.
        return nullptr;
    case Handler::Unauthorized:
        return new UnauthorizedHandler(route.needsPassword);
    case Handler::ApiMe:
        return new ApiMeHandler(state.settings);
    case Handler::ApiLogin:
        // Login attempts log to the UiAuth logger, apart from this factory's own logger.
        return new ApiLoginHandler(Poco::Logger::get("UiAuth"));
    case Handler::ApiLogout:
        return new ApiLogoutHandler;
    case Handler::ApiPassword:
        return new ApiPasswordHandler(state.bus);
    case Handler::ApiLog:
        return new ApiLogHandler(Poco::Logger::get("Mapper"));
    case Handler::ApiFeedback:
        return new ApiFeedbackHandler(Poco::Logger::get("Application"), services.feedback);
    case Handler::ApiUpdateCheck:
        // Without an update checker, both update routes answer 503 instead of making a handler
        // with nothing to call.
        if (!services.updates) return new JsonErrorHandler(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "update check unavailable");
        return new ApiUpdateCheckHandler(services.updates);
    case Handler::ApiUpdateRun:
        if (!services.updates) return new JsonErrorHandler(HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "update check unavailable");
        return new ApiUpdateRunHandler(Poco::Logger::get("Application"), services.updates);
    case Handler::ApiSurface:
        return new ApiSurfaceHandler(state);
    case Handler::ApiMotorFaderEcho:
        return new ApiMotorFaderEchoHandler(state);
    case Handler::ApiSurfaceOpts:
        return new ApiSurfaceOptsHandler(state);
    case Handler::ApiFaderSel:
        return new ApiFaderSelHandler(state);
    case Handler::ApiDevices:
        return new ApiDevicesHandler(state);
    case Handler::ApiRouting:
        return new ApiRoutingHandler(state);
    case Handler::ApiWsApi:
        return new ApiWsApiHandler(state);
    case Handler::ApiRtpDisconnect:
        return new ApiRtpDisconnectHandler(state);
    case Handler::ApiSettings:
        return new ApiSettingsHandler(state);
    case Handler::ApiIconState:
        return new ApiIconStateHandler(state);
    case Handler::ApiIconLed:
        return new ApiIconLedHandler(state);
    case Handler::ApiIconFader:
        return new ApiIconFaderHandler(state);
    case Handler::ApiIconDisplay:
        return new ApiIconDisplayHandler(state);
    case Handler::ApiIconMeter:
        return new ApiIconMeterHandler(state);
    case Handler::ApiIconColor:
        return new ApiIconColorHandler(state);
    case Handler::ApiIconMcu:
        return new ApiIconMcuHandler(state);
    case Handler::ApiIconInit:
        return new ApiIconInitHandler(state);
    case Handler::ApiMapperReinit:
        return new ApiMapperReinitHandler(state);
    case Handler::ApiEvents:
        return new ApiEventsHandler(state);
    case Handler::ApiStatus:
        return new ApiStatusHandler;
    case Handler::ApiNotFound:
        return new JsonErrorHandler(HTTPResponse::HTTP_NOT_FOUND, "not found");
    case Handler::EmbeddedFile:
        // For this case the route carries the file; the handler copies it.
        return new EmbeddedFileHandler(*route.file);
    case Handler::MethodNotAllowed:
        return newMethodNotAllowedHandler(route.allow);
    case Handler::ApiMatrixList:
    case Handler::ApiMatrixConnect:
    case Handler::ApiMatrixDisconnect:
    case Handler::ApiMatrixClear:
    case Handler::ApiMatrixReplace:
    case Handler::ApiMatrixFavorite:
        // A whole group is passed to the module that sorts among its members; the route or handler
        // value tells it which one was asked for.
        return newMatrixHandler(route.handler, state);
    case Handler::ApiMapperPresetLoad:
    case Handler::ApiMapperPresets:
        return newPresetHandler(route, state);
    case Handler::ApiCores:
        return newCoresHandler(route, state);
    case Handler::ApiEventStream:
    case Handler::ApiDhdStream:
    case Handler::ApiEmberStream:
        return newEventStreamHandler(route, state);
    case Handler::ApiLiveStream:
    case Handler::ApiLiveFollow:
    case Handler::ApiLiveRelease:
        return newLiveChannelHandler(route, state);
    case Handler::ApiDhdCmd:
    case Handler::ApiEmberCmd:
        return newConsoleCommandHandler(route, state);
    case Handler::EmberWs:
        return newEmberBridgeHandler(route, state);
    default:
        // Routed, but its endpoint is not part of this build yet.
        return new JsonErrorHandler(HTTPResponse::HTTP_NOT_FOUND, "not implemented yet");
    }
}
