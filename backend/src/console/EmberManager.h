#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class EmberPlusClient;
class MidiEventBus;

// The registry of Ember+ clients, one per console core, each with the core's own bus.
class EmberManager {
public:
    EmberManager();
    ~EmberManager();
    EmberManager(const EmberManager&) = delete;
    EmberManager& operator=(const EmberManager&) = delete;

private:
    struct CoreState {
        std::shared_ptr<EmberPlusClient> client;
        std::shared_ptr<MidiEventBus> bus;
    };

    void stopAll();

    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<CoreState>> cores;
};
