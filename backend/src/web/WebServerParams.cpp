/*
 * Builds the server parameters that the service and its benchmark share: thread cap,
 * stalled-request timeout and keep-alive limits.
 */
#include "web/WebServerParams.h"

namespace webserver {

Poco::Net::HTTPServerParams::Ptr params() {
    Poco::Net::HTTPServerParams::Ptr p = new Poco::Net::HTTPServerParams;
    p->setMaxThreads(kMaxThreads);
    p->setTimeout(Poco::Timespan(kRequestTimeoutSeconds, 0));
    p->setKeepAliveTimeout(Poco::Timespan(15, 0));
    p->setMaxKeepAliveRequests(100);
    return p;
}

}  // namespace webserver
