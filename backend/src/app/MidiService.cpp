/*
 * Runs the MIDI service as a Poco server application: main brings the parts up in a fixed order,
 * waits for a termination signal, then takes them down in _shutdown. Start-up runs from the config
 * and MIDI routing through USB input, surface detection, RTP servers, stores, consoles, mapper and
 * control API to the web server and the watchdog. Each later part gets raw pointers to earlier
 * ones, so the order of calls matters. A store whose file fails to open stays null, and the code
 * that uses stores checks for that. Termination signals are blocked before the service exists, so
 * they wait as pending signals instead of ending the process.
 */
#include "app/MidiService.h"

#include "core/OneLineLog.h"

#include "app/UseCases.h"
#include "console/CoreClients.h"
#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "control/WsControlServer.h"
#include "core/AtomicFile.h"
#include "core/EventLine.h"
#include "core/HttpListener.h"
#include "core/MidiConfig.h"
#include "core/MidiEventBus.h"
#include "core/MidiIoWorker.h"
#include "core/NetSession.h"
#include "core/PassLoop.h"
#include "core/UsbPortNames.h"
#include "mapper/BackendMapper.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "rtp/RtpMidiServer.h"
#include "stores/MapperPresetStore.h"
#include "stores/ChannelIdStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "surfaces/IconHolderMap.h"
#include "surfaces/SurfaceWatchdog.h"
#include "web/AppRequestHandlerFactory.h"
#include "web/AppState.h"
#include "web/FeedbackMailer.h"
#include "web/UpdateChecker.h"
#include "web/LiveStreams.h"
#include "web/UiAuth.h"
#include "web/WebServerParams.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace {

// SIGQUIT and SIGTERM are always in the set; SIGINT is in it only when POCO_ENABLE_DEBUGGER is
// unset in the environment.
sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    // The frame leaves SIGINT alone under a debugger; so must we, or it would stay blocked for good.
    if (!std::getenv("POCO_ENABLE_DEBUGGER")) sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Polls without waiting. Because runService blocked these signals, they stay pending and can be
// seen here; if sigpending fails, the answer is false and the caller keeps waiting.
bool terminationPending() {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0) return false;
    const sigset_t wanted = terminationSignals();
    // A signal counts only if it is both wanted and pending, so a SIGINT left out of the mask
    // under a debugger is never reported.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM})
        if (sigismember(&wanted, sig) == 1 && sigismember(&pending, sig) == 1) return true;
    return false;
}

std::string dataPath(const char* file) { return std::string(MidiService::kDataDir) + "/" + file; }

}  // namespace

MidiService::MidiService() = default;
// The I/O worker is reset before anything else; the remaining members then go in the language's
// reverse declaration order.
MidiService::~MidiService() {
    io.reset();
    // The RTP servers go last made first, before the web server.
    while (!rtpServers.empty()) rtpServers.pop_back();
}

// The mask is set on the calling thread before the service is built, so every thread started later
// inherits it and no termination signal can end the process before the frame's wait or
// terminationPending sees it.
int MidiService::runService(int argc, char** argv) {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    MidiService service;
    return service.run(argc, argv);
}

// The bus pointer is captured by value, so the bus must outlive whatever holds this callback; with
// a null bus the callback does nothing.
std::function<void()> MidiService::matrixChangedNotifier(MidiEventBus* globalBus) {
    return [globalBus] {
        if (globalBus) globalBus->broadcast(matrixChangedLine());
    };
}

// Base-class failures are logged and rethrown so start-up stops. After that, every logger that
// already exists, and the root, is limited to warnings before the one-line channel is installed.
void MidiService::initialize(Poco::Util::Application& self) {
    try {
        Poco::Util::ServerApplication::initialize(self);
    } catch (const Poco::Exception& e) {
        logger().error("initialize failed: " + e.displayText());
        throw;
    }
    std::vector<std::string> names;
    Poco::Logger::names(names);
    for (const auto& name : names) Poco::Logger::get(name).setLevel(Poco::Message::PRIO_WARNING);
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    OneLineChannel::install();
}

// Errors here are logged and not rethrown.
void MidiService::uninitialize() {
    try {
        Poco::Util::ServerApplication::uninitialize();
    } catch (const Poco::Exception& e) {
        logger().error("uninitialize error: " + e.displayText());
    }
}

