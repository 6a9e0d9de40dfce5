#pragma once

#include "core/Clock.h"

#include <Poco/Net/SocketAddress.h>

#include <functional>
#include <optional>
#include <string>

namespace Poco::Net {
class StreamSocket;
}  // namespace Poco::Net

// Connects `socket` to `address` within `timeout` on `clock`, failing as a blocking connect
// with a timeout does (Poco::TimeoutException, ConnectionRefusedException, ...), but a stop
// cuts it within about 100 ms: false once `stopRequested` says so, the socket unconnected.
// A console that never answers a connect holds no stop of its client, and so no save.
bool connectWithin(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address, Clock& clock,
                   Clock::Micros timeout, const std::function<bool()>& stopRequested);

// host:port as an address. A host name is looked up on a helper thread of its own, so that a
// stop ends the wait within about 100 ms whatever the name server does; the lookup's answer,
// when it comes, is then dropped. Nothing once `stopRequested` says so; a failed lookup throws
// as Poco::Net::SocketAddress(host, port) does (HostNotFoundException, DNSException, ...).
std::optional<Poco::Net::SocketAddress> lookUpWithin(const std::string& host, Poco::UInt16 port,
                                                     const std::function<bool()>& stopRequested);

// lookUpWithin, then connectWithin: false when a stop came during either.
bool connectWithin(Poco::Net::StreamSocket& socket, const std::string& host, Poco::UInt16 port, Clock& clock,
                   Clock::Micros timeout, const std::function<bool()>& stopRequested);
