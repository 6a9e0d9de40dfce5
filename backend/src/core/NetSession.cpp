#include "core/NetSession.h"

bool netSessionEnable() { return false; }

std::string netSessionName() { return {}; }

std::vector<NetSessionPeer> netSessionPeers() { return {}; }
