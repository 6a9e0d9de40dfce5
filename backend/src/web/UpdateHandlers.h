#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <memory>

class UpdateChecker;

// "/api/update/check", any method: the check's result, always with status 200.
class ApiUpdateCheckHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiUpdateCheckHandler(std::shared_ptr<UpdateChecker> checker) : checker(std::move(checker)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    std::shared_ptr<UpdateChecker> checker;
};

// "/api/update/run", POST {"url", "sha256"}: installs the manifest's offer when the
// request names it; one run at a time.
class ApiUpdateRunHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiUpdateRunHandler(Poco::Logger& logger, std::shared_ptr<UpdateChecker> checker)
        : logger(logger), checker(std::move(checker)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    Poco::Logger& logger;
    std::shared_ptr<UpdateChecker> checker;
};
