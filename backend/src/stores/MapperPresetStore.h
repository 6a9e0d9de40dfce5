#pragma once

#include "stores/MatrixStore.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Poco {
class Logger;
}

struct MapperPresetMeta {
    std::string name;
    std::string modified;  // ISO 8601 in UTC ending in Z; empty when unknown
};

// What loading a preset as the live matrix came to. NotFound also stands for a name
// the store refuses and for an empty or unusable preset file.
enum class PresetLoad { Loaded, NotFound, MatrixNotSaved, NameNotSaved };

struct MapperPresetContent {
    std::vector<MatrixConnection> connections;
    std::vector<FavoriteChannel> favorites;
};

// Saved connection matrices, one "<name>.json" file each in the presets
// directory. Nothing is cached: every call works on the files.
class MapperPresetStore {
public:
    explicit MapperPresetStore(const std::string& directory);
    MapperPresetStore(const MapperPresetStore&) = delete;
    MapperPresetStore& operator=(const MapperPresetStore&) = delete;

    // 1 to 128 bytes of ASCII letters, digits, space, '.', '-', '_', not only spaces and points.
    static bool isValidName(const std::string& name);

    std::vector<MapperPresetMeta> list();
    // Through StoreCommit. alsoRecord, when given, records the save elsewhere (the preset's
    // name in the settings) once the file is written; when it fails, the file goes back as
    // it was and the save is false; notPutBack, when given, is set when even that failed
    // (the file then holds the save that was answered as failed, and the log says so).
    bool save(const std::string& name, const std::vector<MatrixConnection>& connections,
              const std::vector<FavoriteChannel>& favorites, const std::function<bool()>& alsoRecord = {},
              bool* notPutBack = nullptr);
    std::optional<MapperPresetContent> get(const std::string& name);
    std::optional<std::string> readRaw(const std::string& name);
    // Failed: the preset is there but could not be deleted.
    enum class Removal { NotFound, Removed, Failed };
    Removal tryRemove(const std::string& name);
    // False for a refused name, a missing preset or a failed delete.
    bool remove(const std::string& name) { return tryRemove(name) == Removal::Removed; }

private:
    std::string _pathFor(const std::string& name) const;

    const std::string directory;
    std::mutex mutex;
    Poco::Logger& log;
};
