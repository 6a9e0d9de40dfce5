#pragma once

#include "web/AppState.h"
#include "web/RequestRouting.h"

namespace Poco::Net {
class HTTPRequestHandler;
}

// The server-sent event streams: the global bus ("/api/events/stream") and the bus of
// each DHD and Ember+ console core ("/api/dhd/<id>/stream", "/api/ember/<id>/stream").
// For the routes ApiEventStream, ApiDhdStream and ApiEmberStream.
Poco::Net::HTTPRequestHandler* newEventStreamHandler(const Route& route, const AppState& state);
