#pragma once

#include "web/AppState.h"

#include <Poco/Net/HTTPRequestHandler.h>

// Named MIDI routes, the control API's settings and RTP-MIDI peers, for the web UI.

// "/api/routing": GET lists the router's named routes; POST sets one, or clears
// every route of its A endpoint when the B side is empty.
class ApiRoutingHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiRoutingHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};

// "/api/wsapi": GET the control API's stored settings and whether it runs; POST
// changes them, stores them and reconfigures the running server.
class ApiWsApiHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiWsApiHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};

// "/api/rtp/disconnect", POST {"portIndex"}: ends the session of the peer on that virtual port.
class ApiRtpDisconnectHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiRtpDisconnectHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};
