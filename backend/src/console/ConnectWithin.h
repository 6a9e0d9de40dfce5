#pragma once

#include "core/Clock.h"

#include <functional>

namespace Poco::Net {
class SocketAddress;
class StreamSocket;
}  // namespace Poco::Net

// Connects `socket` to `address` within `timeout` on `clock`, failing as a blocking connect
// with a timeout does (Poco::TimeoutException, ConnectionRefusedException, ...), but a stop
// cuts it within about 100 ms: false once `stopRequested` says so, the socket unconnected.
// A console that never answers a connect holds no stop of its client, and so no save.
bool connectWithin(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address, Clock& clock,
                   Clock::Micros timeout, const std::function<bool()>& stopRequested);
