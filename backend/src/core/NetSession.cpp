/*
 * Reports the platform's network MIDI session as absent, and matches its input by a port name
 * holding both "Network" and "Session".
 */
#include "core/NetSession.h"

bool netSessionEnable() { return false; }

std::string netSessionName() { return {}; }

std::vector<NetSessionPeer> netSessionPeers() { return {}; }

bool isNetSessionPortName(std::string_view name) {
    return name.find("Network") != std::string_view::npos && name.find("Session") != std::string_view::npos;
}