// The calls depend on each other: surface scanning uses usb from _startMidi, the mapper takes the
// stores and consoles made before it, and the web server's state reads all of them. If the web
// server fails, everything started so far is shut down and the process returns 1.
int MidiService::main(const std::vector<std::string>&) {
    const MidiConfig config = _readConfig();
    _startMidi();
    _enableNetSession();
    _scanSurfacePorts();
    _startUsbInput();
    _waitBeforeSurfaces();
    _openStartupSurface();
    _startRtpServers(config.servers);
    _startStores();
    _startConsoles();
    _startMapper();
    _startControlApi();
    if (!_startWebServer(config.feedback)) {
        _shutdown();
        return 1;
    }
    _announce();
    _startWatchdog();

    waitForTerminationRequest();
    _shutdown();
    return 0;
}

// A failed directory creation is only warned about. The MIDI backend is chosen here, before
// _startMidi builds any MIDI object.
MidiConfig MidiService::_readConfig() {
    try {
        Poco::File(kDataDir).createDirectories();
    } catch (const Poco::Exception& e) {
        logger().warning("data dir create failed: " + e.displayText());
    }
    // Writes a killed service never finished: the files they were for are whole.
    for (const auto& name : AtomicFile::removeLeftovers(kDataDir))
        logger().warning("Removed the unfinished write " + name);
    MidiConfig config = loadMidiConfig(dataPath("quorvanta-midi.cfg"));
    setMidiBackend(midiBackendFromString(config.backend));
    return config;
}

// All objects exist before the router starts; the router then gets usb and the bus, and usb also
// gets the bus.
void MidiService::_startMidi() {
    router = std::make_unique<MidiRouter>();
    usb = std::make_unique<MidiUsb>();
    bus = std::make_unique<MidiEventBus>();
    icons = std::make_shared<IconHolderMap>(router.get(), clock);
    io = std::make_unique<MidiIoWorker>();

    router->start();
    router->setUsb(usb.get());
    router->setEventBus(bus.get());
    usb->setBus(bus.get());
}

void MidiService::_enableNetSession() {
    if (netSessionEnable())
        logger().information("macOS MIDI Network Session enabled as \"" + netSessionName() + "\" (policy: anyone)");
    else
        logger().information(
            "macOS MIDI Network Session not controllable from this process -- configure once in Audio-MIDI-Setup "
            "(Network: enable session, policy 'Anyone')");
}

void MidiService::_startUsbInput() {
    MidiRouter* usbRoute = router.get();
    // The lambda holds a raw router pointer, so the router must outlive USB input; _shutdown stops
    // usb before the router.
    usb->start([usbRoute](int port, const std::vector<unsigned char>& bytes) { usbRoute->routeUsb(port, bytes); });
}

// Non-owning pointers in start order; rtpServers keeps ownership.
std::vector<RtpMidiServer*> MidiService::_startedRtpServers() const {
    std::vector<RtpMidiServer*> started;
    for (const auto& server : rtpServers) started.push_back(server.get());
    return started;
}

void MidiService::_startStores() {
    // The password file is loaded first; named routes are restored only after the stores open,
    // since they read settings.
    uiauth::load(dataPath("ui_password.dat"));
    _openStores();
    _restoreNamedRoutes();
}

void MidiService::_startConsoles() {
    // The ID lookup reads matrix and presets when it is called, not when it is made.
    ember = std::make_unique<EmberManager>(channelIds.get(),
                                           [this](const std::string& coreId) { return namedChannelIds(coreId); });
    dhd = std::make_unique<DhdManager>();
    // Every stored core is dialled now, whether or not a page ever looks at it.
    if (settings) followStoredCores(*settings, dhd.get(), ember.get());
}

void MidiService::_startMapper() {
    // Any store pointer passed here may be null if that store failed to open.
    mapper = std::make_unique<BackendMapper>(settings.get(), matrix.get(), dhd.get(), ember.get(), icons, bus.get(),
                                             usb.get(), _startedRtpServers(), router.get(), io.get(), clock);
    mapper->start();
}

