#pragma once

#include "web/AppStateHandler.h"

// "/api/events?port=P&since=MS", any method: the buffered MIDI messages newer than
// MS of one port (a USB input below 256, an RTP-MIDI virtual port from 256) or,
// for a negative port, of all ports ordered by time.
class ApiEventsHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};
