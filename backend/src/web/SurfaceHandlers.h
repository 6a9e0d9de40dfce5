#pragma once

#include "web/AppStateHandler.h"

// The web UI's management of control surfaces and of a core's fader select.

// "/api/surface": GET lists the stored surfaces; POST attaches the surface on a
// port to the mapping, or with "portIn" -1 sets it to "No Routing".
class ApiSurfaceHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// "/api/motorfader", POST: a named port's input echoed back to it, or not.
class ApiMotorFaderEchoHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// "/api/surfaceopts", POST: the options "motorFader", "fader100mm", "vpotSelect" of a surface.
class ApiSurfaceOptsHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// "/api/fadersel", POST: a console core's fader-select option.
class ApiFaderSelHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};
