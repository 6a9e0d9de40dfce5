#include "mapper/BackendMapper.h"
#include "mapper/MapperSettingsView.h"

#include "console/DhdClient.h"
#include "console/DhdManager.h"
#include "console/DhdProtocol.h"
#include "console/EmberManager.h"
#include "console/EmberPlusClient.h"
#include "core/Endpoint.h"
#include "core/SurfaceModel.h"
#include "core/UsbPortNames.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "rtp/RtpMidiServer.h"
#include "surfaces/IconHolderMap.h"
#include "surfaces/SurfaceWiring.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <pthread.h>
#include <map>
#include <set>
#include <type_traits>

namespace {

using Btn = IconControl::Btn;

constexpr int kStrips = 8;
constexpr int kFaderTop = 16383;
constexpr double kDeadBandDb = 0.15;
constexpr int kPickUpWindow = 65;
constexpr std::int64_t kMeterResendMs = 200;
constexpr std::int64_t kLocalMoveGraceMs = 500;
constexpr std::int64_t kBlinkMs = 500;
constexpr int kReleaseTicks = 2;
// The largest level whose text fits its four characters without losing digits.
constexpr double kLargestShownDb = 9999.0;

// Note bands of the strip buttons; the strip is the note minus the band.
constexpr int kRecBand = 0;
constexpr int kSoloBand = 8;
constexpr int kMuteBand = 16;
constexpr int kSelectBand = 24;
constexpr int kVPotPushBand = 32;
constexpr int kTouchBand = 104;

Poco::Logger& log() { return Poco::Logger::get("BackendMapper"); }

std::string errorText(const std::exception& e) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e)) return poco->displayText();
    return e.what();
}

Btn note(int band, int strip) { return static_cast<Btn>(band + strip); }

bool validDhdHost(const std::string& host) { return !DhdProtocol::splitHostPort(host).first.empty(); }

bool validEmberHost(const std::string& host) { return EmberPlusClient::parseHostText(host).has_value(); }

// Runs one callback (surface input, wiring completion) unless the mapping has stopped;
// nothing escapes onto the thread that delivers it.
template <typename Gate, typename Fn>
void guarded(const std::shared_ptr<Gate>& gate, Fn fn) {
    std::shared_lock<std::shared_mutex> lock(gate->lock);
    if (!gate->open) return;
    try {
        fn();
    } catch (const std::exception& e) {
        log().warning("BackendMapper: callback: " + errorText(e));
    } catch (...) {
        log().warning("BackendMapper: callback (unknown error)");
    }
}

// Replaces one callback under the driver's state lock; the old one is destroyed after it.
template <typename Fn>
void exchangeCallback(IconControl& icon, Fn IconControl::*slot, Fn fn) {
    Fn old;
    {
        std::lock_guard<std::mutex> lock(icon.stateMutex);
        old = std::move(icon.*slot);
        icon.*slot = std::move(fn);
    }
}

}  // namespace

// ---------------------------------------------------------------- views of the settings

// What one tick reads of the outside once, however many surfaces it looks for.
struct BackendMapper::TickView {
    std::shared_ptr<const SettingsView> settings;
    std::optional<std::vector<std::string>> usbInputs;
    std::optional<std::vector<MidiSendTarget::PeerInfo>> rtpPeers;
    bool fromTimer = false;  // may take the USB port names the timer read lately
};

std::shared_ptr<const BackendMapper::SettingsView> BackendMapper::_settingsView() {
    if (!settings) return nullptr;
    // Read the count first: a change racing with the reads below only costs a re-read.
    const std::uint64_t generation = settings->changeCount();
    {
        std::lock_guard<std::mutex> lock(settingsViewLock);
        if (settingsView && settingsView->generation == generation) return settingsView;
    }
    auto view = std::make_shared<SettingsView>();
    view->generation = generation;
    view->cores = settings->list();
    for (const auto& core : view->cores) view->coreById.emplace(core.id, core);
    view->surfaces = settings->listSurfaces();
    std::lock_guard<std::mutex> lock(settingsViewLock);
    settingsView = view;
    return view;
}

std::optional<CoreRecord> BackendMapper::_core(const std::string& coreId) {
    auto view = _settingsView();
    if (!view) return std::nullopt;
    if (const CoreRecord* core = view->core(coreId)) return *core;
    return std::nullopt;
}

// ---------------------------------------------------------------- strips and entities

void BackendMapper::Strip::reset() {
    const bool keepAssigned = assigned;
    std::string keepCore = std::move(coreId);
    const int keepFader = faderId;
    const std::int64_t keepRelease = touchReleaseMs;
    const std::int64_t keepMove = localMoveMs;
    *this = Strip{};
    assigned = keepAssigned;
    coreId = std::move(keepCore);
    faderId = keepFader;
    touchReleaseMs = keepRelease;
    localMoveMs = keepMove;
    blanked = false;
}

void BackendMapper::Strip::forgetShown() {
    lastMcu = kNoPosition;
    lastDb = kNoDb;
    pickedUp = false;
    lastSurfacePos = -1;
    lastMeter = -1;
    lastMeterMs = 0;
    ledOn = ledSolo = ledMute = ledRec = false;
    lastLabel.clear();
    labelShown = false;
    lastDbText.clear();
}

void BackendMapper::SurfaceEntity::resetAll() {
    for (auto& strip : strips) strip.reset();
    colorKey.clear();
    lastFullMs = 0;
}

// ---------------------------------------------------------------- value laws

int BackendMapper::_dbToMcu(double db, FaderCurve curve) {
    if (std::isnan(db)) return 0;
    double x;
    if (db < 0)
        x = curve.unity * std::pow(10.0, db / 40.0);
    else if (curve.unity < 1 && curve.maxDb > 0)
        x = curve.unity + (db / curve.maxDb) * (1 - curve.unity);
    else
        x = curve.unity;
    const double scaled = x * kFaderTop;
    if (!(scaled > 0)) return 0;
    return static_cast<int>(std::round(std::min(scaled, static_cast<double>(kFaderTop))));
}

