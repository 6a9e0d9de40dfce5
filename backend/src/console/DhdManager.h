#pragma once

#include "console/CoreRegistry.h"
#include "console/DhdClient.h"
#include "console/DhdFader.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The registry of DHD clients, one per console core, each with the core's own bus.
// Every client call becomes "state", "faders" and "meters" event lines on that bus;
// the latest state and faders lines are kept for subscribers that come later.
class DhdManager {
    struct CoreState;

public:
    using Entry = CoreRegistry<DhdClient, CoreState>::Entry;

    static constexpr std::int64_t kMetersIntervalNs = 50'000'000;

    // `clock`: the clients' time and the meters throttle's (tests drive it).
    explicit DhdManager(Clock& clock = Clock::system());
    ~DhdManager();
    DhdManager(const DhdManager&) = delete;
    DhdManager& operator=(const DhdManager&) = delete;

    // Reuses the core's client when host and token are byte-for-byte the same, else
    // makes, wires and starts a new one. Throws std::invalid_argument for a text that
    // names no host; a client it replaced is gone either way.
    Entry getOrCreate(const std::string& coreId, const std::string& host, const std::string& token);
    Entry get(const std::string& coreId) const;
    void remove(const std::string& coreId);
    void stopAll();
    // The kept state line and faders line; empty texts when there are none.
    std::pair<std::string, std::string> lastSnapshot(const std::string& coreId) const;
    std::string deviceMode(const std::string& coreId) const;

    // The event lines, public so their exact texts can be checked.
    // "cause" (why the connection failed) is written only when there is one; "unreadable"
    // (messages from the console that could not be read) and "unreadableCause" (why the
    // last one could not) only once there was one.
    static std::string _serializeState(bool connected, bool scanning, const std::string& status,
                                       const std::string& serial, const std::string& deviceMode,
                                       const std::string& cause = "", const DhdClient::Unreadable& unreadable = {});
    static std::string _serializeFaders(const std::vector<DhdFader>& faders);
    static std::string _serializeMeters(const std::vector<DhdFader>& faders);

private:
    struct CoreState {
        std::shared_ptr<DhdClient> client;
        std::shared_ptr<MidiEventBus> bus;
        std::string host;
        std::string token;
        bool connected = false;
        bool scanning = false;
        std::string status;
        std::string serial;
        std::string cause;
        DhdClient::Unreadable unreadable;
        std::string publishedDeviceMode;
        std::string deviceMode = "dhd";
        std::vector<DhdFader> keptFaders;
        std::int64_t lastMetersNs = 0;
        std::string stateLine;
        std::string fadersLine;
    };

    using Registry = CoreRegistry<DhdClient, CoreState>;

    void _onUpdate(CoreState& core, const std::vector<DhdFader>& faders, bool connected, bool scanning,
                   const std::string& status);

    Clock& clock;

    Registry registry;
};
