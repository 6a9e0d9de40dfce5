#pragma once

#include "core/ControlApi.h"

#include <functional>
#include <memory>
#include <string>

class MatrixStore;
class SettingsStore;
class DhdManager;
class MapperPresetStore;
class BackendMapper;

// The control API: a WebSocket server that speaks the DHD console's JSON protocol.
class WsControlServer : public ControlApi {
public:
    // Loads a preset by name as the service's use case does (the service sits
    // above this folder and hands it down).
    using PresetLoader = std::function<bool(const std::string& name)>;

    WsControlServer(int port, const std::string& token, MatrixStore* matrix, SettingsStore* settings,
                    DhdManager* dhd, MapperPresetStore* presets, BackendMapper* mapper, PresetLoader loadPreset = {});
    ~WsControlServer() override;
    WsControlServer(const WsControlServer&) = delete;
    WsControlServer& operator=(const WsControlServer&) = delete;

    void start();
    void stop();
    bool isRunning() const override;
    int port() const override;
    void reconfigure(bool enabled, int port, const std::string& token) override;

private:
    void startLocked();

    struct Impl;
    std::unique_ptr<Impl> impl;
};
