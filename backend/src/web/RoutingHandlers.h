#pragma once

#include "web/AppStateHandler.h"

// Named MIDI routes, the control API's settings and RTP-MIDI peers, for the web UI.

// "/api/routing": GET lists the router's named routes; POST sets one, or clears
// every route of its A endpoint when the B side is empty.
class ApiRoutingHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// "/api/wsapi": GET the control API's stored settings and whether it runs; POST
// changes them, stores them and reconfigures the running server.
class ApiWsApiHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// "/api/rtp/disconnect", POST {"portIndex"}: ends the session of the peer on that virtual port.
class ApiRtpDisconnectHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};
