/*
 * Checks routeRequest. It maps a method, a URI and a LoginGate to a Route that names a Handler.
 * Where needed, the Route also carries a percent-decoded core id, a console command, the path
 * without its query, an embedded file, the Allow value for a refused method, or whether the login
 * needs a password. Exact API paths ignore the method, some paths are bound to an exact upper-case
 * "POST", and prefix and console patterns take the rest. Paths containing ".." are turned away,
 * unknown /api/ paths get ApiNotFound, and other paths fall back to the start page. The gate is
 * asked only for gated paths.
 */
#include "web/EmbeddedFiles.h"
#include "web/RequestRouting.h"

#include <gtest/gtest.h>

namespace {

// A gate with fixed answers. authorized() is const, so its call counter is mutable; LoginGate
// checks that counter.
class FixedGate : public LoginGate {
public:
    FixedGate(bool authorized, bool needsPassword) : isAuthorized(authorized), passwordNeeded(needsPassword) {}
    bool authorized() const override {
        ++asked;
        return isAuthorized;
    }
    bool needsPassword() const override { return passwordNeeded; }
    mutable int asked = 0;

private:
    bool isAuthorized;
    bool passwordNeeded;
};

// The default gate authorizes everything, so routing cases are never turned into Unauthorized.
const FixedGate kOpen(true, false);

// The empty defaults stand for routes that carry no core id, command or path.
struct RouteCase {
    std::string method;
    std::string uri;
    Handler handler;
    std::string coreId = "";
    std::string command = "";
    std::string path = "";
};

std::string describe(const RouteCase& c) { return c.method + " " + c.uri; }

// All four fields are compared for every case, so a route that fills a field it should leave empty
// also fails.
void expectRoutes(const std::vector<RouteCase>& cases, const LoginGate& gate = kOpen) {
    for (const auto& c : cases) {
        const Route r = routeRequest(c.method, c.uri, gate);
        // Handlers are compared by handlerName so that a failure prints names rather than enum
        // numbers.
        EXPECT_STREQ(handlerName(r.handler), handlerName(c.handler)) << describe(c);
        EXPECT_EQ(r.coreId, c.coreId) << describe(c);
        EXPECT_EQ(r.command, c.command) << describe(c);
        EXPECT_EQ(r.path, c.path) << describe(c);
    }
}

}  // namespace

TEST(RequestRouting, EveryExactRouteWithAnyMethod) {
    const std::pair<const char*, Handler> routes[] = {
        {"/api/me", Handler::ApiMe},
        {"/api/wsapi", Handler::ApiWsApi},
        {"/api/status", Handler::ApiStatus},
        {"/api/events", Handler::ApiEvents},
        {"/api/matrix", Handler::ApiMatrixList},
        {"/api/surface", Handler::ApiSurface},
        {"/api/routing", Handler::ApiRouting},
        {"/api/devices", Handler::ApiDevices},
        {"/api/fadersel", Handler::ApiFaderSel},
        {"/api/icon/led", Handler::ApiIconLed},
        {"/api/icon/mcu", Handler::ApiIconMcu},
        {"/api/icon/init", Handler::ApiIconInit},
        {"/api/motorfader", Handler::ApiMotorFaderEcho},
        {"/api/icon/state", Handler::ApiIconState},
        {"/api/icon/fader", Handler::ApiIconFader},
        {"/api/icon/meter", Handler::ApiIconMeter},
        {"/api/icon/color", Handler::ApiIconColor},
        {"/api/surfaceopts", Handler::ApiSurfaceOpts},
        {"/api/icon/display", Handler::ApiIconDisplay},
        {"/api/events/stream", Handler::ApiEventStream},
        {"/api/live/stream", Handler::ApiLiveStream},
        {"/api/mapper/reinit", Handler::ApiMapperReinit},
        {"/api/rtp/disconnect", Handler::ApiRtpDisconnect},
        {"/api/log", Handler::ApiLog},
        {"/api/settings", Handler::ApiSettings},
        {"/api/feedback", Handler::ApiFeedback},
        {"/api/update/run", Handler::ApiUpdateRun},
        {"/api/update/check", Handler::ApiUpdateCheck},
    };
    std::vector<RouteCase> cases;
    for (const auto& [path, handler] : routes) {
        // Lower-case "get" and other methods still match: exact routes never look at the method.
        for (const char* method : {"GET", "POST", "PATCH", "get"}) cases.push_back({method, path, handler});
        // A query string never takes part.
        cases.push_back({"GET", std::string(path) + "?x=1&y=/api/me", handler});
    }
    expectRoutes(cases);
}

