#include "console/EmberManager.h"

#include "console/EmberPlusClient.h"
#include "core/MidiEventBus.h"

#include <vector>

EmberManager::EmberManager() = default;

EmberManager::~EmberManager() { stopAll(); }

void EmberManager::stopAll() {
    std::vector<std::shared_ptr<CoreState>> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto& [id, core] : cores) taken.push_back(core);
        cores.clear();
    }
    for (auto& core : taken)
        if (core->client) core->client->stop();
}
