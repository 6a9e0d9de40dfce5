/*
 * Builds the /api/devices listing from one pass over the MIDI sources. USB inputs come from a
 * single enumeration, with each output resolved from the same lists and drop counters summed from
 * USB and router. Every peer of each RTP-MIDI server follows, then the network session's
 * connections, which are placed on the USB input named as the session port. When there are no
 * connections but that port saw traffic recently, one placeholder entry is added. Each surface
 * entry gets its stored options through applySurfaceOpts. All entries go under "usb", while "rtp"
 * is always an empty array.
 */
#include "web/DevicesHandler.h"

#include "core/JsonAnswer.h"
#include "core/NetSession.h"
#include "core/SurfaceModel.h"
#include "core/UsbPortNames.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "rtp/RtpMidiServer.h"
#include "stores/SettingsStore.h"
#include "surfaces/IconHolderMap.h"

#include <algorithm>
#include <cstdint>

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

namespace {

// One minute: the look-back for recent events on the session port that justifies the placeholder
// entry.
constexpr std::int64_t kActivityWindowMs = 60000;
constexpr const char* kRtpKind = "rtp-usb";

using Surfaces = std::vector<SettingsStore::SurfaceRecord>;

// The stored options of the surface of that kind and name, else the defaults of its name.
void applySurfaceOpts(const Surfaces& surfaces, Poco::JSON::Object& entry, std::string_view kind,
                      const std::string& name) {
    // The first stored surface matching both kind and name wins. Without one, motorFader and
    // vpotSelect are true only for icon surface names, and fader100mm defaults to true.
    const auto stored =
        std::find_if(surfaces.begin(), surfaces.end(), [&](const auto& s) { return s.kind == kind && s.name == name; });
    const bool icon = isIconSurfaceName(name);
    entry.set("motorFader", stored != surfaces.end() ? stored->motorFader : icon);
    entry.set("fader100mm", stored != surfaces.end() ? stored->fader100mm : true);
    entry.set("vpotSelect", stored != surfaces.end() ? stored->vpotSelect : icon);
}

// Network entries use the same port for input and output.
Poco::JSON::Object networkEntry(const std::string& id, const std::string& name, int port, const std::string& address) {
    Poco::JSON::Object entry;
    entry.set("id", id);
    entry.set("name", name);
    entry.set("portIn", port);
    entry.set("portOut", port);
    entry.set("kind", kRtpKind);
    entry.set("address", address);
    return entry;
}

}  // namespace

// Takes the lowest active port. For {7, 3}, port 3 is chosen, giving "usb-3" when 3 is below
// kFirstVirtualPort and "rtpusb-3" otherwise.
std::string activeIconId(const std::vector<int>& activePorts) {
    if (activePorts.empty()) return {};
    const int port = *std::min_element(activePorts.begin(), activePorts.end());
    return (port < MidiRouter::kFirstVirtualPort ? "usb-" : "rtpusb-") + std::to_string(port);
}

void ApiDevicesHandler::handleRequest(HTTPServerRequest&, HTTPServerResponse& response) {
    const Surfaces surfaces = state.settings ? state.settings->listSurfaces() : Surfaces{};
    Poco::JSON::Array devices;

    // One enumeration per listing, so every name, index and output below agree.
    std::vector<std::string> inputs, outputs;
    if (state.usb) {
        inputs = state.usb->inputNames();
        outputs = state.usb->outputNames();
    }
    // The port number is the input's index in this enumeration, so ids stay valid only as long as
    // the device list does not change.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const int port = static_cast<int>(i);
        Poco::JSON::Object entry;
        entry.set("id", "usb-" + std::to_string(port));
        entry.set("name", inputs[i]);
        entry.set("portIn", port);
        entry.set("portOut", resolveUsbPortOut(inputs, outputs, port));
        // What the port's input and its output had no room for.
        std::uint64_t dropped = state.usb->droppedMessages(port);
        if (state.router) {
            const std::string error = state.router->outputError(port);
            if (!error.empty()) entry.set("writeError", error);
            dropped += state.router->droppedMessages(port);
            if (state.router->motorFaderEchoEnabled(port)) entry.set("motorFaderEcho", true);
        }
        if (dropped) entry.set("dropped", dropped);
        // SysEx messages its input heard cut short: dropped, and what followed taken as itself.
        if (const std::uint64_t cut = state.usb->cutSysEx(port)) entry.set("cutSysEx", cut);
        applySurfaceOpts(surfaces, entry, endpointKindText(EndpointKind::Usb), baseUsbPortName(inputs[i]));
        devices.add(entry);
    }

    // Null server pointers are skipped.
    for (RtpMidiServer* server : state.rtpServers) {
        if (!server) continue;
        // Every peer: each goes by a name no other peer holds. An address being
        // invited for the first time has no name yet and shows as the address.
        for (const auto& peer : server->peers()) {
            // The id comes from the peer's virtual port, so it matches the "rtpusb-" form used by
            // activeIconId.
            Poco::JSON::Object entry = networkEntry("rtpusb-" + std::to_string(peer.virtPort),
                                                    peer.name.empty() ? peer.address : peer.name, peer.virtPort,
                                                    peer.address);
            entry.set("status", std::string(peerStateText(peer.status)));
            // What the peer calls itself, so the page can say when it is shared or missing.
            entry.set("sessionName", peer.sessionName);
            if (peer.dropped) entry.set("dropped", peer.dropped);
            if (peer.lost) entry.set("lost", peer.lost);
            if (peer.sysexDropped) entry.set("sysexDropped", peer.sysexDropped);
            if (peer.reusedNumbers) entry.set("reusedNumbers", peer.reusedNumbers);
            if (peer.unreadable) entry.set("unreadable", peer.unreadable);
            if (state.router && state.router->motorFaderEchoEnabled(peer.virtPort)) entry.set("motorFaderEcho", true);
            applySurfaceOpts(surfaces, entry, endpointKindText(EndpointKind::Rtp), peer.name);
            devices.add(entry);
        }
    }

    // n is the index of the first input named as the session port, or -1 when there is none;
    // connection entries then carry -1 as their ports.
    const auto sessionPort =
        std::find_if(inputs.begin(), inputs.end(), [](const auto& n) { return isNetSessionPortName(n); });
    const int n = sessionPort == inputs.end() ? -1 : static_cast<int>(sessionPort - inputs.begin());
    const std::vector<NetSessionPeer> connections = netSessionPeers();
    for (std::size_t k = 0; k < connections.size(); ++k) {
        const NetSessionPeer& c = connections[k];
        // Ids follow each connection's position in this listing, so the same connection can get
        // another id when others come or go.
        devices.add(networkEntry("rtpusb-net-" + std::to_string(k), c.name.empty() ? c.address : c.name, n,
                                 c.address + ":" + std::to_string(c.port)));
    }
    // The placeholder appears only with a session port, no connections, a USB source, and events
    // within the last kActivityWindowMs.
    if (n >= 0 && connections.empty() && state.usb &&
        !state.usb->recentEvents(n, Clock::system().wallMs() - kActivityWindowMs).empty())
        devices.add(networkEntry("rtpusb-net-act", "Network Session", n, "via macOS MIDI Network"));

    Poco::JSON::Object answer;
    answer.set("usb", devices);
    answer.set("rtp", Poco::JSON::Array());
    // Empty when there is no icon holder or no active port.
    answer.set("activeIconId", state.icons ? activeIconId(state.icons->activePorts()) : std::string());
    sendJson(response, HTTPResponse::HTTP_OK, toJson(answer));
}