TEST(RequestRouting, MethodBoundRoutes) {
    // "post" in lower case is not "POST": the bound route is skipped and the prefix route takes
    // the path.
    expectRoutes({
        {"POST", "/api/login", Handler::ApiLogin},
        {"POST", "/api/logout", Handler::ApiLogout},
        {"POST", "/api/password", Handler::ApiPassword},
        {"POST", "/api/mapper-presets/load", Handler::ApiMapperPresetLoad},
        // Another method goes on down the list: the prefix route takes the preset path.
        {"GET", "/api/mapper-presets/load", Handler::ApiMapperPresets, "", "", "/api/mapper-presets/load"},
        {"post", "/api/mapper-presets/load", Handler::ApiMapperPresets, "", "", "/api/mapper-presets/load"},
        // ... and nothing takes the login paths: an API path no handler takes.
        {"GET", "/api/login", Handler::ApiNotFound},
        {"post", "/api/login", Handler::ApiNotFound},
        {"GET", "/api/logout", Handler::ApiNotFound},
        {"PUT", "/api/password", Handler::ApiNotFound},
    });
}

// The matrix and what a live channel follows change only on POST: any other method is
// told so, never answered by the handler or sent on down the list.
TEST(RequestRouting, ChangesTakeOnlyPost) {
    const std::pair<const char*, Handler> routes[] = {
        {"/api/matrix/clear", Handler::ApiMatrixClear},
        {"/api/matrix/connect", Handler::ApiMatrixConnect},
        {"/api/matrix/replace", Handler::ApiMatrixReplace},
        {"/api/matrix/favorite", Handler::ApiMatrixFavorite},
        {"/api/matrix/disconnect", Handler::ApiMatrixDisconnect},
        {"/api/live/follow", Handler::ApiLiveFollow},
        {"/api/live/release", Handler::ApiLiveRelease},
    };
    for (const auto& [path, handler] : routes) {
        expectRoutes({{"POST", path, handler}, {"POST", std::string(path) + "?x=1", handler}});
        // Lower-case "post" is refused too. r.allow gives the value to send in an Allow header
        // with the refusal.
        for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "post"}) {
            const Route r = routeRequest(method, path, kOpen);
            EXPECT_STREQ(handlerName(r.handler), "MethodNotAllowed") << method << " " << path;
            EXPECT_EQ(r.allow, "POST") << method << " " << path;
        }
    }
    // Reading stays open to any method.
    expectRoutes({{"GET", "/api/matrix", Handler::ApiMatrixList}, {"POST", "/api/matrix", Handler::ApiMatrixList}});
}

TEST(RequestRouting, PrefixRoutesCarryTheWholePath) {
    // The prefix is a plain string prefix: "/api/coresX" still matches. The path keeps its percent
    // escapes ("Show%201") and loses only the query.
    expectRoutes({
        {"GET", "/api/mapper-presets", Handler::ApiMapperPresets, "", "", "/api/mapper-presets"},
        {"DELETE", "/api/mapper-presets/Show%201?x", Handler::ApiMapperPresets, "", "", "/api/mapper-presets/Show%201"},
        {"GET", "/api/cores", Handler::ApiCores, "", "", "/api/cores"},
        {"PUT", "/api/cores/abc", Handler::ApiCores, "", "", "/api/cores/abc"},
        {"GET", "/api/coresX", Handler::ApiCores, "", "", "/api/coresX"},
    });
}

