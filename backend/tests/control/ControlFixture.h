#pragma once

#include "console/DhdManager.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "support/FakeDhdConsole.h"
#include "support/TempDir.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the control API reads: the stores, and a DHD core "desk" (label "Studio") on
// the fake console, followed by its client.
struct ConsoleDesk {
    TempDir dir;
    SettingsStore settings{dir.file("settings.json")};
    MatrixStore matrix{dir.file("matrix.json")};
    MapperPresetStore presets{dir.file("Presets")};
    FakeDhdConsole console;
    DhdManager dhd;
    std::shared_ptr<DhdClient> client;

    static CoreRecord core(const std::string& id, const std::string& label, const std::string& host,
                           const std::string& connMode = "dhd") {
        CoreRecord record;
        record.id = id;
        record.label = label;
        record.host = host;
        record.connMode = connMode;
        return record;
    }

    // Records the core, marks the favourites in this order and starts the core's
    // client; true once the console's three faders are in its list.
    bool open(const std::vector<std::pair<std::string, int>>& favourites) {
        if (!settings.upsert(core("desk", "Studio", console.hostPort()))) return false;
        for (const auto& [core, fader] : favourites)
            if (!matrix.setFavorite(core, fader, true)) return false;
        client = dhd.getOrCreate("desk", console.hostPort(), "").client;
        return console.waitFor([this] { return client->snapshot().size() == 3; });
    }

    // The level the desk's client holds for a console fader.
    std::optional<double> consoleLevel(int index) const {
        for (const auto& f : client->snapshot())
            if (f.index == index) return f.fader;
        return std::nullopt;
    }
};
