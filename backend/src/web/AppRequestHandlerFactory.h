#pragma once

#include "web/AppState.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <memory>

class RequestGuard;

// Chooses one handler per request of the web server on port 9151: the request
// guard on API and WebSocket paths, then the login gate and the routes.
class AppRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit AppRequestHandlerFactory(AppState state);
    ~AppRequestHandlerFactory() override;

    // None (a null pointer) makes the server frame answer 501.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    AppState state;
    Poco::Logger& logger;
    std::unique_ptr<RequestGuard> guard;
};
