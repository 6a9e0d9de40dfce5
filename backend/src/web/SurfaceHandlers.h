#pragma once

#include "web/AppState.h"

#include <Poco/Net/HTTPRequestHandler.h>

// The web UI's management of control surfaces and of a core's fader select.

// "/api/surface": GET lists the stored surfaces; POST attaches the surface on a
// port to the mapping, or with "portIn" -1 sets it to "No Routing".
class ApiSurfaceHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiSurfaceHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};

// "/api/motorfader", POST: a named port's input echoed back to it, or not.
class ApiMotorFaderEchoHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiMotorFaderEchoHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};

// "/api/surfaceopts", POST: the options "motorFader", "fader100mm", "vpotSelect" of a surface.
class ApiSurfaceOptsHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiSurfaceOptsHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};

// "/api/fadersel", POST: a console core's fader-select option.
class ApiFaderSelHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiFaderSelHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};
