/*
 * Builds and runs the backend as a Poco server application. main loads the config, then creates
 * the router, the USB layer, the event bus, the icon map and the I/O worker. It opens a detected
 * iCON surface, starts the RTP servers and opens the stores, managers and mapper. It then serves
 * HTTP on kWebPort, starts the watchdog thread and blocks until a termination signal arrives.
 * Components reach each other through raw pointers in AppState, SurfaceServices and the mapper, so
 * _shutdown stops their users before the owning members are destroyed.
 */
#include "core/MidiService.h"

#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "control/WsControlServer.h"
#include "core/AppState.h"
#include "core/IconHolderMap.h"
#include "midi/IconControl.h"
#include "core/MidiConfig.h"
#include "core/MidiEventBus.h"
#include "core/MidiIoWorker.h"
#include "core/NetSession.h"
#include "core/SurfaceWatchdog.h"
#include "core/UsbPortNames.h"
#include "mapper/BackendMapper.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "rtp/RtpMidiServer.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "web/AppRequestHandlerFactory.h"
#include "web/FeedbackMailer.h"
#include "web/UpdateChecker.h"
#include "web/UiAuth.h"
#include "web/WebServerParams.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>

namespace {

// runService and terminationPending both build the set here, so they agree on which signals count.
sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    // The frame leaves SIGINT alone under a debugger; so must we, or it would stay blocked for good.
    if (!std::getenv("POCO_ENABLE_DEBUGGER")) sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    return set;
}

bool terminationPending() {
    sigset_t pending;
    sigemptyset(&pending);
    // A failed sigpending reads as nothing pending, so the startup wait then runs its full length.
    if (sigpending(&pending) != 0) return false;
    const sigset_t wanted = terminationSignals();
    // Only signals in the blocked set count: an unblocked SIGINT is delivered at once and never
    // shows as pending.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM})
        if (sigismember(&wanted, sig) == 1 && sigismember(&pending, sig) == 1) return true;
    return false;
}

// For example, dataPath("settings.json") gives kDataDir followed by "/settings.json".
std::string dataPath(const char* file) { return std::string(MidiService::kDataDir) + "/" + file; }

}  // namespace

MidiService::MidiService() = default;
MidiService::~MidiService() {
    // Destroying the worker stops and joins its thread first, so no queued job runs while other
    // members are torn down.
    io.reset();
    // The RTP servers go last made first, before the web server.
    while (!rtpServers.empty()) rtpServers.pop_back();
}

int MidiService::runService(int argc, char** argv) {
    const sigset_t set = terminationSignals();
    // Blocked before the service and its threads exist; threads created later inherit this mask,
    // so these signals stay pending for the main thread's wait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    MidiService service;
    return service.run(argc, argv);
}

void MidiService::initialize(Poco::Util::Application& self) {
    try {
        Poco::Util::ServerApplication::initialize(self);
    } catch (const Poco::Exception& e) {
        logger().error("initialize failed: " + e.displayText());
        throw;
    }
    std::vector<std::string> names;
    Poco::Logger::names(names);
    // Each logger that exists now is lowered to warnings, and so is root, whose level loggers
    // created later take over.
    for (const auto& name : names) Poco::Logger::get(name).setLevel(Poco::Message::PRIO_WARNING);
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
}

void MidiService::uninitialize() {
    try {
        Poco::Util::ServerApplication::uninitialize();
    } catch (const Poco::Exception& e) {
        logger().error("uninitialize error: " + e.displayText());
    }
}

