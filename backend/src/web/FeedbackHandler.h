#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <memory>

class FeedbackMailer;

// "/api/feedback", POST {"displayName", "fromEmail", "subject", "htmlBody"}: sends
// the feedback mail. 503 while no mail server is configured.
class ApiFeedbackHandler : public Poco::Net::HTTPRequestHandler {
public:
    ApiFeedbackHandler(Poco::Logger& logger, std::shared_ptr<FeedbackMailer> mailer)
        : logger(logger), mailer(std::move(mailer)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    Poco::Logger& logger;
    std::shared_ptr<FeedbackMailer> mailer;
};
