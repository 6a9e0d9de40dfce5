#pragma once

#include "stores/SettingsStore.h"
#include "surfaces/SurfaceRecordKeeper.h"
#include "surfaces/SurfaceTasks.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <functional>
#include <memory>
#include <vector>

class IconControl;

// The surface half of the watchdog pass: USB input count, health of the
// primary surface, its detection and adoption, and the surface records. The
// service calls pass() every 3 s on its watchdog thread; port opening and
// probing go to the I/O worker.
class SurfaceWatchdog {
public:
    // `iconPortIn`: where start-up registered the primary surface (-1: none).
    SurfaceWatchdog(SurfaceServices services, int iconPortIn);
    ~SurfaceWatchdog();
    SurfaceWatchdog(const SurfaceWatchdog&) = delete;
    SurfaceWatchdog& operator=(const SurfaceWatchdog&) = delete;

    // Reads the USB input count that the first pass compares with.
    void begin();
    void pass();

    int primaryPort() const { return iconPortIn; }
    // A peer named `name` took RTP virtual port `port`; called on the endpoint's thread.
    void rtpPeerArrived(int port, const std::string& name);
    SurfaceWatchState& shared() { return *state; }

private:
    struct Candidate {
        int out = -1;
        int in = -1;
    };
    Candidate _search();
    // Another surface's port, or one a record keeps off the mapping ("No Routing"): not opened.
    bool _belongsToOther(int inPort, const std::shared_ptr<IconControl>& current);
    bool _noRouting(int inPort, const std::vector<SettingsStore::SurfaceRecord>& records);
    void _removePrimary(const std::shared_ptr<IconControl>& primary);
    void _keepPrimary(const std::shared_ptr<IconControl>& primary, bool needsAction, Candidate found, int inPort);
    // True when an automatic open of the candidate is due; it is posted only
    // after the surface records of the pass, by _postAutoOpen.
    bool _autoOpen(Candidate found, int inPort);
    void _postAutoOpen(Candidate found, int inPort);
    // Adopts the ready result of an automatic open, or reports why not; called
    // with autoOpenMutex held.
    void _takeOpenResult(std::shared_ptr<IconControl> pending);

    SurfaceServices services;
    // Shared with jobs that may still be queued when this object goes.
    std::shared_ptr<SurfaceWatchState> state = std::make_shared<SurfaceWatchState>();
    SurfaceRecordKeeper records;
    std::atomic<int> iconPortIn;  // read by the endpoints' threads too
    unsigned lastPortCount = 0;
    std::uint64_t lastDepartures = 0;
    bool firstPass = true;
    Poco::Logger& logger;
};