int MidiService::main(const std::vector<std::string>&) {
    auto& log = logger();

    // A failed directory creation is only logged; later file access then fails and reports on its
    // own.
    try {
        Poco::File(kDataDir).createDirectories();
    } catch (const Poco::Exception& e) {
        log.warning("data dir create failed: " + e.displayText());
    }
    // Read first, so the MIDI backend is chosen before the router and USB layer are built.
    const MidiConfig config = loadMidiConfig(dataPath("quorvanta-midi.cfg"));
    setMidiBackend(midiBackendFromString(config.backend));

    router = std::make_unique<MidiRouter>();
    usb = std::make_unique<MidiUsb>();
    bus = std::make_unique<MidiEventBus>();
    icons = std::make_shared<IconHolderMap>();
    io = std::make_unique<MidiIoWorker>();

    // The router and bus are wired in before usb->start, so the first incoming messages already
    // have somewhere to go.
    router->start();
    router->setUsb(usb.get());
    usb->setBus(bus.get());

    if (netSessionEnable())
        log.information("macOS MIDI Network Session enabled as \"" + netSessionName() + "\" (policy: anyone)");
    else
        log.information(
            "macOS MIDI Network Session not controllable from this process -- configure once in Audio-MIDI-Setup "
            "(Network: enable session, policy 'Anyone')");

    // Scanned before USB input starts; on a scan error both scanned ports are set to -1, so
    // _openStartupSurface opens nothing.
    _scanSurfacePorts();

    MidiRouter* usbRoute = router.get();
    // The lambda holds a raw router pointer; _shutdown stops usb before the router.
    usb->start([usbRoute](int port, const std::vector<unsigned char>& bytes) { usbRoute->routeUsb(port, bytes); });

    _waitBeforeSurfaces();
    _openStartupSurface();

    // Only servers that started are handed on; the router sees them only through the
    // MidiSendTarget interface.
    const std::vector<RtpMidiServer*> started = _startRtpServers(config.servers);
    router->setSendTargets(std::vector<MidiSendTarget*>(started.begin(), started.end()));

    uiauth::load(dataPath("ui_password.dat"));
    _openStores();
    // Must follow _openStores, because routes and motor-fader echoes come from settings, and
    // _startRtpServers, because each server takes the router's preferred session name.
    _restoreNamedRoutes();

    ember = std::make_unique<EmberManager>();
    dhd = std::make_unique<DhdManager>();
    // settings is null when its store failed to open; no DHD core is started then.
    if (settings) {
        for (const auto& core : settings->list())
            if (core.connMode == "dhd" && !core.host.empty()) {
                // One unusable core record must not stop the service from starting.
                try {
                    dhd->getOrCreate(core.id, core.host, core.token);
                } catch (const std::exception& e) {
                    logger().warning("DHD core " + core.id + " not started: " + e.what());
                }
            }
    }

    // Stores that failed to open are passed as null pointers.
    mapper = std::make_unique<BackendMapper>(settings.get(), matrix.get(), dhd.get(), ember.get(), icons, bus.get(),
                                             usb.get(), started, router.get(), io.get());
    mapper->start();

    if (settings) {
        const auto ws = settings->wsApi();
        // Port 0 is passed when the WebSocket API is disabled; without settings no control server
        // is built.
        wsControl = std::make_unique<WsControlServer>(ws.enabled ? ws.port : 0, ws.token, matrix.get(), settings.get(),
                                                      dhd.get(), presets.get(), mapper.get());
        wsControl->start();
    }

    // Raw pointers for the request handlers; every component stays owned by this service.
    AppState state;
    state.usb = usb.get();
    state.bus = bus.get();
    state.rtpServers = started;
    state.icons = icons;
    state.settings = settings.get();
    state.matrix = matrix.get();
    state.presets = presets.get();
    state.ember = ember.get();
    state.dhd = dhd.get();
    state.router = router.get();
    state.mapper = mapper.get();
    state.wsControl = wsControl.get();

    WebServices services;
    UpdateSettings updates;
    updates.currentVersion = kVersion;
    services.updates = std::make_shared<UpdateChecker>(std::move(updates));
    services.feedback = std::make_shared<FeedbackMailer>(config.feedback, kDataDir);

    try {
        pool = std::make_unique<Poco::ThreadPool>(webserver::kMinThreads, webserver::kMaxThreads,
                                                  webserver::kIdleSeconds);
        // No SO_REUSEPORT: a second listener on the web port must fail, not share it.
        Poco::Net::ServerSocket socket;
        // The default IPAddress is the IPv4 wildcard, so the port is bound on every interface,
        // with address reuse on.
        socket.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), kWebPort), true, false);
        socket.listen(webserver::kListenBacklog);
        // The HTTP server takes ownership of the factory created with new.
        webServer = std::make_unique<Poco::Net::HTTPServer>(new AppRequestHandlerFactory(state, services), *pool, socket,
                                                            webserver::params());
        webServer->start();
    } catch (const Poco::IOException& e) {
        // Network exceptions are IOExceptions, and Poco reports a taken port as a plain one.
        log.error("HTTP server start failed: " + e.displayText());
        // Stops whatever has started so far before main returns 1.
        _shutdown();
        return 1;
    } catch (const Poco::Exception& e) {
        log.error("HTTP server error: " + e.displayText());
        _shutdown();
        return 1;
    }

    // Only the first started server announces the web port.
    if (!rtpServers.empty()) rtpServers.front()->announceHttp(kWebPort);

    std::cout << "Quorvanta MIDI v" << kVersion << " -- http://127.0.0.1:" << kWebPort << "\n" << std::flush;
    log.information("Listening on http://127.0.0.1:" + std::to_string(kWebPort));

    SurfaceServices surfaceServices;
    surfaceServices.router = router.get();
    surfaceServices.usb = usb.get();
    surfaceServices.icons = icons.get();
    surfaceServices.io = io.get();
    surfaceServices.settings = settings.get();
    surfaceServices.mapper = mapper.get();
    surfaceServices.servers = started;
    // Built only after the web server is up, given the iCON input port that was opened at startup,
    // if any.
    surfaceWatch = std::make_unique<SurfaceWatchdog>(std::move(surfaceServices), iconPortIn);

    running = true;
    // running is set before the thread starts, so its loop does not end at once.
    watchdog = std::thread([this] { _watchdogLoop(); });

    waitForTerminationRequest();
    _shutdown();
    return 0;
}

