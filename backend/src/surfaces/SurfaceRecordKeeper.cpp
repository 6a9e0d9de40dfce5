/*
 * Keeps the settings' surface records in step with the USB devices and network peers actually
 * present, then attaches or detaches a driver for each record. run holds the keeper's mutex and
 * goes in a fixed order: register unknown USB iCON port pairs, name unnamed network records after
 * the peer on their port, move named network and USB records to the ports their device now uses,
 * and last wire every record. Each step calls listSurfaces again because the steps before it may
 * have rewritten records. Nothing happens without a settings store.
 */
#include "surfaces/SurfaceRecordKeeper.h"

#include "core/Endpoint.h"
#include "core/SurfaceModel.h"
#include "core/UsbPortNames.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "stores/SettingsStore.h"
#include "surfaces/IconHolderMap.h"
#include "surfaces/SurfaceMapping.h"
#include "surfaces/SurfaceTasks.h"
#include "surfaces/SurfaceWiring.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The kinds as the settings store keeps them.
std::string rtpKind() { return std::string(endpointKindText(EndpointKind::Rtp)); }
std::string usbKind() { return std::string(endpointKindText(EndpointKind::Usb)); }

}  // namespace

bool isIconPortName(const std::string& name) {
    // Names starting MIDIIN or MIDIOUT are refused even when they carry the marker; every other
    // name is left to isSurfaceMarkerName.
    if (startsWith(name, "MIDIIN") || startsWith(name, "MIDIOUT")) return false;
    return isSurfaceMarkerName(name);
}

SurfaceRecordKeeper::SurfaceRecordKeeper(const SurfaceServices& services_)
    : services(services_), logger(Poco::Logger::get("Application")) {}

void SurfaceRecordKeeper::run(int inPort, int primaryPort) {
    // The serial lock keeps run, followRtpPeers and rtpPeerArrived from interleaving their reads
    // and rewrites of the records.
    std::lock_guard<std::mutex> serial(mutex);
    if (!services.settings) return;
    _registerAdditionalUnits(inPort);
    _nameRtpRecords();
    _followRtpPeers(primaryPort);
    _followUsbUnits(primaryPort);
    _wireRecords();
}

void SurfaceRecordKeeper::followRtpPeers(int primaryPort) {
    std::lock_guard<std::mutex> serial(mutex);
    if (services.settings) _followRtpPeers(primaryPort);
}

void SurfaceRecordKeeper::rtpPeerArrived(int port, const std::string& name, int primaryPort) {
    std::lock_guard<std::mutex> serial(mutex);
    if (!services.settings) return;
    _followRtpPeers(primaryPort);
    // Only the record that names this peer, sits on this port and routes to the mapper is rewired;
    // the first match ends the search.
    for (const auto& record : services.settings->listSurfaces()) {
        if (record.portIn != port || endpointKind(record.kind) != EndpointKind::Rtp || record.name != name ||
            routeTarget(record.routeTo) != RouteTarget::Mapper)
            continue;
        // The peer may have lost what it showed with its last session: it is sent everything.
        wireSurface(*services.icons, *services.router, services.servers, port, record.portOut);
        if (services.mapper) services.mapper->reinitSurface(port);
        return;
    }
}

void SurfaceRecordKeeper::_registerAdditionalUnits(int inPort) {
    MidiUsb& usb = *services.usb;
    std::vector<int> ins;
    std::vector<int> outs;
    try {
        // An exception part way through the scan keeps the ports found so far, and pairing goes on
        // with those.
        const unsigned inputs = usb.portCount();
        for (unsigned i = 0; i < inputs; ++i)
            if (isIconPortName(usb.portName(i))) ins.push_back(static_cast<int>(i));
        const unsigned outputs = usb.outputPortCount();
        for (unsigned i = 0; i < outputs; ++i)
            if (isIconPortName(usb.outputPortName(i))) outs.push_back(static_cast<int>(i));
    } catch (const std::exception& e) {
        logger.warning(std::string("Multi-iCON scan error: ") + e.what());
    }
    // The k-th marked input is paired with the k-th marked output in index order, and unmatched
    // ones are dropped: inputs {2,5} with outputs {3} give only the pair 2/3.
    const std::size_t pairs = std::min(ins.size(), outs.size());
    for (std::size_t k = 0; k < pairs; ++k) {
        const int in = ins[k];
        const int out = outs[k];
        // Skips the primary input port and any port that already has a driver.
        if (in == inPort || services.icons->get(in)) continue;
        bool known = false;
        for (const auto& record : services.settings->listSurfaces()) known = known || record.portIn == in;
        if (known) continue;
        // The new record has an empty kind and name; a false answer from addSurface is not logged.
        if (services.settings->addSurface(in, out, "", ""))
            logger.information("Additional iCON discovered: in=" + std::to_string(in) + " out=" + std::to_string(out) +
                               " -- registered as surface");
    }
}

void SurfaceRecordKeeper::_nameRtpRecords() {
    if (services.servers.empty()) return;
    for (const auto& record : services.settings->listSurfaces()) {
        // Only records with neither kind nor name, on a virtual port (kFirstVirtualPort and up),
        // are candidates for a peer's name.
        if (!record.kind.empty() || !record.name.empty() || record.portIn < MidiRouter::kFirstVirtualPort) continue;
        for (MidiSendTarget* server : services.servers) {
            if (!server) continue;
            std::string name;
            for (const auto& peer : services.peersOf(*server))
                if (peer.virtPort == record.portIn && !peer.name.empty()) {
                    name = peer.name;
                    break;
                }
            if (name.empty()) continue;
            services.settings->addSurface(record.portIn, record.portOut, rtpKind(), name);
            // Logged whatever addSurface answers.
            logger.information("Legacy surface record for port " + std::to_string(record.portIn) +
                               " backfilled with name " + quoted(name));
            break;
        }
    }
}