double BackendMapper::_mcuToDb(int position, FaderCurve curve) {
    const double d = static_cast<double>(std::clamp(position, 0, kFaderTop)) / kFaderTop;
    double db;
    if (d >= curve.unity)
        db = (curve.unity < 1 && curve.maxDb > 0) ? curve.maxDb * (d - curve.unity) / (1 - curve.unity) : 0.0;
    else if (d > 0)
        db = 40.0 * std::log10(d / curve.unity);
    else
        db = kBottomDb;
    return std::round(db * 10.0) / 10.0;
}

int BackendMapper::_meterLevel(double db) {
    if (std::isnan(db)) return 0;
    if (db >= 0) return 12;
    return static_cast<int>(std::clamp(std::floor((db + 36.0) / 3.0), 0.0, 12.0));
}

int BackendMapper::_dbToVPotPos(double db) {
    if (std::isnan(db)) return 0;
    // Two-dB bands, each holding its upper bound: up to -11, up to -9, ... up to +9, above.
    for (int position = 0; position < 11; ++position)
        if (db <= -11.0 + 2.0 * position) return position;
    return 11;
}

int BackendMapper::vpotPosForMcu(int position) {
    return _dbToVPotPos(_mcuToDb(std::clamp(position, 0, kFaderTop), kFader100mm));
}

std::string BackendMapper::_fmtDb(double db) {
    std::string text;
    if (!(db >= -60.0)) {
        text = "-inf";
    } else if (db == 0.0) {
        text = "0";
    } else {
        db = std::min(db, kLargestShownDb);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, (db >= -9.95 && db < 99.95) ? "%.1f" : "%.0f", db);
        text = buffer;
    }
    if (text.size() < 4) text.insert(0, 4 - text.size(), ' ');
    if (text.size() > 4) text = text.substr(text.size() - 4);
    return text + " dB";
}

std::string BackendMapper::_colorHash(const std::array<IconControl::TrackColor, 8>& colors) {
    std::string key;
    key.reserve(24);
    for (const auto& c : colors) {
        key.push_back(static_cast<char>(c.r));
        key.push_back(static_cast<char>(c.g));
        key.push_back(static_cast<char>(c.b));
    }
    return key;
}

std::int64_t BackendMapper::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count();
}

const DhdFader* BackendMapper::_findFader(const std::vector<DhdFader>& faders, int index) {
    if (index < 0) return nullptr;
    for (const auto& f : faders)
        if (f.index == index) return &f;
    return nullptr;
}

std::vector<DhdFader> BackendMapper::_emberToFaders(const std::vector<EmberChannelState>& channels) {
    std::vector<DhdFader> faders;
    faders.reserve(channels.size());
    for (const auto& ch : channels) {
        DhdFader f;
        f.index = ch.index;
        f.label = ch.label;
        f.fader = ch.fader;
        f.on = ch.on;
        f.pfl1 = ch.pfl;
        f.meters = {DhdFader::kNoMeterDb, DhdFader::kNoMeterDb};
        faders.push_back(std::move(f));
    }
    return faders;
}

// ---------------------------------------------------------------- life cycle

BackendMapper::BackendMapper(SettingsStore* settings_, MatrixStore* matrix_, DhdManager* dhd_, EmberManager* ember_,
                             std::shared_ptr<IconHolderMap> icons_, MidiEventBus* bus_, MidiUsb* usb_,
                             std::vector<RtpMidiServer*> rtpServers_, MidiRouter* router_, MidiIoWorker* worker_,
                             Clock& clock_)
    : settings(settings_),
      matrix(matrix_),
      dhd(dhd_),
      ember(ember_),
      icons(std::move(icons_)),
      bus(bus_),
      usb(usb_),
      rtpServers(rtpServers_.begin(), rtpServers_.end()),
      router(router_),
      worker(worker_),
      clock(clock_) {}

BackendMapper::~BackendMapper() { stop(); }

void BackendMapper::start() {
    if (thread.joinable()) return;
    {
        std::unique_lock<std::shared_mutex> lock(gate->lock);
        gate->open = true;
    }
    refresh();
    timerWake.reset();
    // A core that turns fader select on needs the tick at once.
    if (settings) settings->addChangeWakeup(&timerWake);
    thread = std::thread([this] { _timerRun(); });
    pthread_setname_np(thread.native_handle(), "qv-mapper");  // tells it apart in a profile
}

void BackendMapper::stop() {
    timerWake.stop();
    if (thread.joinable()) {
        thread.join();
        if (settings) settings->removeChangeWakeup(&timerWake);
    }
    {
        // Waits for callbacks already running; later ones do nothing.
        std::unique_lock<std::shared_mutex> lock(gate->lock);
        gate->open = false;
    }
    std::lock_guard<std::mutex> lock(surfacesLock);
    for (auto& entity : surfaces) {
        std::shared_ptr<IconControl> icon;
        {
            std::lock_guard<std::mutex> entityLock(entity->lock);
            icon = std::move(entity->icon);
            entity->callbacksInstalled = false;
        }
        if (icon) _removeCallbacks(*icon);
    }
    surfaces.clear();
}

void BackendMapper::_timerRun() {
    constexpr Clock::Micros period = std::chrono::milliseconds(kTickMs);
    Clock::Micros next = clock.now() + period;
    bool busy = true;
    for (;;) {
        // With nothing to sync only the periodic refresh is due, so the timer sleeps
        // through the empty ticks; new work (a refresh that made an entity, a settings
        // change) wakes it back onto its 100 ms grid.
        const int skip = busy ? 0 : kRefreshEveryTicks - 1 - tick % kRefreshEveryTicks;
        const Clock::Micros due = next + period * skip;
        if (!timerWake.waitUntil(clock, due)) return;
        if (const auto t = clock.now(); t < due) {
            if (!busy) {
                // The empty ticks that passed still count towards the refresh.
                for (; next < t; next += period) ++tick;
                busy = true;
            }
            continue;
        }
        tick += skip;
        tickOnce();
        busy = _tickHasWork();
        next = due + period;
        // After a long tick the next one comes a whole period later, not in a burst.
        if (const auto t = clock.now(); next < t) next = t + period;
    }
}

