#include "web/AppRequestHandlerFactory.h"

#include "core/JsonAnswer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace {

class NotFoundHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        sendJsonError(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "not found");
    }
};

}  // namespace

AppRequestHandlerFactory::AppRequestHandlerFactory(AppState state_)
    : state(std::move(state_)), logger(Poco::Logger::get("AppRequestHandlerFactory")) {}

Poco::Net::HTTPRequestHandler* AppRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest&) {
    return new NotFoundHandler;
}
