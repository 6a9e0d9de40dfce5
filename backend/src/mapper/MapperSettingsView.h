#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/MidiSendTarget.h"
#include "mapper/BackendMapper.h"
#include "stores/SettingsStore.h"

// The settings the mapping reads on every tick and input, shared by its source files.
struct BackendMapper::SettingsView {
    std::uint64_t generation = 0;
    std::vector<CoreRecord> cores;
    std::unordered_map<std::string, CoreRecord> coreById;
    std::vector<SettingsStore::SurfaceRecord> surfaces;

    const CoreRecord* core(const std::string& id) const {
        auto it = coreById.find(id);
        return it == coreById.end() ? nullptr : &it->second;
    }
};

// What one tick reads of the outside once, however many surfaces it looks for.
struct BackendMapper::TickView {
    std::shared_ptr<const SettingsView> settings;
    std::optional<std::vector<std::string>> usbInputs;
    std::optional<std::vector<MidiSendTarget::PeerInfo>> rtpPeers;
    bool fromTimer = false;  // may take the USB port names the timer read lately
};
