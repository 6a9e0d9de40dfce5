#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

// "/api/status", any method: the service's version and the machine serial.
class ApiStatusHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};