bool BackendMapper::_tickHasWork() {
    if (!surfaceEntities().empty()) return true;
    if (!settings || !dhd) return false;
    try {
        const auto view = _settingsView();
        return view && std::any_of(view->cores.begin(), view->cores.end(), _selectsFaders);
    } catch (const std::exception&) {
        return true;  // the next tick reports it
    }
}

void BackendMapper::tickOnce() {
    try {
        if (++tick % kRefreshEveryTicks == 0) refresh();
        _syncAll();
    } catch (const std::exception& e) {
        log().warning("BackendMapper tick error: " + errorText(e));
    } catch (...) {
        log().warning("BackendMapper tick error (unknown)");
    }
}

std::vector<std::shared_ptr<BackendMapper::SurfaceEntity>> BackendMapper::surfaceEntities() {
    std::lock_guard<std::mutex> lock(surfacesLock);
    return surfaces;
}

// ---------------------------------------------------------------- refresh

void BackendMapper::refresh() {
    if (!settings || !matrix) return;
    std::shared_ptr<const SettingsView> view;
    try {
        view = _settingsView();
    } catch (const std::exception& e) {
        log().warning("BackendMapper: refresh() core list: " + errorText(e));
    }
    std::vector<MatrixConnection> connections;
    try {
        connections = matrix->list();
    } catch (const std::exception& e) {
        log().warning("BackendMapper: refresh() matrix list: " + errorText(e));
    }

    std::map<std::pair<std::string, std::string>, std::array<const MatrixConnection*, kStrips>> groups;
    for (const auto& c : connections) {
        if (!view || !view->core(c.coreId) || c.mc < 0 || c.mc >= kStrips) continue;
        auto& group = groups.try_emplace({c.surfaceKind, c.surfaceName}).first->second;
        group[static_cast<std::size_t>(c.mc)] = &c;
    }

    std::vector<std::shared_ptr<IconControl>> toIdle;
    {
        std::lock_guard<std::mutex> pass(passLock);
        std::lock_guard<std::mutex> listLock(surfacesLock);
        std::vector<std::shared_ptr<SurfaceEntity>> next;
        for (const auto& [key, group] : groups) {
            const auto& [kind, name] = key;
            std::shared_ptr<SurfaceEntity> entity;
            for (const auto& e : surfaces)
                if (e->kind == kind && e->name == name) entity = e;
            if (!entity) {
                entity = std::make_shared<SurfaceEntity>();
                entity->kind = kind;
                entity->name = name;
                entity->resetAll();
                log().information("BackendMapper: new surface entity " + kind + "/" + name);
            }
            const SettingsStore::SurfaceRecord* record = nullptr;
            if (view)
                for (const auto& r : view->surfaces)
                    if (r.kind == kind && r.name == name) {
                        record = &r;
                        break;
                    }
            const bool icon = isIconSurfaceName(name);
            std::lock_guard<std::mutex> lock(entity->lock);
            const bool motor = record ? record->motorFader : icon;
            const FaderCurve curve = (!record || record->fader100mm) ? kFader100mm : kFaderLinear;
            if (motor != entity->motorFader || !(curve == entity->curve))
                for (auto& s : entity->strips) {
                    s.lastMcu = kNoPosition;
                    s.lastDb = kNoDb;
                    s.pickedUp = false;
                    s.lastSurfacePos = -1;
                }
            entity->motorFader = motor;
            entity->curve = curve;
            entity->vpotSelect = record ? record->vpotSelect : icon;
            entity->lcd = entity->meters = entity->rings = entity->colors = icon;
            for (int i = 0; i < kStrips; ++i) {
                Strip& s = entity->strips[static_cast<std::size_t>(i)];
                const MatrixConnection* c = group[static_cast<std::size_t>(i)];
                if (c) {
                    if (s.assigned && s.coreId == c->coreId && s.faderId == c->faderId) continue;
                    s.assigned = true;
                    s.coreId = c->coreId;
                    s.faderId = c->faderId;
                    s.reset();
                } else if (s.assigned) {
                    s.assigned = false;
                    s.reset();
                }
            }
            next.push_back(entity);
        }
        for (const auto& old : surfaces) {
            if (std::find(next.begin(), next.end(), old) != next.end()) continue;
            std::shared_ptr<IconControl> icon;
            {
                std::lock_guard<std::mutex> lock(old->lock);
                icon = std::move(old->icon);
                old->callbacksInstalled = false;
            }
            if (!icon) continue;
            _removeCallbacks(*icon);
            toIdle.push_back(std::move(icon));
        }
        // A timer asleep for want of entities has work now.
        if (surfaces.empty() && !next.empty()) timerWake.notify();
        surfaces.swap(next);
    }
    for (const auto& icon : toIdle) icon->resetToIdle();
}

// ---------------------------------------------------------------- finding and wiring surfaces

const SettingsStore::SurfaceRecord* BackendMapper::_surfaceRecord(const SettingsView* view, int port) const {
    if (!view) return nullptr;
    for (const auto& r : view->surfaces)
        if (r.portIn == port) return &r;
    return nullptr;
}

bool BackendMapper::_isPortRoutedToMapper(const SettingsView* view, int port) const {
    if (!settings) return true;
    if (!view) return false;
    for (const auto& r : view->surfaces)
        if (r.portIn == port && routeTarget(r.routeTo) == RouteTarget::Mapper) return true;
    return false;
}

bool BackendMapper::_isPortRoutedToMapper(int port) {
    auto view = _settingsView();
    return _isPortRoutedToMapper(view.get(), port);
}

