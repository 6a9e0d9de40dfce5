/*
 * Runs one watchdog pass over the USB ports and the primary iCON surface. Each pass first moves
 * RTP records to their peers. It then decides whether anything needs doing, from port-count
 * changes, device departures, the primary's output health, unwired Mapper records and finished
 * background jobs. If so, it restarts USB MIDI when the ports changed, searches for a candidate,
 * keeps or adopts the primary, runs the record keeper, and only then posts any automatic open.
 * Probe and auto-open results come back through the shared SurfaceWatchState, and iconPortIn
 * tracks where the primary is registered.
 */
#include "surfaces/SurfaceWatchdog.h"

#include "core/Endpoint.h"
#include "core/MidiIoWorker.h"
#include "core/SurfaceModel.h"
#include "core/UsbPortNames.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "stores/SettingsStore.h"
#include "surfaces/IconHolderMap.h"

namespace {

// A network input counts as a surface's when it carried events within the last 30 s. For example,
// at wallMs 100000 the search looks at events since 70000.
constexpr int64_t kActivityWindowMs = 30000;

// A record keeps the surface on this input off the mapping ("No Routing"), matched by port
// or, for USB, by the input's base name.
bool isKeptUnrouted(const std::vector<SettingsStore::SurfaceRecord>& records, int inPort, const std::string& inputName) {
    // For a USB record, the input's base name is compared with the record's name, so a record can
    // match an input on a port number other than its own.
    const std::string base = baseUsbPortName(inputName);
    for (const auto& record : records) {
        const bool named = endpointKind(record.kind) == EndpointKind::Usb && !record.name.empty() && record.name == base;
        // Either match counts only when the record routes to No Routing; a Mapper record on the
        // same port does not keep it unrouted.
        if ((record.portIn == inPort || named) && routeTarget(record.routeTo) == RouteTarget::NoRouting) return true;
    }
    return false;
}

}  // namespace

SurfaceWatchdog::SurfaceWatchdog(SurfaceServices services_, int iconPortIn_)
    : services(std::move(services_)), records(services), iconPortIn(iconPortIn_), logger(Poco::Logger::get("Application")) {}

SurfaceWatchdog::~SurfaceWatchdog() = default;

void SurfaceWatchdog::begin() {
    // The baseline that the first pass compares its port count and departure counter with.
    lastPortCount = services.usb->portCount();
    lastDepartures = services.usb->portLayer().departures();
    firstPass = true;
}

// Passes the primary's current port so the record keeper knows which input belongs to the primary
// driver.
void SurfaceWatchdog::rtpPeerArrived(int port, const std::string& name) { records.rtpPeerArrived(port, name, iconPortIn); }