void MidiService::_startControlApi() {
    // Without settings no control server is created at all.
    if (!settings) return;
    auto ws = settings->wsApi();
    // A hand-edited file is held to the rule the API applies: the web port must stay free.
    const std::string refusal = SettingsStore::wsApiPortRefusal(ws);
    if (!refusal.empty()) {
        logger().warning("Control API port " + std::to_string(ws.port) + " in settings.json not used (" + refusal +
                         ") -- control API off");
        ws.enabled = false;
    }
    if (ws.enabled && ws.port > 0 && ws.token.empty())
        logger().warning("control API enabled without a token: any host on the network can move faders");
    // A disabled API passes port 0; the server is still built and started. The preset callback
    // reports success only for PresetLoad::Loaded.
    wsControl = std::make_unique<WsControlServer>(ws.enabled ? ws.port : 0, ws.token, matrix.get(), settings.get(),
                                                  dhd.get(), presets.get(), mapper.get(),
                                                  [load = presetLoader()](const std::string& name) {
                                                      return load(name) == PresetLoad::Loaded;
                                                  });
    wsControl->start();
}

AppState MidiService::_appState() {
    // Mostly non-owning pointers; icons and the live streams are shared with the request handlers.
    AppState state;
    state.usb = usb.get();
    state.bus = bus.get();
    state.rtpServers = _startedRtpServers();
    state.icons = icons;
    state.settings = settings.get();
    state.matrix = matrix.get();
    state.presets = presets.get();
    state.ember = ember.get();
    state.dhd = dhd.get();
    state.router = router.get();
    state.mapper = mapper.get();
    state.wsControl = wsControl.get();
    state.loadPreset = presetLoader();
    state.streams = liveStreams;
    return state;
}

bool MidiService::_startWebServer(const FeedbackConfig& feedback) {
    WebServices services;
    UpdateSettings updates;
    updates.currentVersion = kVersion;
    services.updates = std::make_shared<UpdateChecker>(std::move(updates), clock);
    services.feedback = std::make_shared<FeedbackMailer>(feedback, kDataDir, clock);

    // Any Poco exception is logged and the method returns false; the pool and liveStreams may
    // already exist then, but no web server does.
    try {
        pool = std::make_unique<Poco::ThreadPool>(webserver::kMinThreads, webserver::kMaxThreads,
                                                  webserver::kIdleSeconds);
        liveStreams = std::make_shared<LiveStreams>(webserver::kMaxLiveStreams);
        // No SO_REUSEPORT: a second listener on the web port must fail, not share it.
        Poco::Net::ServerSocket socket;
        // The default IPAddress binds every local interface; address reuse is on and port reuse
        // off.
        socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), kWebPort), true, false);
        socket.listen(webserver::kListenBacklog);
        webServer = std::make_unique<HttpListener>(new AppRequestHandlerFactory(_appState(), services), *pool, socket,
                                                   webserver::params(), "qv-web-accept", clock);
        webServer->start();
        return true;
    } catch (const Poco::IOException& e) {
        // Network exceptions are IOExceptions, and Poco reports a taken port as a plain one.
        logger().error("HTTP server start failed: " + e.displayText());
    } catch (const Poco::Exception& e) {
        logger().error("HTTP server error: " + e.displayText());
    }
    return false;
}

void MidiService::_announce() {
    // Only the first server that started announces the web port.
    if (!rtpServers.empty()) rtpServers.front()->announceHttp(kWebPort);
    std::cout << "Quorvanta MIDI v" << kVersion << " -- http://127.0.0.1:" << kWebPort << "\n" << std::flush;
    logger().information("Listening on http://127.0.0.1:" + std::to_string(kWebPort));
}

void MidiService::_startWatchdog() {
    SurfaceServices surfaceServices;
    surfaceServices.router = router.get();
    surfaceServices.usb = usb.get();
    surfaceServices.icons = icons.get();
    surfaceServices.io = io.get();
    surfaceServices.settings = settings.get();
    surfaceServices.mapper = mapper.get();
    const auto started = _startedRtpServers();
    surfaceServices.servers.assign(started.begin(), started.end());
    surfaceServices.clock = &clock;
    // peerFollower is set only now, so peers that arrive earlier reach the router alone.
    surfaceWatch = std::make_unique<SurfaceWatchdog>(std::move(surfaceServices), iconPortIn);
    peerFollower = surfaceWatch.get();

    watchdog = std::make_unique<PassLoop>("watchdog", clock, std::chrono::milliseconds(kWatchdogPeriodMs));
    // The loop calls surfaceWatch->begin once, then _watchdogPass every kWatchdogPeriodMs.
    watchdog->start(logger(), [this] { surfaceWatch->begin(); }, [this] { _watchdogPass(); });
}