int BackendMapper::_resolveUsbPortByName(TickView& view, const std::string& name) {
    if (!usb || !icons || name.empty()) return -1;
    const std::vector<int> active = icons->activePorts();
    for (int port : active) {
        if (port >= MidiRouter::kFirstVirtualPort) continue;
        if (!view.usbInputs) view.usbInputs = view.fromTimer ? _timerUsbInputs(active) : usb->inputNames();
        const auto& inputs = *view.usbInputs;
        const std::string portName = port < static_cast<int>(inputs.size()) ? inputs[static_cast<std::size_t>(port)] : "";
        if (baseUsbPortName(portName) != name) continue;
        return _isPortRoutedToMapper(view.settings.get(), port) ? port : -1;
    }
    return -1;
}

// Reading the port names is the dearest part of an idle tick (on JACK every name is one
// look-up in the server's graph), so the timer reads them again only once a second, or at
// once when a surface driver came or went: a unit that moves is registered anew.
std::vector<std::string> BackendMapper::_timerUsbInputs(const std::vector<int>& active) {
    const std::int64_t t = now();
    if (!usbNames.valid || usbNames.ports != active || t - usbNames.readMs >= kUsbNamesMaxAgeMs) {
        usbNames.names = usb->inputNames();
        usbNames.ports = active;
        usbNames.readMs = t;
        usbNames.valid = true;
    }
    return usbNames.names;
}

int BackendMapper::_resolveRtpPortByName(TickView& view, const std::string& name) {
    if (name.empty()) return -1;
    if (!view.rtpPeers) {
        view.rtpPeers.emplace();
        for (MidiSendTarget* server : rtpServers)
            if (server)
                for (auto& peer : server->peers()) view.rtpPeers->push_back(std::move(peer));
    }
    int port = -1;
    std::int64_t latest = 0;
    for (const auto& peer : *view.rtpPeers)
        if (peer.status == PeerState::Connected && peer.name == name && (port < 0 || peer.connectedAtMs >= latest)) {
            port = peer.virtPort;
            latest = peer.connectedAtMs;
        }
    if (port < 0) return -1;
    return _isPortRoutedToMapper(view.settings.get(), port) ? port : -1;
}

int BackendMapper::_resolveUsbPortByName(const std::string& name) {
    TickView view{_settingsView(), {}, {}, false};
    return _resolveUsbPortByName(view, name);
}

int BackendMapper::_resolveRtpPortByName(const std::string& name) {
    TickView view{_settingsView(), {}, {}, false};
    return _resolveRtpPortByName(view, name);
}

std::shared_ptr<IconControl> BackendMapper::_ensureSurfaceWired(int port) {
    if (port < 0 || !icons || !router || !settings) return nullptr;
    auto view = _settingsView();
    const SettingsStore::SurfaceRecord* record = _surfaceRecord(view.get(), port);
    if (!_isPortRoutedToMapper(view.get(), port) || !record) return nullptr;
    return wireSurface(*icons, *router, rtpServers, port, record->portOut);
}

std::shared_ptr<IconControl> BackendMapper::_ensureSurfaceWiredAsync(int port) {
    if (port < 0 || !icons || !router || !settings || !worker) return nullptr;
    auto view = _settingsView();
    const SettingsStore::SurfaceRecord* record = _surfaceRecord(view.get(), port);
    if (!_isPortRoutedToMapper(view.get(), port) || !record) return nullptr;
    // A reopened driver has just been sent its idle picture: whatever the mapping sent
    // before is gone from the surface, so the next tick sends everything again.
    auto resend = [g = gate, self = this, port](bool) {
        guarded(g, [&] {
            for (const auto& entity : self->surfaceEntities())
                if (entity->port.load() == port) {
                    std::lock_guard<std::mutex> lock(entity->lock);
                    entity->resetAll();
                }
        });
    };
    return wireSurfaceAsync(*icons, *router, rtpServers, port, record->portOut, *worker, resend);
}

// ---------------------------------------------------------------- reinitialising

void BackendMapper::_reinit(const std::vector<std::shared_ptr<SurfaceEntity>>& entities) {
    for (const auto& entity : entities) {
        std::shared_ptr<IconControl> icon;
        {
            std::lock_guard<std::mutex> lock(entity->lock);
            icon = entity->icon;
        }
        if (icon) {
            icon->resetToIdle();
            icon->initDevice();
        }
        std::lock_guard<std::mutex> lock(entity->lock);
        entity->resetAll();
    }
}

void BackendMapper::reinitAllSurfaces() {
    const auto entities = surfaceEntities();
    _reinit(entities);
    log().information("BackendMapper: re-initializing all surfaces (" + std::to_string(entities.size()) +
                      " surface(s))");
}

void BackendMapper::reinitSurface(int port) {
    _ensureSurfaceWired(port);
    std::vector<std::shared_ptr<SurfaceEntity>> found;
    for (const auto& entity : surfaceEntities())
        if (entity->port.load() == port) found.push_back(entity);
    _reinit(found);
    if (!found.empty())
        log().information("BackendMapper: re-initializing surface port " + std::to_string(port) + " (" +
                          std::to_string(found.size()) + " surface(s))");
}

// ---------------------------------------------------------------- console access

std::shared_ptr<DhdClient> BackendMapper::_dhdClient(const CoreRecord& core) {
    if (!dhd || !validDhdHost(core.host)) return nullptr;
    try {
        // Follows a changed host or token at once; the manager retires the old client off this
        // thread. DHD clients are made elsewhere, never here: a core deleted meanwhile gets none.
        return dhd->follow(core.id, core.host, core.token).client;
    } catch (const std::exception& e) {
        log().warning("BackendMapper: DHD getOrCreate: " + errorText(e));
        return nullptr;
    }
}

std::shared_ptr<EmberPlusClient> BackendMapper::_emberClient(const CoreRecord& core) {
    if (!ember || !validEmberHost(core.host)) return nullptr;
    return ember->getOrCreate(core.id, core.host).client;
}

