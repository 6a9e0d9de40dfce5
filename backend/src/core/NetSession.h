#pragma once

#include <string>
#include <string_view>
#include <vector>

// One connection of the platform's own network MIDI session.
struct NetSessionPeer {
    std::string name;     // empty when the platform gives none
    std::string address;  // empty when none
    int port = 0;
};

// The platform's network MIDI session. This platform has none: it cannot be
// turned on from here, has no name and lists no connections.
bool netSessionEnable();
std::string netSessionName();
std::vector<NetSessionPeer> netSessionPeers();

// The USB input through which the platform's network session delivers its MIDI:
// its name holds both "Network" and "Session", in either order.
bool isNetSessionPortName(std::string_view name);