TEST(RequestRouting, ConsoleRoutesTakeCoreIdsWithSlashes) {
    // The id is everything between "/api/dhd/" or "/api/ember/" and the last "/stream" or
    // "/<command>". It is percent-decoded after that split, so "%2F" cannot move the split, "+"
    // stays a plus, and a malformed "%zz" finds no route. Streams take any method, while fader, on
    // and pfl take only POST.
    expectRoutes({
        {"GET", "/api/dhd/core1/stream", Handler::ApiDhdStream, "core1"},
        {"POST", "/api/dhd/x/stream", Handler::ApiDhdStream, "x"},
        {"GET", "/api/dhd/a/b/stream", Handler::ApiDhdStream, "a/b"},
        {"GET", "/api/dhd/stream/stream", Handler::ApiDhdStream, "stream"},
        {"POST", "/api/dhd/core1/fader", Handler::ApiDhdCmd, "core1", "fader"},
        {"POST", "/api/dhd/core1/on", Handler::ApiDhdCmd, "core1", "on"},
        {"POST", "/api/dhd/a/b/pfl", Handler::ApiDhdCmd, "a/b", "pfl"},
        // An id the page encoded names exactly that record.
        {"POST", "/api/dhd/zz%2F..%2Fd5/fader", Handler::ApiDhdCmd, "zz/../d5", "fader"},
        {"GET", "/api/dhd/d3%23x/stream", Handler::ApiDhdStream, "d3#x"},
        {"POST", "/api/ember/d3%20/on", Handler::ApiEmberCmd, "d3 ", "on"},
        {"GET", "/api/dhd/a%3Fb+c/stream", Handler::ApiDhdStream, "a?b+c"},
        {"GET", "/api/dhd/bad%zz/stream", Handler::ApiNotFound},
        {"POST", "/api/ember/e1/stream", Handler::ApiEmberStream, "e1"},
        {"GET", "/api/ember/e/1/stream?since=3", Handler::ApiEmberStream, "e/1"},
        {"POST", "/api/ember/e1/fader", Handler::ApiEmberCmd, "e1", "fader"},
        {"POST", "/api/ember/e1/on", Handler::ApiEmberCmd, "e1", "on"},
        {"POST", "/api/ember/x/y/pfl", Handler::ApiEmberCmd, "x/y", "pfl"},
        // No core id, a command that only ends like one, or the wrong method: no console route.
        {"GET", "/api/dhd//stream", Handler::ApiNotFound},
        {"GET", "/api/dhd/stream", Handler::ApiNotFound},
        {"POST", "/api/dhd//fader", Handler::ApiNotFound},
        {"POST", "/api/dhd/x/pfl1", Handler::ApiNotFound},
        {"POST", "/api/dhd/xfader", Handler::ApiNotFound},
        {"GET", "/api/dhd/x/fader", Handler::ApiNotFound},
        {"POST", "/api/ember//on", Handler::ApiNotFound},
        {"GET", "/api/ember/x/on", Handler::ApiNotFound},
    });
}

TEST(RequestRouting, EmberWebSocketNeedsACoreId) {
    // The query is dropped from the id. "/ember-ws/" with nothing after it is not a socket route.
    expectRoutes({
        {"GET", "/ember-ws/core1", Handler::EmberWs, "core1"},
        {"GET", "/ember-ws/a/b?ip=1", Handler::EmberWs, "a/b"},
        // The empty id has no socket: the start page.
        {"GET", "/ember-ws/", Handler::EmbeddedFile},
    });
}