void SurfaceWatchdog::pass() {
    MidiUsb& usb = *services.usb;
    IconHolderMap& icons = *services.icons;
    // RTP surfaces follow their peers whatever the USB side needs.
    records.followRtpPeers(iconPortIn);

    const auto names = usb.inputNames();
    const auto count = static_cast<unsigned>(names.size());
    // A port listed now that the endpoint has not opened is new, whenever it came:
    // also one that came while the service was starting, before the first count.
    const bool countChanged = count != lastPortCount || names != usb.openedNames();
    if (countChanged) logger.information("USB MIDI: port count " + std::to_string(count));
    lastPortCount = count;
    // A device unplugged and plugged in again between two passes leaves the
    // count as it was, but the inputs opened on it hear nothing any more.
    const std::uint64_t departures = usb.portLayer().departures();
    // A replacement is only reported when the count did not change, because a count change already
    // restarts USB MIDI below.
    const bool replaced = !countChanged && departures != lastDepartures;
    if (replaced) logger.information("USB MIDI: a device went away and came back");
    lastDepartures = departures;

    bool needsAction = false;
    bool missing = false;
    // The primary is the driver registered on iconPortIn; this is null when none is.
    std::shared_ptr<IconControl> primary = icons.get(iconPortIn);
    if (primary) {
        const bool open = primary->snapshot().outputOpen;
        needsAction = !open;
        // The online and lost checks apply only to a USB output. A driver with no USB port (-1) is
        // judged by its open flag alone.
        if (primary->usbOutputPort() >= 0) {
            const bool online = usb.isOutputPortOnline(primary->outputPortName());
            if (open && !online) {
                logger.information("iCON port offline (CoreMIDI)");
                needsAction = true;
            } else if (open && primary->outputLost()) {
                logger.information("iCON output lost -- its device went away since it was opened");
                needsAction = true;
            }
        }
    } else {
        // The primary was placed on a port where nothing is registered now.
        missing = iconPortIn >= 0;
    }

    bool unwired = false;
    // Any Mapper record without an open, not-lost driver on its input makes the pass act, so the
    // record keeper can wire it.
    if (services.settings)
        for (const auto& record : services.settings->listSurfaces()) {
            // A surface kept off the mapping is meant to stay unwired.
            if (routeTarget(record.routeTo) != RouteTarget::Mapper) continue;
            auto driver = icons.get(record.portIn);
            if (!driver || !driver->snapshot().outputOpen || driver->outputLost()) {
                unwired = true;
                break;
            }
        }

    // The ready flags are only peeked at here; _search and _autoOpen take the results under the
    // same mutexes.
    bool probeReady;
    bool autoOpenReady;
    {
        std::lock_guard<std::mutex> lock(state->probeMutex);
        probeReady = state->probeReady;
    }
    {
        std::lock_guard<std::mutex> lock(state->autoOpenMutex);
        autoOpenReady = state->autoOpenReady;
    }

    // Any one reason runs the full pass. The first pass always runs it, so the state at start-up
    // is checked once even when nothing changed.
    const bool triggered =
        countChanged || replaced || needsAction || firstPass || unwired || missing || autoOpenReady || probeReady;
    firstPass = false;
    if (!triggered) return;

    // The restart goes to the I/O worker; the search below still reads the current enumeration.
    if (countChanged || replaced) {
        logger.information("Watchdog: restarting USB MIDI");
        usb.restartAsync(*services.io);
    }

    const Candidate found = _search();
    // No candidate was found by any route. The primary's registration is dropped, and the record
    // keeper does not run in this pass.
    if (found.out < 0) {
        _removePrimary(primary);
        return;
    }
    // A candidate without an input, as a settings record may give, is registered under its output
    // index.
    const int inPort = found.in >= 0 ? found.in : found.out;
    bool openDue = false;
    if (primary)
        _keepPrimary(primary, needsAction, found, inPort);
    else
        openDue = _autoOpen(found, inPort);
    // The records run before the auto-open is posted, so a record moved onto the candidate's port
    // in this pass makes _postAutoOpen stand down.
    records.run(inPort, iconPortIn);
    if (openDue) _postAutoOpen(found, inPort);
}

