#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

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