TEST(RequestRouting, DotDotFindsNoHandler) {
    // Any ".." in the path gives Handler::None, even inside a name ("/x..y") and even under /api/.
    // A ".." in the query does not count.
    expectRoutes({
        {"GET", "/manual/../index.html", Handler::None},
        {"GET", "/x..y", Handler::None},
        {"GET", "/..", Handler::None},
        {"GET", "/api/../api/status", Handler::None},
        {"GET", "/api/x..", Handler::None},
        // A routed API path is taken before the test for "..".
        {"GET", "/api/cores/..", Handler::ApiCores, "", "", "/api/cores/.."},
        {"GET", "/index.html?v=..", Handler::EmbeddedFile},
    });
}

TEST(RequestRouting, UnknownPathsFallBack) {
    // "/api" and "/ember-ws" without a trailing slash are not API paths.
    expectRoutes({
        {"GET", "/api/nothing", Handler::ApiNotFound},
        {"GET", "/api/", Handler::ApiNotFound},
        {"GET", "/api/statusX", Handler::ApiNotFound},
        // Not API paths: the start page.
        {"GET", "/api", Handler::EmbeddedFile},
        {"GET", "/ember-ws", Handler::EmbeddedFile},
        {"GET", "/", Handler::EmbeddedFile},
        {"GET", "/assets/missing.js", Handler::EmbeddedFile},
        {"DELETE", "/some/view", Handler::EmbeddedFile},
    });
    const FixedGate gate(true, false);
    // A path with no embedded file is served index.html, and matching is case-sensitive, so
    // "/INDEX.HTML" falls back as well.
    EXPECT_EQ(routeRequest("GET", "/assets/missing.js", gate).file, embeddedFile("/index.html"));
    EXPECT_EQ(routeRequest("GET", "/INDEX.HTML", gate).file, embeddedFile("/index.html"));
    for (const auto& [path, file] : embeddedFiles()) {
        // Every embedded file is found by its own path, even with a query. r.file is compared by
        // address, so the route points into the embedded table itself.
        const Route r = routeRequest("GET", path + "?cache=1", gate);
        EXPECT_EQ(r.handler, Handler::EmbeddedFile) << path;
        EXPECT_EQ(r.file, &file) << path;
    }
}

TEST(RequestRouting, LoginGate) {
    const FixedGate refusedNeedsPassword(false, true);
    const FixedGate refused(false, false);
    struct Case {
        const char* uri;
        bool gated;
    };
    // Gated paths are every /api/ path except /api/me and /api/login, every /ember-ws/ path, and
    // "/api/../x". That last one is answered Unauthorized when the gate refuses, even though the
    // ".." rule would turn it away.
    const Case cases[] = {
        {"/api/status", true},       {"/api/logout", true},       {"/api/password", true},
        {"/api/nothing", true},      {"/api/dhd/x/stream", true}, {"/ember-ws/core1", true},
        {"/ember-ws/", true},        {"/api/cores", true},        {"/api/", true},
        {"/api/me", false},          {"/api/login", false},       {"/api/me?x=1", false},
        {"/api", false},             {"/ember-ws", false},        {"/", false},
        {"/index.html", false},      {"/api/../x", true},         {"/apix/status", false},
    };
    for (const auto& c : cases) {
        for (const FixedGate* gate : {&refusedNeedsPassword, &refused}) {
            const Route r = routeRequest("POST", c.uri, *gate);
            EXPECT_EQ(r.handler == Handler::Unauthorized, c.gated) << c.uri;
            if (c.gated) {
                // needsPassword in the Route is copied from the refusing gate.
                EXPECT_EQ(r.needsPassword, gate == &refusedNeedsPassword) << c.uri;
            }
        }
        // A new open gate for each case makes its counter start at zero.
        const FixedGate open(true, false);
        EXPECT_NE(routeRequest("POST", c.uri, open).handler, Handler::Unauthorized) << c.uri;
        // The gate is asked only on gated paths.
        EXPECT_EQ(open.asked, c.gated ? 1 : 0) << c.uri;
    }
}