void SurfaceRecordKeeper::_followRtpPeers(int primaryPort) {
    if (services.servers.empty()) return;
    for (const auto& record : services.settings->listSurfaces()) {
        if (endpointKind(record.kind) != EndpointKind::Rtp || record.name.empty()) continue;
        int port = -1;
        int64_t latest = 0;
        for (MidiSendTarget* server : services.servers) {
            if (!server) continue;
            for (const auto& peer : services.peersOf(*server))
                if (peer.status == PeerState::Connected && peer.name == record.name &&
                    (port < 0 || peer.connectedAtMs >= latest)) {
                    port = peer.virtPort;
                    latest = peer.connectedAtMs;
                }
        }
        if (port < 0) continue;
        // Deduplicated before the port comparison, so duplicates are removed even when the record
        // has not moved.
        services.settings->dedupeSurfacePort(port, rtpKind(), record.name);
        if (port == record.portIn) continue;
        // A network surface uses its one virtual port for both input and output.
        services.settings->migrateSurfacePort(port, port, rtpKind(), record.name);
        _unwireMovedPort(record.portIn, primaryPort);
        logger.information("Named surface " + quoted(record.name) + " moved port " + std::to_string(record.portIn) +
                           " -> " + std::to_string(port) + " -- re-synced");
    }
}

void SurfaceRecordKeeper::_followUsbUnits(int primaryPort) {
    MidiUsb& usb = *services.usb;
    for (const auto& record : services.settings->listSurfaces()) {
        if (endpointKind(record.kind) != EndpointKind::Usb || record.name.empty()) continue;
        // An empty list of inputs ends the whole method, not just this record.
        const std::vector<std::string> inputs = usb.inputNames();
        if (inputs.empty()) return;
        int count = 0;
        int first = -1;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (isPrimaryUsbPortName(inputs[i]) && baseUsbPortName(inputs[i]) == record.name) {
                if (first < 0) first = static_cast<int>(i);
                ++count;
            }
        // With several matches the right port is ambiguous, so the record is left as it is.
        if (count > 1) {
            logger.warning("Named USB surface " + quoted(record.name) + ": " + std::to_string(count) +
                           " USB ports share this name -- not re-syncing, give the units distinct IDs");
            continue;
        }
        if (count == 0) continue;
        const int out = resolveUsbPortOut(usb, first);
        services.settings->dedupeSurfacePort(first, usbKind(), record.name);
        // Both ports are compared, because a unit's output index can change while its input index
        // stays the same.
        if (first == record.portIn && out == record.portOut) continue;
        services.settings->migrateSurfacePort(first, out, usbKind(), record.name);
        // The old port is unwired only when the input moved; a move of the output alone keeps the
        // driver on its port.
        if (first != record.portIn) _unwireMovedPort(record.portIn, primaryPort);
        logger.information("Named USB surface " + quoted(record.name) + " moved " + std::to_string(record.portIn) + "/" +
                           std::to_string(record.portOut) + " -> " + std::to_string(first) + "/" +
                           std::to_string(out) + " -- re-synced");
    }
}

// The driver left on a moved record's old port stays only for the primary
// surface, or for a record that now lives on that port and whose device that
// driver drives. A USB driver is judged by the device its output is on, not by
// which record claims the port: two named units that swapped ports each claim
// the other's, and keeping the driver would drive one unit with the other's strips.
void SurfaceRecordKeeper::_unwireMovedPort(int oldPort, int primaryPort) {
    // The primary surface's driver is never removed here.
    if (oldPort == primaryPort) return;
    auto driver = services.icons->get(oldPort);
    if (!driver) return;
    for (const auto& other : services.settings->listSurfaces()) {
        if (other.portIn != oldPort) continue;
        // A driver with no USB output stays as soon as any record lives on the old port.
        if (driver->usbOutputPort() < 0) return;
        // A USB driver stays only when its output port name is that of the record's output port.
        if (other.portOut >= 0 &&
            driver->outputPortName() == services.usb->outputPortName(static_cast<unsigned>(other.portOut)))
            return;
    }
    // No record claims the old port with this driver's device, so the driver is detached from both
    // the registry and the router.
    services.icons->set(oldPort, nullptr);
}

void SurfaceRecordKeeper::_wireRecords() {
    const std::vector<MidiSendTarget*> servers = services.servers;
    for (const auto& record : services.settings->listSurfaces()) {
        auto driver = services.icons->get(record.portIn);
        if (routeTarget(record.routeTo) == RouteTarget::Mapper) {
            // Every mapper-routed record is wired again on each run; a false answer is only
            // logged, and only when a driver is already on the port.
            auto wired = wireSurfaceAsync(*services.icons, *services.router, servers, record.portIn, record.portOut,
                                          *services.io, surfaceWiredCallback(services.mapper, record.portIn));
            if (!wired && driver)
                logger.information("Surface port " + std::to_string(record.portIn) +
                                   " not yet reopened (async attempt in progress) -- will retry");
        } else if (driver) {
            // The driver is reset while this code still holds it, before it leaves the registry.
            driver->resetToIdle();
            services.icons->set(record.portIn, nullptr);
            logger.information("Surface port " + std::to_string(record.portIn) + " un-wired (No Routing)");
        }
    }
}
