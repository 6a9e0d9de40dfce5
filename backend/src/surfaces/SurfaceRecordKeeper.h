#pragma once

#include "core/Clock.h"
#include "core/MidiSendTarget.h"

#include <Poco/Logger.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class IconHolderMap;
class MidiIoWorker;
class MidiRouter;
class MidiUsb;
class SettingsStore;
class SurfaceMapping;

// The service objects the surface watchdog works with; fixed while it runs.
struct SurfaceServices {
    MidiRouter* router = nullptr;
    MidiUsb* usb = nullptr;
    IconHolderMap* icons = nullptr;
    MidiIoWorker* io = nullptr;
    SettingsStore* settings = nullptr;  // null: no surface records
    SurfaceMapping* mapper = nullptr;
    // The probe's wait for an answer and the window of recent activity.
    Clock* clock = &Clock::system();
    // The RTP-MIDI endpoints, each owning its virtual ports.
    std::vector<MidiSendTarget*> servers;
    // Where the peers of a server are read (replaceable in tests).
    std::function<std::vector<MidiSendTarget::PeerInfo>(MidiSendTarget&)> peersOf = [](MidiSendTarget& server) {
        return server.peers();
    };
};

// A port name of an iCON unit; sub-ports ("MIDIIN…", "MIDIOUT…") never are.
bool isIconPortName(const std::string& name);

// Keeps the settings store's surface records in step with the ports: registers
// further iCON units, names and moves RTP and USB records to where their peer
// or unit is now, wires Mapper surfaces and un-wires the others.
class SurfaceRecordKeeper {
public:
    explicit SurfaceRecordKeeper(const SurfaceServices& services);

    // `inPort`: this pass's primary candidate; `primaryPort`: where the primary
    // driver is registered (-1: none).
    void run(int inPort, int primaryPort);
    // Moves every named RTP surface to where its peer is now; none need wait for a pass.
    void followRtpPeers(int primaryPort);
    // A peer named `name` took `port`: the surface of that name moves there, is
    // wired and is sent everything at once.
    void rtpPeerArrived(int port, const std::string& name, int primaryPort);

private:
    void _registerAdditionalUnits(int inPort);
    void _nameRtpRecords();
    void _followRtpPeers(int primaryPort);
    void _followUsbUnits(int primaryPort);
    void _wireRecords();
    void _unwireMovedPort(int oldPort, int primaryPort);

    const SurfaceServices& services;
    // The watchdog's pass and the endpoints' arrivals move records one at a time.
    std::mutex mutex;
    Poco::Logger& logger;
};
