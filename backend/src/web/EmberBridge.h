#pragma once

#include "web/AppState.h"
#include "web/RequestRouting.h"

namespace Poco::Net {
class HTTPRequestHandler;
}

// "/ember-ws/<core id>": a WebSocket that sends the browser an Ember+ core's channels
// whenever they change and passes its fader, on and pfl commands to the core's client.
// For the route EmberWs.
Poco::Net::HTTPRequestHandler* newEmberBridgeHandler(const Route& route, const AppState& state);
