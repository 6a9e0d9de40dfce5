/*
 * Answers a request of any method with 405 and the JSON error "method not allowed". The handler
 * keeps the method text it was made with and sends it as the Allow header only when that text is
 * not empty.
 */
#include "web/MethodNotAllowed.h"

#include "core/JsonAnswer.h"

#include <Poco/Net/HTTPRequestHandler.h>

namespace {

class MethodNotAllowedHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit MethodNotAllowedHandler(std::string allow) : allow(std::move(allow)) {}
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        if (!allow.empty()) response.set("Allow", allow);
        sendJsonError(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "method not allowed");
    }

private:
    std::string allow;
};

}  // namespace

Poco::Net::HTTPRequestHandler* newMethodNotAllowedHandler(const std::string& allow) {
    return new MethodNotAllowedHandler(allow);
}