std::optional<std::vector<DhdFader>> BackendMapper::_readFaders(const CoreRecord& core) {
    if (core.connMode == "dhd") {
        if (auto client = _dhdClient(core)) {
            // A console gone past one reconnect attempt shows as gone, as a lost Ember+ provider does.
            auto picture = client->picture();
            if (picture.away) return std::vector<DhdFader>();
            return std::move(picture.faders);
        }
    } else if (core.connMode == "ember") {
        if (auto client = _emberClient(core)) return _emberToFaders(client->snapshot());
    }
    return std::nullopt;
}

bool BackendMapper::_lookupFader(const std::string& coreId, int faderId, DhdFader& out) {
    if (faderId < 0 || coreId.empty()) return false;
    try {
        const auto core = _core(coreId);
        if (!core) return false;
        const auto faders = _readFaders(*core);
        if (!faders) return false;
        const DhdFader* f = _findFader(*faders, faderId);
        if (!f) return false;
        out = *f;
        return true;
    } catch (const std::exception& e) {
        log().warning("BackendMapper: _lookupFader: " + errorText(e));
        return false;
    }
}

std::string BackendMapper::_findFaderLabel(const std::string& coreId, int faderId) {
    if (faderId < 0 || coreId.empty()) return {};
    try {
        const auto core = _core(coreId);
        if (!core) return {};
        const auto faders = _readFaders(*core);
        if (!faders) return {};
        const DhdFader* f = _findFader(*faders, faderId);
        return f ? f->label : std::string();
    } catch (const std::exception& e) {
        log().warning("BackendMapper: _findFaderLabel: " + errorText(e));
        return {};
    }
}

template <typename DhdSend, typename EmberSend>
void BackendMapper::_send(const std::string& coreId, int faderId, const char* what, DhdSend dhdSend,
                          EmberSend emberSend) {
    if (faderId < 0) return;
    const auto core = _core(coreId);
    if (!core) return;
    if (core->connMode == "dhd") {
        auto client = _dhdClient(*core);
        if (!client) return;
        try {
            dhdSend(*client);
        } catch (const std::exception& e) {
            log().warning(std::string("BackendMapper: DHD ") + what + ": " + errorText(e));
        }
    } else if (core->connMode == "ember") {
        if constexpr (!std::is_same_v<EmberSend, std::nullptr_t>) {
            try {
                if (auto client = _emberClient(*core)) emberSend(*client);
            } catch (const std::exception& e) {
                log().warning(std::string("BackendMapper: Ember ") + what + ": " + errorText(e));
            }
        }
    }
}

void BackendMapper::_coreSendFaderRaw(const std::string& coreId, int faderId, double db) {
    // Only a finite level inside the console's range ever leaves the mapping; anything
    // else is refused, never bent into range.
    if (!DhdProtocol::isUsableLevel(db)) {
        log().warning("BackendMapper: fader level refused for " + coreId + "/" + std::to_string(faderId) + ": " +
                      std::to_string(db));
        return;
    }
    const double level = db;
    _send(
        coreId, faderId, "setFader", [&](DhdClient& c) { c.setFader(faderId, level); },
        [&](EmberPlusClient& c) { c.setFader(faderId, level); });
}

void BackendMapper::_coreSendOnRaw(const std::string& coreId, int faderId, bool on) {
    _send(
        coreId, faderId, "setOn", [&](DhdClient& c) { c.setOn(faderId, on); },
        [&](EmberPlusClient& c) { c.setOn(faderId, on); });
}

void BackendMapper::_coreSendPflRaw(const std::string& coreId, int faderId, bool on) {
    _send(
        coreId, faderId, "setPfl", [&](DhdClient& c) { c.setPfl(faderId, on); },
        [&](EmberPlusClient& c) { c.setPfl(faderId, on); });
}

void BackendMapper::_coreSendMuteRaw(const std::string& coreId, int faderId, bool on) {
    _send(coreId, faderId, "setMute", [&](DhdClient& c) { c.setMute(faderId, on); }, nullptr);
}

void BackendMapper::_coreSendRecordRaw(const std::string& coreId, int faderId, bool on) {
    _send(coreId, faderId, "setRecord", [&](DhdClient& c) { c.setRecord(faderId, on); }, nullptr);
}

void BackendMapper::_coreSendSoloRaw(const std::string& coreId, int faderId, bool on) {
    _send(coreId, faderId, "setSolo", [&](DhdClient& c) { c.setSolo(faderId, on); }, nullptr);
}

void BackendMapper::_coreSendSelRaw(const std::string& coreId, int faderId, bool on) {
    _send(coreId, faderId, "setSel", [&](DhdClient& c) { c.setSel(faderId, on); }, nullptr);
}

// ---------------------------------------------------------------- the tick

void BackendMapper::_syncAll() {
    _syncFaderSelCores();

    std::lock_guard<std::mutex> pass(passLock);
    const auto entities = surfaceEntities();
    TickView view{_settingsView(), {}, {}, true};

    std::set<std::string> coreIds;
    for (const auto& entity : entities) {
        std::lock_guard<std::mutex> lock(entity->lock);
        for (const auto& s : entity->strips)
            if (s.assigned) coreIds.insert(s.coreId);
    }
    FaderLists lists;
    for (const auto& id : coreIds) {
        const CoreRecord* core = view.settings ? view.settings->core(id) : nullptr;
        if (!core) continue;
        try {
            if (auto faders = _readFaders(*core)) lists.emplace(id, std::move(*faders));
        } catch (const std::exception& e) {
            if (core->connMode != "ember") throw;
            log().warning("BackendMapper: Ember getOrCreate: " + errorText(e));
        }
    }
    for (const auto& entity : entities) _attachAndSync(entity, view, lists);
}

