#pragma once

#include "core/HttpHandlerFactory.h"
#include "web/AppState.h"

#include <Poco/Logger.h>

#include <memory>

class RequestGuard;
class UpdateChecker;
class FeedbackMailer;

// What the web port's own endpoints use beyond the service's objects; a missing
// one answers 503.
struct WebServices {
    std::shared_ptr<UpdateChecker> updates;
    std::shared_ptr<FeedbackMailer> feedback;
};

// Chooses one handler per request of the web server on port 9151: the request
// guard on API and WebSocket paths, then the login gate and the routes.
class AppRequestHandlerFactory : public HttpHandlerFactory {
public:
    explicit AppRequestHandlerFactory(AppState state, WebServices services = {});
    ~AppRequestHandlerFactory() override;

    // None (a null pointer) makes the server frame answer 501.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;
    // With a password set, a browser that is logged in has shown its right.
    Standing standing(const Poco::Net::HTTPRequest& head) override;

private:
    AppState state;
    WebServices services;
    Poco::Logger& logger;
    std::unique_ptr<RequestGuard> guard;
};
