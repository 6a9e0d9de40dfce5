#pragma once

#include "core/Clock.h"
#include "core/ServiceInfo.h"

#include <Poco/Util/ServerApplication.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Poco {
class ThreadPool;
}

class HttpListener;

class MidiRouter;
class MidiUsb;
class MidiEventBus;
class IconHolderMap;
class SettingsStore;
class ChannelIdStore;
class MatrixStore;
class MapperPresetStore;
class EmberManager;
class DhdManager;
class BackendMapper;
class WsControlServer;
class MidiIoWorker;
class RtpMidiServer;
class SurfaceWatchdog;
class PassLoop;
class LiveStreams;
enum class PresetLoad;
struct AppState;
struct FeedbackConfig;
struct MidiConfig;
struct RtpServerCfg;

// The service's application object: builds every long-lived object in a fixed
// order, waits for a termination request and stops them again in a fixed order.
class MidiService : public Poco::Util::ServerApplication {
public:
    static constexpr const char* kDataDir = "/Library/Application Support/Kestrelund/Quorvanta/MIDI";
    static constexpr const char* kVersion = service::kVersion;
    static constexpr unsigned short kWebPort = service::kWebPort;
    static constexpr int kSurfaceWaitMs = 5000;
    static constexpr int kWatchdogPeriodMs = 3000;
    // How long shutdown waits for open streams to end, asked and then cut off.
    static constexpr std::chrono::milliseconds kStreamGrace{400};

    MidiService();
    ~MidiService() override;

    // The process entry: blocks the termination signals before any thread
    // exists, so they always reach the frame's wait and never kill a thread.
    static int runService(int argc, char** argv);

    // The matrix store's change callback: the line {"type":"matrix"} on the bus
    // (none without a bus), so every client reloads the matrix.
    static std::function<void()> matrixChangedNotifier(MidiEventBus* bus);

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    int main(const std::vector<std::string>& args) override;

private:
    // Start-up, one step per subsystem, in the order main() takes them.
    MidiConfig _readConfig();
    void _startMidi();
    void _enableNetSession();
    void _scanSurfacePorts();
    void _startUsbInput();
    void _waitBeforeSurfaces();
    void _openStartupSurface();
    // The servers that start become the router's send targets.
    void _startRtpServers(const std::vector<RtpServerCfg>& configs);
    void _startStores();
    void _openStores();
    // Named routes and echo from the settings store; their USB name names the RTP sessions.
    void _restoreNamedRoutes();
    void _startConsoles();
    void _startMapper();
    void _startControlApi();
    // False when the web port cannot serve; the service then shuts down.
    bool _startWebServer(const FeedbackConfig& feedback);
    void _announce();
    void _startWatchdog();

    void _shutdown();
    void _watchdogPass();
    std::vector<RtpMidiServer*> _startedRtpServers() const;
    AppState _appState();
    // The preset-loading use case on this service's stores and mapping.
    std::function<PresetLoad(const std::string&)> presetLoader();
    // The channel ids of a core that the matrix, its favourites and the presets name.
    std::set<std::int32_t> namedChannelIds(const std::string& coreId);

    // Destroyed in reverse order: io first, the router last.
    std::unique_ptr<MidiRouter> router;
    std::unique_ptr<MidiUsb> usb;
    std::unique_ptr<MidiEventBus> bus;
    std::shared_ptr<IconHolderMap> icons;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<MatrixStore> matrix;
    std::unique_ptr<MapperPresetStore> presets;
    // Before the Ember+ clients, which keep their channel ids in it.
    std::unique_ptr<ChannelIdStore> channelIds;
    std::unique_ptr<EmberManager> ember;
    std::unique_ptr<DhdManager> dhd;
    std::unique_ptr<BackendMapper> mapper;
    std::unique_ptr<WsControlServer> wsControl;
    std::unique_ptr<Poco::ThreadPool> pool;
    // The web port's open streams and bridges; ended before the web server stops.
    std::shared_ptr<LiveStreams> liveStreams;
    std::unique_ptr<HttpListener> webServer;
    // The servers that started, in configuration order.
    std::vector<std::unique_ptr<RtpMidiServer>> rtpServers;
    Clock& clock = Clock::system();
    // Every 3 s: the named routes, failed outputs and the surfaces (made last at start-up).
    std::unique_ptr<PassLoop> watchdog;
    int iconPortIn = -1;
    // The surface ports found by name at start-up (-1: none).
    int scannedIconIn = -1;
    int scannedIconOut = -1;
    // Keeps the surfaces in step with the ports; made just before the watchdog starts.
    std::unique_ptr<SurfaceWatchdog> surfaceWatch;
    // What the endpoints' threads tell of an arriving peer; null until the watchdog is made and from shutdown on.
    std::atomic<SurfaceWatchdog*> peerFollower{nullptr};
    std::unique_ptr<MidiIoWorker> io;
};
