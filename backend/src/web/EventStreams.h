#pragma once

#include "web/AppState.h"
#include "web/RequestRouting.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class EmberPlusClient;
class MidiEventBus;
namespace Poco::Net {
class HTTPRequestHandler;
class HTTPServerResponse;
}  // namespace Poco::Net

// The server-sent event streams: the global bus ("/api/events/stream") and the bus of
// each DHD and Ember+ console core ("/api/dhd/<id>/stream", "/api/ember/<id>/stream").
// For the routes ApiEventStream, ApiDhdStream and ApiEmberStream.
Poco::Net::HTTPRequestHandler* newEventStreamHandler(const Route& route, const AppState& state);

// A console core a stream follows: its bus, and the client of an Ember+ core.
struct FollowedCore {
    std::shared_ptr<MidiEventBus> bus;
    std::shared_ptr<EmberPlusClient> emberClient;
};
// Checks the core's record, runs `admit` (false: refused, its answer sent), then makes
// the core's client where it has none. Nothing when the core cannot be followed, the
// refusal sent: 410 for a core that is gone (also one deleted meanwhile, whose new
// client this ends), 404 for a core of the other kind, 400 for one without a host.
std::optional<FollowedCore> followConsoleCore(const AppState& state, const std::string& coreId, bool dhd,
                                              Poco::Net::HTTPServerResponse& response,
                                              const std::function<bool()>& admit = {});