std::vector<RtpMidiServer*> MidiService::_startRtpServers(const std::vector<RtpServerCfg>& configs) {
    MidiRouter* virtRoute = router.get();
    std::vector<RtpMidiServer*> started;
    for (const auto& cfg : configs) {
        // One server per config section, each with its own control port and the 25 virtual ports
        // from cfg.virtBase.
        auto server = std::make_unique<RtpMidiServer>(bus.get(), cfg.port, cfg.virtBase, cfg.name);
        server->setMidiRouteCallback(
            [virtRoute](int port, const std::vector<unsigned char>& bytes) { virtRoute->routeFromVirt(port, bytes); });
        // A server that fails to start is logged and left out while the rest still start, so the
        // list may end up empty.
        if (!server->start()) {
            logger().error("RTP-MIDI server failed to start on port " + std::to_string(cfg.port));
            continue;
        }
        started.push_back(server.get());
        // rtpServers owns the servers; started holds the same pointers in the same order.
        rtpServers.push_back(std::move(server));
    }
    return started;
}

void MidiService::_restoreNamedRoutes() {
    if (settings) {
        for (const auto& r : settings->listRoutes()) router->setNamedRoute({r.kindA, r.nameA, r.kindB, r.nameB});
        for (const auto& s : settings->listSurfaces())
            if (s.motorFaderEcho && !s.kind.empty() && !s.name.empty())
                router->setNamedMotorFaderEcho({s.kind, s.name}, true);
    }
    for (auto& server : rtpServers) {
        // Asked once per server, but each server gets the same name; an empty name leaves a
        // server's name as it was.
        const std::string name = router->preferredRtpName();
        if (!name.empty()) server->setSessionName(name);
    }
}

void MidiService::_openStores() {
    auto& log = logger();
    try {
        // Each store opens on its own: a failure leaves that pointer null and the others still
        // open.
        settings = std::make_unique<SettingsStore>(dataPath("settings.json"));
    } catch (const std::exception& e) {
        log.error(std::string("SettingsStore init failed: ") + e.what());
    }
    try {
        matrix = std::make_unique<MatrixStore>(dataPath("matrix.json"));
        // The callback captures the bus pointer and broadcasts only a fixed matrix notice.
        matrix->onChange = [globalBus = bus.get()] {
            if (globalBus) globalBus->broadcast("{\"type\":\"matrix\"}");
        };
    } catch (const std::exception& e) {
        log.error(std::string("MatrixStore init failed: ") + e.what());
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
        // With no inputs, the empty input list is also passed as the outputs, so outputNames is
        // never queried.
        const auto found = scanSurfacePortsByName(inputs, inputs.empty() ? inputs : usb->outputNames());
        // A negative input port means no surface was found; the scanned ports then keep the values
        // they had.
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
    // The driver sends on the scanned output port and is registered with the router under the
    // scanned input port.
    auto driver = std::make_shared<IconControl>(scannedIconOut);
    router->setIconControl(driver, scannedIconIn);
    // The device init and idle reset are sent only when the output opened.
    if (driver->openOutput()) {
        driver->initDevice();
        driver->resetToIdle();
    }
    // Registered even when the output did not open: the watchdog reopens it.
    icons->set(scannedIconIn, driver);
    iconPortIn = scannedIconIn;
}

void MidiService::_waitBeforeSurfaces() {
    logger().information("Startup: waiting 5s before initializing connected surfaces...");
    // A termination request cuts the wait short; the frame's wait then picks it up at once.
    for (int waited = 0; waited < kSurfaceWaitMs && !terminationPending(); waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void MidiService::_watchdogLoop() {
    try {
        surfaceWatch->begin();
    } catch (const std::exception& e) {
        logger().warning(std::string("watchdog start: ") + e.what());
    }
    while (running) {
        // 100 ms slices let _shutdown's join wait about 100 ms beyond any running pass, while a
        // pass starts about every 3 s.
        for (int slice = 0; slice < 30 && running; ++slice)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!running) break;
        // Exceptions from a pass are logged and the loop keeps going.
        try {
            _watchdogPass();
        } catch (const std::exception& e) {
            logger().warning(std::string("watchdog pass failed: ") + e.what());
        } catch (...) {
            logger().warning("watchdog pass failed (unknown)");
        }
    }
}

void MidiService::_watchdogPass() {
    // The three router steps are given the I/O worker, so their port work can run there rather
    // than on this thread; only surfaceWatch->pass runs here.
    router->resyncNamedRoutesAsync(*io);
    router->resyncMotorFaderEchoAsync(*io);
    router->retryFailedOutputsAsync(*io);
    surfaceWatch->pass();
}

void MidiService::_shutdown() {
    logger().information("Shutting down...");
    // running is cleared and the watchdog joined before the worker stops, so no new pass starts
    // during teardown.
    running = false;
    if (watchdog.joinable()) watchdog.join();
    // stop runs the jobs already queued before it returns.
    if (io) io->stop();
    if (webServer) {
        try {
            webServer->stop();
        } catch (const Poco::Exception& e) {
            logger().error("HTTP stop error: " + e.displayText());
        }
    }
    if (wsControl) wsControl->stop();
    if (mapper) mapper->stop();
    // The web server stops before the components its handlers point at; USB and the router stop
    // last because RTP and USB input route into the router.
    for (auto& server : rtpServers) server->stop();
    if (usb) usb->stop();
    if (router) router->stop();
}