void MidiService::_startRtpServers(const std::vector<RtpServerCfg>& configs) {
    MidiRouter* virtRoute = router.get();
    // No two peers of any endpoint go by one name.
    auto peerNames = std::make_shared<PeerNames>();
    for (const auto& cfg : configs) {
        auto server = std::make_unique<RtpMidiServer>(bus.get(), cfg.port, cfg.virtBase, cfg.name);
        server->setPeerNames(peerNames);
        server->setMidiRouteCallback(
            [virtRoute](int port, const std::vector<unsigned char>& bytes) { virtRoute->routeFromVirt(port, bytes); });
        server->setPeerArrivalCallback([this, virtRoute](int port, const std::string& name) {
            virtRoute->rtpPeerArrived(port, name);
            // peerFollower is loaded on every arrival because it is set late in start-up and
            // cleared at the start of shutdown; while it is null only the router hears of the
            // peer.
            if (SurfaceWatchdog* follower = peerFollower.load()) follower->rtpPeerArrived(port, name);
        });
        server->setPeerDepartureCallback(
            [virtRoute](int port, const std::string& name) { virtRoute->rtpPeerLeft(port, name); });
        // A server that fails to start is logged and dropped, so the send targets set below hold
        // only the started servers, in config order.
        if (!server->start()) {
            logger().error("RTP-MIDI server failed to start on port " + std::to_string(cfg.port));
            continue;
        }
        rtpServers.push_back(std::move(server));
    }
    const auto started = _startedRtpServers();
    router->setSendTargets(std::vector<MidiSendTarget*>(started.begin(), started.end()));
}

// Collects fader IDs for one core from the matrix connections and favourites and from every stored
// preset's connections and favourites. A preset that is listed but cannot be read is skipped,
// duplicates fold into one entry, and a missing store adds nothing.
std::set<std::int32_t> MidiService::namedChannelIds(const std::string& coreId) {
    std::set<std::int32_t> ids;
    const auto take = [&](const auto& entries) {
        for (const auto& e : entries)
            if (e.coreId == coreId) ids.insert(e.faderId);
    };
    if (matrix) {
        take(matrix->list());
        take(matrix->listFavorites());
    }
    if (presets)
        for (const auto& meta : presets->list())
            if (const auto preset = presets->get(meta.name)) {
                take(preset->connections);
                take(preset->favorites);
            }
    return ids;
}

std::function<PresetLoad(const std::string&)> MidiService::presetLoader() {
    return [this](const std::string& name) {
        // NotFound also covers a presets or matrix store that failed to open.
        if (!presets || !matrix) return PresetLoad::NotFound;
        return loadMapperPreset(*presets, *matrix, settings.get(), mapper.get(), name);
    };
}

void MidiService::_restoreNamedRoutes() {
    if (settings) {
        // Surfaces with an empty kind or name get no motor-fader echo.
        for (const auto& r : settings->listRoutes()) router->setNamedRoute({r.kindA, r.nameA, r.kindB, r.nameB});
        for (const auto& s : settings->listSurfaces())
            if (s.motorFaderEcho && !s.kind.empty() && !s.name.empty())
                router->setNamedMotorFaderEcho({s.kind, s.name}, true);
    }
    // Every RTP server takes the router's preferred name, read again for each server, unless that
    // name is empty.
    for (auto& server : rtpServers) {
        const std::string name = router->preferredRtpName();
        if (!name.empty()) server->setSessionName(name);
    }
}

// Each store opens in its own try, so one failure leaves just that pointer null and is logged
// while the others still open. Only the matrix gets the change notifier.
void MidiService::_openStores() {
    auto& log = logger();
    try {
        settings = std::make_unique<SettingsStore>(dataPath("settings.json"));
    } catch (const std::exception& e) {
        log.error(std::string("SettingsStore init failed: ") + e.what());
    }
    try {
        matrix = std::make_unique<MatrixStore>(dataPath("matrix.json"));
        matrix->onChange = matrixChangedNotifier(bus.get());
    } catch (const std::exception& e) {
        log.error(std::string("MatrixStore init failed: ") + e.what());
    }
    try {
        channelIds = std::make_unique<ChannelIdStore>(dataPath("channel-ids.json"));
    } catch (const std::exception& e) {
        log.error(std::string("ChannelIdStore init failed: ") + e.what());
    }
    try {
        presets = std::make_unique<MapperPresetStore>(dataPath("Presets"));
    } catch (const std::exception& e) {
        log.error(std::string("MapperPresetStore init failed: ") + e.what());
    }
}