SurfaceWatchdog::Candidate SurfaceWatchdog::_search() {
    MidiUsb& usb = *services.usb;
    Candidate found;
    try {
        const unsigned outputs = usb.outputPortCount();
        // Finds the first marker-named output and, separately, the first marker-named input; the
        // two indices are found independently.
        for (unsigned i = 0; i < outputs && found.out < 0; ++i)
            if (isSurfaceMarkerName(usb.outputPortName(i))) found.out = static_cast<int>(i);
        const unsigned inputs = usb.portCount();
        for (unsigned i = 0; i < inputs && found.in < 0; ++i)
            if (isSurfaceMarkerName(usb.portName(i))) found.in = static_cast<int>(i);
        // Without the surface's own input there is no candidate: another
        // device's input must never carry its registration.
        if (found.in < 0) found.out = -1;
        if (found.out < 0) found.in = -1;

        int probeIn = -1;
        int probeOut = -1;
        bool probeReady = false;
        {
            std::lock_guard<std::mutex> lock(state->probeMutex);
            // The probe result is consumed even when markers were found, so an old answer is not
            // reused in a later pass.
            if (state->probeReady) {
                probeReady = true;
                probeIn = state->probeIn;
                probeOut = state->probeOut;
                state->probeReady = false;
            }
        }
        // A marker pair takes precedence. A probe answer is used only when it found both sides.
        if (probeReady && probeOut >= 0 && probeIn >= 0 && found.out < 0) {
            found.out = probeOut;
            found.in = probeIn;
        }

        if (found.out < 0) {
            bool post = false;
            {
                std::lock_guard<std::mutex> lock(state->probeMutex);
                // At most one probe job is queued or running at a time; the job clears
                // probeRunning when it publishes.
                if (!state->probeRunning) post = state->probeRunning = true;
            }
            if (post) {
                MidiUsb* u = services.usb;
                MidiRouter* r = services.router;
                // The job holds the shared state, so that state stays valid even if the watchdog
                // is destroyed first.
                auto shared = state;
                Clock* clock = services.clock;
                services.io->post([u, r, shared, clock] { mcuProbeTask(*u, u->portLayer(), *r, *shared, *clock); });
            }

            const int64_t sinceMs = services.clock->wallMs() - kActivityWindowMs;
            for (unsigned i = 0; i < inputs && found.out < 0; ++i) {
                const std::string name = usb.portName(i);
                if (!isNetworkInputName(name)) continue;
                // Only a network input that carried events in the window is considered, and it is
                // paired with an output of exactly the same name.
                if (usb.recentEvents(static_cast<int>(i), sinceMs).empty()) continue;
                const unsigned outs = usb.outputPortCount();
                for (unsigned o = 0; o < outs; ++o)
                    if (usb.outputPortName(o) == name) {
                        found.out = static_cast<int>(o);
                        found.in = static_cast<int>(i);
                        logger.information("iCON found via activity: in=" + std::to_string(i) +
                                           " out=" + std::to_string(o) + " (" + name + ")");
                        break;
                    }
            }
        }
    } catch (const std::exception& e) {
        // An exception here keeps whatever was found so far, and the search still falls through to
        // the settings records.
        logger.warning(std::string("MCU probe error: ") + e.what());
    }

    // Last resort: the first USB record (port 255 or below) routed to the Mapper supplies both
    // ports from the settings.
    if (found.out < 0 && services.settings) {
        for (const auto& record : services.settings->listSurfaces())
            if (record.portIn <= 255 && routeTarget(record.routeTo) == RouteTarget::Mapper) {
                found.out = record.portOut;
                found.in = record.portIn;
                break;
            }
    }
    return found;
}

void SurfaceWatchdog::_removePrimary(const std::shared_ptr<IconControl>& primary) {
    if (!primary) return;
    // The map entry and iconPortIn are cleared together, so later passes no longer count the
    // primary as missing.
    services.icons->set(iconPortIn, nullptr);
    iconPortIn = -1;
    logger.information("iCON removed -- bus cleared");
}

bool SurfaceWatchdog::_belongsToOther(int inPort, const std::shared_ptr<IconControl>& current) {
    auto registered = services.icons->get(inPort);
    // When current is null, any driver registered on the port counts as another's.
    if (registered && registered != current) return true;
    if (!services.settings) return false;
    const auto records = services.settings->listSurfaces();
    if (_noRouting(inPort, records)) return true;
    // The primary's own port is never claimed by a Mapper record, only by a No Routing one.
    if (inPort == iconPortIn) return false;
    for (const auto& record : records)
        if (record.portIn == inPort && routeTarget(record.routeTo) == RouteTarget::Mapper) return true;
    return false;
}

bool SurfaceWatchdog::_noRouting(int inPort, const std::vector<SettingsStore::SurfaceRecord>& records) {
    std::string name;
    try {
        // A negative port skips the name lookup and can only be matched by port number.
        if (inPort >= 0) name = services.usb->portName(static_cast<unsigned>(inPort));
    } catch (const std::exception&) {
        // No name: only a record on the port itself can claim it.
    }
    return isKeptUnrouted(records, inPort, name);
}

