#pragma once

#include <string>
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
