#include "console/DhdManager.h"

#include "console/DhdClient.h"
#include "core/MidiEventBus.h"

#include <Poco/Logger.h>

#include <vector>

DhdManager::DhdManager() = default;

DhdManager::~DhdManager() { stopAll(); }

void DhdManager::stopAll() {
    std::vector<std::shared_ptr<DhdClient>> clients;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& [id, core] : cores) clients.push_back(core->client);
        cores.clear();
    }
    for (auto& client : clients) client->stop();
}

DhdManager::Entry DhdManager::getOrCreate(const std::string& id, const std::string& hostPort, const std::string& token) {
    std::shared_ptr<DhdClient> replaced;
    Entry entry;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = cores.find(id);
        if (it != cores.end() && it->second->hostPort == hostPort && it->second->token == token)
            return Entry{it->second->client, it->second->bus};
        if (it != cores.end()) replaced = it->second->client;
        auto core = std::make_shared<CoreState>();
        core->client = std::make_shared<DhdClient>(id, hostPort, token);
        core->bus = std::make_shared<MidiEventBus>();
        core->hostPort = hostPort;
        core->token = token;
        core->client->start();
        cores[id] = core;
        entry = Entry{core->client, core->bus};
        Poco::Logger::get("DhdManager").information(
            std::string(replaced ? "DhdClient replaced: " : "DhdClient started: ") + id + " @ " + hostPort);
    }
    if (replaced) replaced->stop();
    return entry;
}
