#pragma once

#include "core/Clock.h"

#include <cstddef>
#include <functional>

namespace Poco::Net {
class StreamSocket;
}

// Writes all `size` bytes before `deadline` on `clock`, however slowly the peer reads: a
// send timeout bounds each call, not the frame, and a peer that takes a byte now and then
// would hold the writer without end. Throws Poco::TimeoutException when the deadline comes
// first (the connection is then unusable: part of a frame is on it), and a network
// exception when the peer closed. A write held back by the peer also ends within about
// 100 ms once `stopRequested` says so.
void sendWhole(Poco::Net::StreamSocket& socket, const char* data, std::size_t size, Clock& clock,
               Clock::Micros deadline, const std::function<bool()>& stopRequested);