void SurfaceWatchdog::_keepPrimary(const std::shared_ptr<IconControl>& primary, bool needsAction, Candidate found,
                                   int inPort) {
    {
        std::lock_guard<std::mutex> lock(state->autoOpenMutex);
        // A primary exists, so an auto-open result that finished meanwhile is not adopted. Its
        // output is closed so that two handles do not stay open on the device.
        if (state->autoOpenReady) {
            if (state->pendingIcon) state->pendingIcon->closeOutput();
            state->pendingIcon.reset();
            state->autoOpenReady = false;
            logger.information("Auto-iCON open result dropped -- port " + std::to_string(iconPortIn) +
                               " is already wired; released its output handle");
        }
    }
    if (_belongsToOther(inPort, primary)) {
        logger.information("Auto-iCON reconnect skipped: port " + std::to_string(inPort) +
                           " belongs to another surface");
        return;
    }
    // Nothing is redone while the primary is healthy, and drivers without a USB output are not
    // reconnected here.
    if (!needsAction || primary->usbOutputPort() < 0) return;
    // The registration moves with the candidate's input, so the map holds the driver on one port
    // only.
    if (inPort != iconPortIn) services.icons->set(iconPortIn, nullptr);
    services.icons->set(inPort, primary);
    iconPortIn = inPort;
    // The exchange keeps a single reconnect job in flight. While one runs, the pass only updates
    // the registration.
    if (!state->reconnectInFlight.exchange(true)) {
        auto shared = state;
        SurfaceMapping* mapper = services.mapper;
        const int out = found.out;
        services.io->post([shared, primary, mapper, out, inPort] {
            iconReconnectTask(*shared, primary, mapper, out, inPort);
        });
    }
}

bool SurfaceWatchdog::_autoOpen(Candidate found, int inPort) {
    std::lock_guard<std::mutex> lock(state->autoOpenMutex);
    if (state->autoOpenReady) {
        state->autoOpenReady = false;
        std::shared_ptr<IconControl> pending = std::move(state->pendingIcon);
        // For example, a result for output 3 while the candidate is now output 5 is discarded, and
        // a new open may be started below.
        if (state->pendingOut != found.out) {
            logger.information("Auto-iCON open result for stale port " + std::to_string(state->pendingOut) +
                               " discarded (now " + std::to_string(found.out) + ")");
        } else if (pending && pending->outputLost()) {
            // Unplugged and plugged in again since it was opened: the port is
            // listed at the same index, but this handle reaches nothing.
            pending->closeOutput();
            logger.information("Auto-iCON open result for port " + std::to_string(state->pendingOut) +
                               " dropped -- its device went away since it was opened");
        } else {
            // The result was adopted in this pass, so no new open is due.
            _takeOpenResult(std::move(pending));
            return false;
        }
    }
    // Opening a second handle on another surface's output would disturb it.
    if (_belongsToOther(inPort, nullptr) || state->autoOpenRunning) return false;
    // Set under the lock so later passes cannot post a second open; _postAutoOpen or the job
    // clears it.
    state->autoOpenRunning = true;
    return true;
}

void SurfaceWatchdog::_takeOpenResult(std::shared_ptr<IconControl> pending) {
    const int in = state->pendingIn;
    if (!pending) {
        // Nothing was registered, so the router holds nothing for it either; a
        // driver another surface has on that port stays where it is.
        logger.warning("iCON found but openOutput failed (port " + std::to_string(state->pendingOut) + ")");
    } else if (_belongsToOther(in, nullptr)) {
        // Adopting it would put a second driver on a surface that already has one.
        pending->closeOutput();
        logger.information("Auto-iCON reconnect skipped: port " + std::to_string(in) + " belongs to another surface");
    } else {
        // The driver is registered under the job's input, not under this pass's candidate.
        services.icons->set(in, pending);
        iconPortIn = in;
        logger.information("iCON detected: out=" + std::to_string(state->pendingOut) + " in=" + std::to_string(in));
    }
}

void SurfaceWatchdog::_postAutoOpen(Candidate found, int inPort) {
    // A record moved onto the port in this pass has its wiring queued: a
    // second open would initialise the surface twice, so the record has it.
    if (_belongsToOther(inPort, nullptr)) {
        std::lock_guard<std::mutex> lock(state->autoOpenMutex);
        state->autoOpenRunning = false;
        return;
    }
    auto shared = state;
    // The job keeps the port layer alive through a shared pointer.
    auto ports = services.usb->portLayerShared();
    const int out = found.out;
    services.io->post([shared, ports, out, inPort] { iconAutoOpenTask(*shared, ports, out, inPort); });
}