void BackendMapper::_attachAndSync(const std::shared_ptr<SurfaceEntity>& entity, TickView& view,
                                   const FaderLists& lists) {
    auto detach = [&](bool always) {
        std::shared_ptr<IconControl> old;
        {
            std::lock_guard<std::mutex> lock(entity->lock);
            if (!always && !entity->callbacksInstalled) return false;
            old = entity->icon;
        }
        if (old) _removeCallbacks(*old);
        return true;
    };

    const int port = endpointKind(entity->kind) == EndpointKind::Usb ? _resolveUsbPortByName(view, entity->name)
                                                                      : _resolveRtpPortByName(view, entity->name);
    if (port != entity->port.load()) {
        detach(true);
        std::lock_guard<std::mutex> lock(entity->lock);
        entity->callbacksInstalled = false;
        entity->icon = nullptr;
        entity->port = port;
        entity->resetAll();
    }
    if (port >= 0) _ensureSurfaceWiredAsync(port);
    std::shared_ptr<IconControl> driver = (port >= 0 && icons) ? icons->get(port) : nullptr;

    if (!driver) {
        if (detach(false)) {
            std::lock_guard<std::mutex> lock(entity->lock);
            entity->callbacksInstalled = false;
            entity->icon = nullptr;
            entity->resetAll();
        }
        return;
    }

    bool changed;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        changed = entity->icon != driver;
    }
    if (changed) {
        detach(true);
        std::lock_guard<std::mutex> lock(entity->lock);
        entity->callbacksInstalled = false;
        entity->icon = driver;
        entity->resetAll();
    }
    driver->setBus(bus, port);
    bool installed;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        installed = entity->callbacksInstalled;
    }
    if (!installed) {
        _setSurfaceCallbacks(entity, driver);
        {
            std::lock_guard<std::mutex> lock(entity->lock);
            entity->callbacksInstalled = true;
        }
        // A USB surface is initialised on this tick and sent its picture from the next.
        if (driver->usbOutputPort() >= 0) {
            driver->initDevice();
            return;
        }
    }
    _syncSurfaceChannels(entity, driver, lists);
}

void BackendMapper::_syncSurfaceChannels(const std::shared_ptr<SurfaceEntity>& entity,
                                         const std::shared_ptr<IconControl>& icon, const FaderLists& lists) {
    struct Work {
        bool clear = false;
        bool clearBrowse = false;
        std::optional<int> fader;
        std::optional<std::string> label;
        std::optional<std::string> dbText;
        std::optional<int> ring;
        std::optional<int> meter;
        std::optional<bool> ledOn, ledSolo, ledMute, ledRec;
    };

    const IconControl::State shown = icon->snapshot();
    const std::int64_t t = now();
    const bool oddPhase = (t / kBlinkMs) % 2 != 0;

    std::array<Work, kStrips> work;
    std::array<IconControl::TrackColor, kStrips> colours{};
    bool sendColours = false;
    bool motor, lcd, meters, rings, colors;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        const bool full = t - entity->lastFullMs >= kFullResendMs;
        if (full) entity->lastFullMs = t;
        motor = entity->motorFader;
        lcd = entity->lcd;
        meters = entity->meters;
        rings = entity->rings;
        colors = entity->colors;

        for (int i = 0; i < kStrips; ++i) {
            Strip& s = entity->strips[static_cast<std::size_t>(i)];
            Work& w = work[static_cast<std::size_t>(i)];
            if (s.browseActive && s.browseMs < t - kBrowseWindowMs) {
                s.browseActive = false;
                w.clearBrowse = true;
            }

            const DhdFader* f = nullptr;
            if (s.assigned && s.faderId >= 0)
                if (auto it = lists.find(s.coreId); it != lists.end()) f = _findFader(it->second, s.faderId);
            if (!f) {
                if (!s.blanked) {
                    w.clear = true;
                    s.blanked = true;
                    // Whatever comes back later is sent whole, not just what differs.
                    s.forgetShown();
                }
                continue;
            }
            s.blanked = false;

            bool hold = false;
            if (!s.touched) {
                s.releaseTicks = 0;
            } else if (shown.faderTouched[static_cast<std::size_t>(i)]) {
                s.releaseTicks = 0;
                hold = true;
            } else {
                hold = true;
                if (s.releaseTicks++ >= kReleaseTicks) {
                    s.touched = false;
                    s.releaseTicks = 0;
                    s.touchReleaseMs = t;
                    hold = false;
                }
            }

            double peak = DhdFader::kNoMeterDb;
            for (double m : f->meters)
                if (m > peak) peak = m;
            const int level = _meterLevel(peak);
            if (level != s.lastMeter || (level >= 1 && s.lastMeterMs < t - (kMeterResendMs - 1))) {
                w.meter = level;
                s.lastMeter = level;
                s.lastMeterMs = t;
            }

            // A level the console cannot mean counts as the bottom; it never blocks the dead band.
            const double db = std::isnan(f->fader) ? -std::numeric_limits<double>::infinity() : f->fader;
            if (s.lastMcu == kNoPosition || (!hold && std::abs(db - s.lastDb) > kDeadBandDb)) {
                const int position = _dbToMcu(db, entity->curve);
                s.lastMcu = position;
                s.lastDb = db;
                if (motor) {
                    w.fader = position;
                } else if (s.localMoveMs < t - (kLocalMoveGraceMs - 1)) {
                    s.pickedUp = false;
                    s.lastSurfacePos = -1;
                }
            }

            std::string label = f->label.substr(0, 7);
            if (!s.labelShown || label != s.lastLabel) {
                s.labelShown = true;
                s.lastLabel = label;
                w.label = std::move(label);
            }
            std::string text = _fmtDb(db);
            if (text != s.lastDbText) {
                s.lastDbText = text;
                w.dbText = std::move(text);
                w.ring = _dbToVPotPos(db);
            }

            auto led = [full](bool value, bool& cache, std::optional<bool>& mark) {
                if (full || value != cache) mark = value;
                cache = value;
            };
            led(f->on, s.ledOn, w.ledOn);
            led(f->hasPfl1 ? f->pfl1 : (f->hasSolo && f->solo), s.ledSolo, w.ledSolo);
            led(f->hasMute && f->mute, s.ledMute, w.ledMute);
            led(f->hasRecord && f->record, s.ledRec, w.ledRec);

            auto& c = colours[static_cast<std::size_t>(i)];
            if (f->on && (!f->pfl1 || !oddPhase))
                c = {127, 0, 0};
            else if (f->pfl1)
                c = {0, 0, 127};
            else
                c = {0, 127, 0};
        }

        std::string key = _colorHash(colours);
        if (full || key != entity->colorKey) {
            entity->colorKey = std::move(key);
            sendColours = true;
        }
    }

    for (int i = 0; i < kStrips; ++i) {
        const Work& w = work[static_cast<std::size_t>(i)];
        if (w.clear) {
            if (motor) icon->setFader(i, 0);
            if (lcd) {
                icon->setChannelName(i, "");
                icon->setChannelValue(i, "");
                icon->setLowerChannelName(i, "");
                icon->setLowerChannelValue(i, "");
            }
            if (meters) icon->setMeterLevel(i, 0);
            icon->setLed(note(kSelectBand, i), false);
            icon->setLed(note(kSoloBand, i), false);
            icon->setLed(note(kMuteBand, i), false);
            icon->setLed(note(kRecBand, i), false);
            if (rings) icon->setVPotRing(i, 6, IconControl::VPotMode::Dot);
            continue;
        }
        if (w.clearBrowse && lcd) icon->setLowerChannelName(i, "");
        if (w.fader && motor) icon->setFader(i, *w.fader);
        if (w.label && lcd) icon->setChannelValue(i, *w.label);
        if (w.dbText && lcd) icon->setLowerChannelValue(i, *w.dbText);
        if (w.ring && rings) icon->setVPotRing(i, *w.ring, IconControl::VPotMode::Wrap);
        if (w.meter && meters) icon->setMeterLevel(i, *w.meter);
        if (w.ledOn) icon->setLed(note(kSelectBand, i), *w.ledOn);
        if (w.ledSolo) icon->setLed(note(kSoloBand, i), *w.ledSolo);
        if (w.ledMute) icon->setLed(note(kMuteBand, i), *w.ledMute);
        if (w.ledRec) icon->setLed(note(kRecBand, i), *w.ledRec);
    }
    if (colors && sendColours) icon->setTrackColors(colours);
}

