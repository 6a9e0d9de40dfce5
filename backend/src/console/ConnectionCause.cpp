#include "console/ConnectionCause.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

std::string ConnectionCause::of(const std::exception& failure) {
    if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&failure)) return kRefused;
    // An unknown name and a resolver that cannot be asked both leave no address to try.
    if (dynamic_cast<const Poco::Net::DNSException*>(&failure)) return kHostNotFound;
    if (dynamic_cast<const Poco::TimeoutException*>(&failure)) return kTimedOut;
    if (dynamic_cast<const Poco::Net::ConnectionResetException*>(&failure) ||
        dynamic_cast<const Poco::Net::ConnectionAbortedException*>(&failure))
        return kLost;
    // A message over the bound: its own words say both sizes.
    if (const auto* ws = dynamic_cast<const Poco::Net::WebSocketException*>(&failure);
        ws && ws->code() == Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG)
        return ws->message();
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&failure)) return poco->displayText();
    return failure.what();
}
