#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct EmbeddedFile;

// Which handler answers a request of the web port, decided from its path and method
// alone (and the login state on gated paths). The handler objects themselves are
// made by AppRequestHandlerFactory; this is the one table of routes.

enum class Handler : uint8_t {
    None,  // no handler: the server frame answers 501
    Unauthorized,
    ApiMe,
    ApiLogin,
    ApiLogout,
    ApiPassword,
    EmberWs,
    ApiDhdStream,
    ApiDhdCmd,
    ApiEmberStream,
    ApiEmberCmd,
    ApiWsApi,
    ApiStatus,
    ApiEvents,
    ApiMatrixList,
    ApiSurface,
    ApiRouting,
    ApiDevices,
    ApiFaderSel,
    ApiIconLed,
    ApiIconMcu,
    ApiIconInit,
    ApiMotorFaderEcho,
    ApiIconState,
    ApiIconFader,
    ApiIconMeter,
    ApiIconColor,
    ApiSurfaceOpts,
    ApiIconDisplay,
    ApiMatrixClear,
    ApiEventStream,
    ApiLiveStream,
    ApiLiveFollow,
    ApiLiveRelease,
    ApiMapperReinit,
    ApiRtpDisconnect,
    ApiMatrixConnect,
    ApiMatrixReplace,
    ApiMatrixFavorite,
    ApiMatrixDisconnect,
    ApiMapperPresetLoad,
    ApiMapperPresets,
    ApiCores,
    ApiLog,
    ApiSettings,
    ApiFeedback,
    ApiUpdateRun,
    ApiUpdateCheck,
    ApiNotFound,  // a path under "/api/" that no handler takes
    MethodNotAllowed,  // a path whose handler takes another method: 405
    EmbeddedFile,
};

// The handler's name as it reads in the code ("ApiMeHandler"), for messages.
const char* handlerName(Handler handler);

struct Route {
    Handler handler = Handler::None;
    std::string coreId;   // the Ember+ WebSocket and the console routes
    std::string command;  // "fader", "on" or "pfl" of a console command route
    std::string path;     // the whole path, for the prefix routes
    const EmbeddedFile* file = nullptr;
    bool needsPassword = false;  // of Unauthorized
    std::string allow;           // of MethodNotAllowed: the method the path takes
};

// The login state of the caller, asked only on gated paths.
class LoginGate {
public:
    virtual ~LoginGate() = default;
    virtual bool authorized() const = 0;
    virtual bool needsPassword() const = 0;
};

// A part of a path with its %-escapes decoded ("+" stays "+"), so an id the page encoded
// names exactly its record; nullopt for an escape that is not one.
std::optional<std::string> decodedPathPart(std::string_view part);

// The URI up to its first "?", neither decoded nor normalised.
std::string_view requestPath(std::string_view uri);

// Paths under "/api/" and "/ember-ws/" need a login, except "/api/login" and "/api/me".
bool loginGated(std::string_view path);

// The first rule that takes the request decides; the method is compared exactly.
Route routeRequest(std::string_view method, std::string_view uri, const LoginGate& gate);
