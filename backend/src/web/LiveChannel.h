#pragma once

#include "web/AppState.h"
#include "web/RequestRouting.h"

namespace Poco::Net {
class HTTPRequestHandler;
}

// One live channel per browser: "/api/live/stream" is an event stream that carries the
// global bus's lines, as "/api/events/stream" does, and the lines of each console core
// the browser follows, which "/api/live/follow" and "/api/live/release" (POST
// {"channel", "kind": "dhd" or "ember", "core"}) change. Its first event ("channel")
// names it; only the session and address that opened it may change what it follows.
// A core's lines come as "core" events {"kind", "core", "line"}: a DHD core's event
// lines, an Ember+ core's bridge messages. "follow" says a core's lines begin (its
// state follows at once), "release" that they ended (the core's client went away).
// For the routes ApiLiveStream, ApiLiveFollow and ApiLiveRelease.
Poco::Net::HTTPRequestHandler* newLiveChannelHandler(const Route& route, const AppState& state);
