#pragma once

#include "web/AppStateHandler.h"

#include <Poco/JSON/Object.h>

#include <memory>
#include <string>

class IconControl;

// Looking at a control surface and driving it by hand from the web UI. A request
// acts on the surface registered under its "port" query parameter, else on the
// one with the lowest port.

// The surface registered under the request's "port", or under the lowest active
// port when the request names none it can read; null when there is none.
std::shared_ptr<IconControl> resolveIcon(const AppState& state, const Poco::Net::HTTPServerRequest& request);

// "/api/icon/state": everything the surface shows, from one snapshot.
class ApiIconStateHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// A setter: reads its body and applies it to the selected surface; without a
// surface it answers ok and does nothing; a surface not connected is refused
// ("not sent: the surface is not connected") and nothing changes.
class ApiIconSetterHandler : public AppStateHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

protected:
    // Why the body is refused (a value that is no MIDI data byte), or empty once applied.
    virtual std::string apply(const Poco::JSON::Object& body, IconControl& icon) = 0;
    ApiIconSetterHandler(AppState state, const char* prefix) : AppStateHandler(std::move(state)), prefix(prefix) {}

private:
    const char* prefix;  // of its warnings
};

// "/api/icon/led" {"btn", "on"}
class ApiIconLedHandler : public ApiIconSetterHandler {
public:
    explicit ApiIconLedHandler(AppState state) : ApiIconSetterHandler(std::move(state), "led: ") {}

protected:
    std::string apply(const Poco::JSON::Object& body, IconControl& icon) override;
};

// "/api/icon/fader" {"ch", "val"}: a strip's fader and its ring, or ch 8 the master.
class ApiIconFaderHandler : public ApiIconSetterHandler {
public:
    explicit ApiIconFaderHandler(AppState state) : ApiIconSetterHandler(std::move(state), "fader: ") {}

protected:
    std::string apply(const Poco::JSON::Object& body, IconControl& icon) override;
};

// "/api/icon/display": whole lines, strip cells, the timecode, or clearing.
class ApiIconDisplayHandler : public ApiIconSetterHandler {
public:
    explicit ApiIconDisplayHandler(AppState state) : ApiIconSetterHandler(std::move(state), "display: ") {}

protected:
    std::string apply(const Poco::JSON::Object& body, IconControl& icon) override;
};

// "/api/icon/meter" {"ch", "level"}
class ApiIconMeterHandler : public ApiIconSetterHandler {
public:
    explicit ApiIconMeterHandler(AppState state) : ApiIconSetterHandler(std::move(state), "meter: ") {}

protected:
    std::string apply(const Poco::JSON::Object& body, IconControl& icon) override;
};

// "/api/icon/color" {"colors": eight {"r", "g", "b"}}
class ApiIconColorHandler : public ApiIconSetterHandler {
public:
    explicit ApiIconColorHandler(AppState state) : ApiIconSetterHandler(std::move(state), "color: ") {}

protected:
    std::string apply(const Poco::JSON::Object& body, IconControl& icon) override;
};

// "/api/icon/mcu" {"cmd", "mode"}: one raw MCU command.
class ApiIconMcuHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// "/api/icon/init": the device query and meter arming again.
class ApiIconInitHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// "/api/mapper/reinit": every surface of the mapping reset and sent again.
class ApiMapperReinitHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};
