#pragma once

#include <memory>
#include <string>

class MatrixStore;
class SettingsStore;
class DhdManager;
class MapperPresetStore;
class BackendMapper;

// The control API: a WebSocket server that speaks the DHD console's JSON protocol.
class WsControlServer {
public:
    WsControlServer(int port, const std::string& token, MatrixStore* matrix, SettingsStore* settings,
                    DhdManager* dhd, MapperPresetStore* presets, BackendMapper* mapper);
    ~WsControlServer();
    WsControlServer(const WsControlServer&) = delete;
    WsControlServer& operator=(const WsControlServer&) = delete;

    void start();
    void stop();
    bool isRunning() const;
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
