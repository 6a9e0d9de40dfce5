#pragma once

#include "core/MidiSendTarget.h"
#include "web/AppStateHandler.h"

#include <string>
#include <vector>

// "/api/devices", any method: every MIDI endpoint that can carry a control surface
// (USB inputs, RTP-MIDI peers, the network session's connections and activity) with
// the surface options that apply to it, and the port of the active surface. Reads
// only: the router's outputs are kept in step by the watchdog, not by a listing.
class ApiDevicesHandler : public AppStateHandler {
public:
    using AppStateHandler::AppStateHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// "usb-" or (from port 256) "rtpusb-" and the lowest active port; empty when none.
std::string activeIconId(const std::vector<int>& activePorts);
