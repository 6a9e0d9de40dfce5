#pragma once

#include "control/VirtualMixer.h"
#include "core/Clock.h"
#include "core/ControlApi.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace Poco::Net {
class ServerSocket;
}

class MatrixStore;
class SettingsStore;
class DhdManager;
class MapperPresetStore;
class BackendMapper;

// The control API: a WebSocket server on its own port that speaks the DHD console's
// JSON protocol and shows the favourite channels as one virtual mixer. At most eight
// connections, shared out as the doors share places (DoorShares: loopback keeps two,
// one remote address holds at most two); with a token set, a connection must show it
// (in the handshake's "token" query parameter or an "auth" message) within 5 s.
class WsControlServer : public ControlApi {
public:
    // Loads a preset by name as the service's use case does (the service sits
    // above this folder and hands it down).
    using PresetLoader = VirtualMixer::PresetLoader;

    static constexpr int kMaxConnections = VirtualMixer::kMaxConnections;

    // `port` 0: disabled; a port another program holds is tried again every second until
    // it opens. `clock`: the connections' deadlines, the push period, the
    // stop wait and the uptime (tests drive it). Does not listen yet.
    WsControlServer(int port, const std::string& token, MatrixStore* matrix, SettingsStore* settings,
                    DhdManager* dhd, MapperPresetStore* presets, BackendMapper* mapper, PresetLoader loadPreset = {},
                    Clock& clock = Clock::system());
    ~WsControlServer() override;
    WsControlServer(const WsControlServer&) = delete;
    WsControlServer& operator=(const WsControlServer&) = delete;

    void start();
    // Ends every connection and waits up to 6 s for them.
    void stop();
    bool isRunning() const override;
    int port() const override;
    std::string reconfigure(bool enabled, int port, const std::string& token) override;
    std::string cause() const override;
    // The cause for a listener that could not open `port` with error number `code`.
    static std::string listenCause(int port, int code, const std::string& detail);
    // Takes effect for new handshakes and for the next message of open connections.
    void setToken(const std::string& token);

    struct Impl;

private:
    void _startLocked();
    void _stopLocked();
    // Binds and listens on `port`: empty, or why not.
    std::string _open(int port, Poco::Net::ServerSocket& socket);
    void _listen(const Poco::Net::ServerSocket& socket);
    void _setCause(const std::string& why);
    void _retryLoop();

    std::unique_ptr<Impl> impl;
    std::atomic<int> currentPort;
    std::atomic<bool> running{false};
    mutable std::mutex causeLock;
    std::string startCause;
    // A stored port that could not be opened, tried again until it opens (under the lifecycle lock).
    bool retrying = false;
    Clock::Micros retryDue{};
    Wakeup retryWake;
    std::thread retryThread;
};
