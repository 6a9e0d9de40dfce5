#pragma once

#include "web/AppState.h"
#include "web/RequestRouting.h"

namespace Poco::Net {
class HTTPRequestHandler;
}

// Fader level, on and pfl of one channel of a DHD or Ember+ core, through the core's
// running client. For the routes ApiDhdCmd and ApiEmberCmd. A command that no live
// session of the console took answers 503 "core offline".
Poco::Net::HTTPRequestHandler* newConsoleCommandHandler(const Route& route, const AppState& state);
