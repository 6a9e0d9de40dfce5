#pragma once

#include "web/AppState.h"
#include "web/RequestRouting.h"

#include <functional>
#include <memory>
#include <string>

class EmberPlusClient;
namespace Poco::Net {
class HTTPRequestHandler;
}

// "/ember-ws/<core id>": a WebSocket that sends the browser an Ember+ core's channels
// whenever they change and passes its fader, on and pfl commands to the core's client.
// For the route EmberWs.
Poco::Net::HTTPRequestHandler* newEmberBridgeHandler(const Route& route, const AppState& state);

// The bridge's messages for another carrier (the live channel): the first one now, and
// each newer one to `offer`, on the client's thread, until the handle is dropped.
std::string emberBridgeFirstMessage(const EmberPlusClient& client);
std::shared_ptr<void> followEmberBridge(const std::shared_ptr<EmberPlusClient>& client,
                                        std::function<void(const std::string&)> offer);
