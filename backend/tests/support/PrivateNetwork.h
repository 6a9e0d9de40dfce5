#pragma once

namespace qvtest {

// Moves the calling thread (and threads it starts later) into a network
// namespace of its own with only loopback up, so a test may bind any port
// without touching the machine's network. False when not permitted.
bool enterPrivateNetwork();

}  // namespace qvtest