// ---------------------------------------------------------------- surface input

void BackendMapper::_setSurfaceCallbacks(const std::shared_ptr<SurfaceEntity>& entity,
                                         const std::shared_ptr<IconControl>& icon) {
    std::weak_ptr<SurfaceEntity> weak = entity;
    auto g = gate;
    BackendMapper* self = this;
    exchangeCallback(*icon, &IconControl::onFader, std::function<void(int, int)>([g, self, weak](int f, int pos) {
                         guarded(g, [&] {
                             if (auto e = weak.lock()) self->_onFader(e, f, pos);
                         });
                     }));
    exchangeCallback(*icon, &IconControl::onButton,
                     std::function<void(Btn, bool)>([g, self, weak](Btn btn, bool pressed) {
                         guarded(g, [&] {
                             if (auto e = weak.lock()) self->_onButton(e, btn, pressed);
                         });
                     }));
    exchangeCallback(*icon, &IconControl::onVPot, std::function<void(int, int)>([g, self, weak](int v, int delta) {
                         guarded(g, [&] {
                             if (auto e = weak.lock()) self->_onVPot(e, v, delta);
                         });
                     }));
    exchangeCallback(*icon, &IconControl::onDeviceReady, std::function<void()>([g, weak] {
                         guarded(g, [&] {
                             if (auto e = weak.lock()) {
                                 std::lock_guard<std::mutex> lock(e->lock);
                                 e->resetAll();
                             }
                         });
                     }));
}

void BackendMapper::_removeCallbacks(IconControl& icon) {
    exchangeCallback(icon, &IconControl::onFader, std::function<void(int, int)>());
    exchangeCallback(icon, &IconControl::onButton, std::function<void(Btn, bool)>());
    exchangeCallback(icon, &IconControl::onVPot, std::function<void(int, int)>());
    exchangeCallback(icon, &IconControl::onDeviceReady, std::function<void()>());
}

void BackendMapper::_onFader(const std::shared_ptr<SurfaceEntity>& entity, int strip, int position) {
    if (strip < 0 || strip >= kStrips) return;
    std::string coreId;
    int faderId;
    double db;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        // A blank strip stands for no channel: moving its fader moves nothing.
        if (!s.assigned || s.blanked) return;
        if (entity->motorFader) {
            if (!s.touched) return;
        } else if (!s.pickedUp) {
            const int target = s.lastMcu == kNoPosition ? position : s.lastMcu;
            const int previous = s.lastSurfacePos;
            s.lastSurfacePos = position;
            const bool near = std::abs(position - target) < kPickUpWindow;
            const bool crossed = previous >= 0 && (previous < target) != (position < target);
            if (!near && !crossed) return;
            s.pickedUp = true;
        }
        coreId = s.coreId;
        faderId = s.faderId;
        db = _mcuToDb(position, entity->curve);
        s.lastMcu = position;
        s.lastDb = db;
        s.localMoveMs = now();
    }
    _coreSendFaderRaw(coreId, faderId, db);
}

void BackendMapper::_setLed(const std::shared_ptr<SurfaceEntity>& entity, Btn btn, bool on) {
    if (!icons) return;
    if (auto icon = icons->get(entity->port.load())) icon->setLed(btn, on);
}

