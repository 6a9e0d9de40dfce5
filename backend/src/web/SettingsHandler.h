#pragma once

#include "web/AppState.h"

#include <Poco/Net/HTTPRequestHandler.h>

// "/api/settings": the web UI's own preferences, the free-form "client" object of
// the settings. GET returns it; PATCH merges an object into it.
class ApiSettingsHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiSettingsHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};
