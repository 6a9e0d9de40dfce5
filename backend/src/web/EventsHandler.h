#pragma once

#include "web/AppState.h"

#include <Poco/Net/HTTPRequestHandler.h>

// "/api/events?port=P&since=MS", any method: the buffered MIDI messages newer than
// MS of one port (a USB input below 256, an RTP-MIDI virtual port from 256) or,
// for a negative port, of all ports ordered by time.
class ApiEventsHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiEventsHandler(AppState state) : state(std::move(state)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    AppState state;
};
