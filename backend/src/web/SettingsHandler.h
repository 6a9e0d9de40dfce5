#pragma once

#include "web/AppStateHandler.h"

// "/api/settings": the web UI's own preferences, the free-form "client" object of
// the settings. GET returns it; PATCH merges an object into it.
class ApiSettingsHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};
