#pragma once

#include <string>

namespace Poco::Net {
class HTTPRequestHandler;
}

// 405 {"error":"method not allowed"} with the Allow header naming the method the path
// takes. For the route MethodNotAllowed.
Poco::Net::HTTPRequestHandler* newMethodNotAllowedHandler(const std::string& allow);