void MidiService::_scanSurfacePorts() {
    try {
        const auto inputs = usb->inputNames();
        // Output names are fetched only when there are inputs; otherwise the empty input list is
        // passed twice.
        const auto found = scanSurfacePortsByName(inputs, inputs.empty() ? inputs : usb->outputNames());
        // A negative index means no surface was found; on an exception both indices are set to -1.
        if (found.in < 0) return;
        logger().information("iCON IN port " + std::to_string(found.in) + ": " + found.inName);
        if (!found.outName.empty())
            logger().information("iCON OUT port " + std::to_string(found.out) + ": " + found.outName);
        scannedIconIn = found.in;
        scannedIconOut = found.out;
    } catch (const std::exception& e) {
        logger().warning(std::string("iCON auto-detect scan error: ") + e.what());
        scannedIconIn = scannedIconOut = -1;
    }
}

void MidiService::_openStartupSurface() {
    if (scannedIconIn < 0) return;
    if (scannedIconOut < 0) {
        // The output at the input's index may be another device: leave the
        // surface to the watchdog, which waits for its own output.
        logger().information("iCON OUT port not found -- no surface driver at start-up");
        return;
    }
    auto driver = std::make_shared<IconControl>(scannedIconOut);
    // Registered before it opens, so the surface's answers reach it, and kept
    // even when the output did not open: the watchdog reopens it.
    icons->set(scannedIconIn, driver);
    if (driver->openOutput()) {
        driver->initDevice();
        driver->resetToIdle();
    }
    // Set only when a driver was registered, so the watchdog starts from this port.
    iconPortIn = scannedIconIn;
}

// Sleeps in 100 ms steps up to kSurfaceWaitMs and checks for a pending termination before each
// step: a 5000 ms wait is at most 50 sleeps.
void MidiService::_waitBeforeSurfaces() {
    logger().information("Startup: waiting 5s before initializing connected surfaces...");
    // A termination request cuts the wait short; the frame's wait then picks it up at once.
    for (int waited = 0; waited < kSurfaceWaitMs && !terminationPending(); waited += 100)
        clock.sleepFor(std::chrono::milliseconds(100));
}

void MidiService::_watchdogPass() {
    // The router's work is queued on the I/O worker, so a slow output does not hold up the surface
    // pass that follows.
    router->resyncNamedRoutesAsync(*io);
    router->resyncMotorFaderEchoAsync(*io);
    router->retryFailedOutputsAsync(*io);
    surfaceWatch->pass();
}

void MidiService::_shutdown() {
    logger().information("Shutting down...");
    // Cleared first so that RTP peer arrivals stop reaching the watchdog's follower before it
    // stops.
    peerFollower = nullptr;
    if (watchdog) watchdog->stop();
    if (io) io->stop();
    // Streams and bridges hold pool threads and use the stores and consoles: they end
    // first, so that nothing they use goes away under them.
    const bool streamsEnded = !liveStreams || liveStreams->closeAll(kStreamGrace);
    if (!streamsEnded)
        logger().warning("HTTP streams still open at shutdown: " + std::to_string(liveStreams->openCount()));
    if (webServer) {
        try {
            // Idle keep-alive connections are closed now rather than when they time out,
            // and requests under way may finish; a stream that would not end is cut off.
            webServer->stopAll(!streamsEnded);
        } catch (const Poco::Exception& e) {
            logger().error("HTTP stop error: " + e.displayText());
        }
    }
    // After the web server, the rest stop in reverse dependency order: control API, mapper, RTP
    // servers, USB, and last the router, which the others route into.
    if (wsControl) wsControl->stop();
    if (mapper) mapper->stop();
    for (auto& server : rtpServers) server->stop();
    if (usb) usb->stop();
    if (router) router->stop();
}
