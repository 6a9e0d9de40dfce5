#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

class DhdClient;
class MidiEventBus;

// The registry of DHD clients, one per console core, each with the core's own bus.
class DhdManager {
public:
    struct Entry {
        std::shared_ptr<DhdClient> client;
        std::shared_ptr<MidiEventBus> bus;
    };

    DhdManager();
    ~DhdManager();
    DhdManager(const DhdManager&) = delete;
    DhdManager& operator=(const DhdManager&) = delete;

    Entry getOrCreate(const std::string& id, const std::string& hostPort, const std::string& token);

private:
    struct CoreState {
        std::shared_ptr<DhdClient> client;
        std::shared_ptr<MidiEventBus> bus;
        std::string hostPort;
        std::string token;
    };

    void stopAll();

    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<CoreState>> cores;
};
