#pragma once

#include "web/AppState.h"
#include "web/RequestRouting.h"

namespace Poco::Net {
class HTTPRequestHandler;
}

// "/api/cores": list the console cores with their live state, create, update and
// delete them. For the route ApiCores.
Poco::Net::HTTPRequestHandler* newCoresHandler(const Route& route, const AppState& state);
