#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "console/CoreRegistry.h"
#include "console/EmberChannelModel.h"

class ChannelIdStore;
class Clock;
class EmberPlusClient;

// The registry of Ember+ clients, one per console core, each with the core's own bus.
// Every client call becomes "state" and "faders" event lines on that bus; the latest
// of each is kept for subscribers that come later.
class EmberManager {
    struct CoreState;

public:
    using Entry = CoreRegistry<EmberPlusClient, CoreState>::Entry;

    // The ids of a core's channels that a strip, favourite or preset names.
    using NamedIds = std::function<std::set<std::int32_t>(const std::string& coreId)>;

    // ids, when given, keeps each core's channel ids across restarts; it must outlive the manager.
    explicit EmberManager(ChannelIdStore* ids = nullptr, NamedIds named = {});
    // For tests: the clock the clients run on; it must outlive the manager.
    explicit EmberManager(Clock& clientClock, ChannelIdStore* ids = nullptr, NamedIds named = {});
    ~EmberManager();
    EmberManager(const EmberManager&) = delete;
    EmberManager& operator=(const EmberManager&) = delete;

    // Reuses the core's client when the host text is byte-for-byte the same, else makes,
    // wires and starts a new one. Throws std::invalid_argument for a text that names no
    // host; a client it replaced is gone either way.
    Entry getOrCreate(const std::string& coreId, const std::string& host);
    Entry get(const std::string& coreId) const;
    void remove(const std::string& coreId);
    // The core's console is no Ember+ console any more: its channel ids go.
    void forgetChannels(const std::string& coreId);
    // The core is gone: of its channel ids only those something still names stay.
    void coreGone(const std::string& coreId);
    // The same for every core with channel ids that is not one of these.
    void keepOnlyCores(const std::set<std::string>& coreIds);
    void stopAll();
    // The kept state line and faders line; empty texts when there are none.
    std::pair<std::string, std::string> lastSnapshot(const std::string& coreId) const;

    // The event lines, public so their exact texts can be checked.
    // "cause" (why the connection failed) is written only when there is one.
    static std::string _serializeState(bool connected, bool scanning, const std::string& status,
                                       const std::string& cause = "");
    static std::string _serializeFaders(const std::vector<EmberChannelState>& channels);
    // What every line that lists a channel says of it beyond its values, each only where it
    // holds: "hasOn"/"hasPfl" false (no such switch), "offline" true (the provider marked it
    // so) and "unitUnknown" true (a fader whose level the service cannot tell in dB).
    static void describeChannel(Poco::JSON::Object& item, const EmberChannelState& channel);

private:
    struct CoreState {
        std::shared_ptr<EmberPlusClient> client;
        std::shared_ptr<MidiEventBus> bus;
        bool connected = false;
        bool scanning = false;
        std::string status;
        std::string cause;
        std::vector<EmberChannelState> keptChannels;
        std::string stateLine;
        std::string fadersLine;
    };

    using Registry = CoreRegistry<EmberPlusClient, CoreState>;

    void _onUpdate(CoreState& core, const std::vector<EmberChannelState>& channels, bool connected, bool scanning,
                   const std::string& status);

    Clock& clientClock;
    ChannelIdStore* const ids;
    const NamedIds named;

    Registry registry;
};
