#pragma once

#include "web/AppState.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>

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
class ApiIconStateHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiIconStateHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};

// A setter: reads its body and applies it to the selected surface; without a
// surface it answers ok and does nothing.
class ApiIconSetterHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

protected:
    // Why the body is refused (a value that is no MIDI data byte), or empty once applied.
    virtual std::string apply(const Poco::JSON::Object& body, IconControl& icon) = 0;
    ApiIconSetterHandler(AppState state, const char* prefix) : state(std::move(state)), prefix(prefix) {}

private:
    AppState state;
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
class ApiIconMcuHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiIconMcuHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};

// "/api/icon/init": the device query and meter arming again.
class ApiIconInitHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiIconInitHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};

// "/api/mapper/reinit": every surface of the mapping reset and sent again.
class ApiMapperReinitHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiMapperReinitHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};
