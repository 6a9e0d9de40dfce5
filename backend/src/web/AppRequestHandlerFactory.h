#pragma once

#include "web/AppState.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

// Chooses one handler per request of the web server on port 9151.
class AppRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit AppRequestHandlerFactory(AppState state);

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    AppState state;
    Poco::Logger& logger;
};