void BackendMapper::_onButton(const std::shared_ptr<SurfaceEntity>& entity, Btn btn, bool pressed) {
    const int n = static_cast<int>(btn);
    const int band = n & ~7;
    const int strip = n - band;
    if (band == kTouchBand) {
        std::lock_guard<std::mutex> lock(entity->lock);
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        // A release stays a hold until the sync has seen the fader untouched for three
        // ticks, so the motor does not chase console levels the hand has just left behind.
        if (pressed) s.touched = true;
        s.releaseTicks = 0;
        if (!pressed) s.touchReleaseMs = now();
        return;
    }
    if (!pressed) return;
    if (band == kVPotPushBand) {
        _onVPotPush(entity, strip);
        return;
    }
    if (band != kRecBand && band != kSoloBand && band != kMuteBand && band != kSelectBand) return;

    std::string coreId;
    int faderId;
    bool on = false;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        // A blank strip lights nothing and sends nothing.
        if (!s.assigned || s.blanked) return;
        coreId = s.coreId;
        faderId = s.faderId;
        // SELECT inverts what its LED shows, not a fresh reading of the console.
        if (band == kSelectBand) on = s.ledOn = !s.ledOn;
    }
    if (band == kSelectBand) {
        _setLed(entity, btn, on);
        _coreSendOnRaw(coreId, faderId, on);
        return;
    }

    DhdFader f;
    if (!_lookupFader(coreId, faderId, f)) return;
    switch (band) {
        case kRecBand:
            if (!f.hasRecord) return;
            _setLed(entity, btn, !f.record);
            _coreSendRecordRaw(coreId, faderId, !f.record);
            break;
        case kSoloBand: {
            bool value;
            if (f.hasPfl1) {
                value = !f.pfl1;
                _coreSendPflRaw(coreId, faderId, value);
            } else if (f.hasSolo) {
                value = !f.solo;
                _coreSendSoloRaw(coreId, faderId, value);
            } else {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(entity->lock);
                entity->strips[static_cast<std::size_t>(strip)].ledSolo = value;
            }
            _setLed(entity, btn, value);
            break;
        }
        case kMuteBand:
            if (!f.hasMute) return;
            _setLed(entity, btn, !f.mute);
            _coreSendMuteRaw(coreId, faderId, !f.mute);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- favourites

std::vector<FavoriteChannel> BackendMapper::_browsableFavorites() {
    if (!matrix || !settings) return {};
    const auto favorites = matrix->listFavorites();
    const auto view = _settingsView();
    std::map<std::string, std::vector<DhdFader>> dhdLists;
    std::vector<FavoriteChannel> list;
    for (const auto& fav : favorites) {
        const CoreRecord* core = view ? view->core(fav.coreId) : nullptr;
        if (!core) continue;
        if (core->connMode == "dhd") {
            auto it = dhdLists.find(fav.coreId);
            if (it == dhdLists.end()) {
                auto client = _dhdClient(*core);
                it = dhdLists.emplace(fav.coreId, client ? client->snapshot() : std::vector<DhdFader>()).first;
            }
            if (!_findFader(it->second, fav.faderId)) continue;
        }
        list.push_back(fav);
    }
    std::stable_sort(list.begin(), list.end(), [](const FavoriteChannel& a, const FavoriteChannel& b) {
        return a.coreId != b.coreId ? a.coreId < b.coreId : a.faderId < b.faderId;
    });
    list.push_back(FavoriteChannel{"", -1});
    return list;
}

void BackendMapper::_showBrowseLabel(const std::shared_ptr<SurfaceEntity>& entity, int strip,
                                     const std::string& label) {
    if (!icons) return;
    if (auto icon = icons->get(entity->port.load())) icon->setLowerChannelName(strip, label);
}

void BackendMapper::_onVPot(const std::shared_ptr<SurfaceEntity>& entity, int strip, int delta) {
    if (strip < 0 || strip >= kStrips || delta == 0) return;
    const auto list = _browsableFavorites();
    if (list.empty()) return;
    FavoriteChannel chosen;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        if (!entity->vpotSelect) return;
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        const std::int64_t t = now();
        std::optional<FavoriteChannel> from;
        if (s.browseActive && t - s.browseMs <= kBrowseWindowMs)
            from = FavoriteChannel{s.browseCoreId, s.browseFaderId};
        else if (s.assigned)
            from = FavoriteChannel{s.coreId, s.faderId};
        long long start = 0;
        if (from)
            if (auto it = std::find(list.begin(), list.end(), *from); it != list.end()) start = it - list.begin();
        const long long position = std::clamp<long long>(start + delta, 0, static_cast<long long>(list.size()) - 1);
        chosen = list[static_cast<std::size_t>(position)];
        s.browseActive = true;
        s.browseCoreId = chosen.coreId;
        s.browseFaderId = chosen.faderId;
        s.browseMs = t;
    }
    std::string label = "<none>";
    if (!chosen.coreId.empty()) {
        label = _findFaderLabel(chosen.coreId, chosen.faderId);
        if (label.empty()) label = "?";
    }
    _showBrowseLabel(entity, strip, label);
}

void BackendMapper::_onVPotPush(const std::shared_ptr<SurfaceEntity>& entity, int strip) {
    std::optional<FavoriteChannel> browsed;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        Strip& s = entity->strips[static_cast<std::size_t>(strip)];
        if (s.browseActive && now() - s.browseMs <= kBrowseWindowMs)
            browsed = FavoriteChannel{s.browseCoreId, s.browseFaderId};
        s.browseActive = false;
    }
    if (browsed && matrix) {
        const auto connections = matrix->list();
        auto isThisStrip = [&](const MatrixConnection& c) {
            return c.surfaceKind == entity->kind && c.surfaceName == entity->name && c.mc == strip;
        };
        const auto old = std::find_if(connections.begin(), connections.end(), isThisStrip);
        if (!browsed->coreId.empty()) {
            const auto other = std::find_if(connections.begin(), connections.end(), [&](const MatrixConnection& c) {
                return c.coreId == browsed->coreId && c.faderId == browsed->faderId && !isThisStrip(c);
            });
            if (other != connections.end())
                matrix->disconnect(other->coreId, other->faderId, other->surfaceKind, other->surfaceName, other->mc);
            matrix->connect({browsed->coreId, browsed->faderId, entity->kind, entity->name, strip});
            if (old != connections.end() && other != connections.end())
                matrix->connect({old->coreId, old->faderId, other->surfaceKind, other->surfaceName, other->mc});
        } else if (old != connections.end()) {
            matrix->disconnect(old->coreId, old->faderId, old->surfaceKind, old->surfaceName, old->mc);
        }
        refresh();
    }
    _showBrowseLabel(entity, strip, "");
}
