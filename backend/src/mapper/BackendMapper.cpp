/*
 * Holds the mapper's shared state and life cycle. A snapshot of the settings is cached and rebuilt
 * only when the store's change count moves, and core lookups go through it. start() opens the
 * callback gate, runs a first refresh and launches the timer thread. stop() wakes and joins that
 * thread, closes the gate and detaches each surface's callbacks. refresh() regroups the matrix
 * connections by surface, keeps the entities that still have some and drops the rest. The reinit
 * calls reset the devices and clear what the entities think is shown.
 */
#include "mapper/BackendMapper.h"
#include "mapper/MapperSettingsView.h"
#include "mapper/MapperShared.h"

#include "core/SurfaceModel.h"
#include "rtp/RtpMidiServer.h"
#include "surfaces/IconHolderMap.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <pthread.h>

// The mapping's life cycle, its views of the settings, and the entities a refresh builds
// from the connection matrix. The other concerns live beside it: MapperLaws (value laws),
// MapperWiring (finding and wiring surfaces), MapperConsole (reading and sending to the
// consoles), MapperSync (the tick), MapperInput (surface input), MapperBrowse (favourites),
// MapperFaderSelect.

using namespace mapper;

// ---------------------------------------------------------------- views of the settings

std::shared_ptr<const BackendMapper::SettingsView> BackendMapper::_settingsView() {
    // Without a settings store there is no view, and a null view means no cores and no surfaces.
    if (!settings) return nullptr;
    // Read the count first: a change racing with the reads below only costs a re-read.
    const std::uint64_t generation = settings->changeCount();
    {
        std::lock_guard<std::mutex> lock(settingsViewLock);
        // On a cache hit the shared view is returned; it is const and stays valid for whoever
        // holds it after later rebuilds.
        if (settingsView && settingsView->generation == generation) return settingsView;
    }
    // The view is built outside the lock, so two threads may build one at once and the one stored
    // last wins. Since the count was read first, the contents are at least as new as the
    // generation recorded.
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
    // Returns a copy, so the caller keeps nothing that points into the view.
    if (const CoreRecord* core = view->core(coreId)) return *core;
    return std::nullopt;
}

// ---------------------------------------------------------------- strips and entities

void BackendMapper::Strip::reset() {
    // The kept fields are moved out and back because *this = Strip{} overwrites every field.
    // Afterwards blanked is false, whereas a newly built Strip starts with it true.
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
    // Sentinels that match no real value, so the next comparisons fail and each item is sent
    // again; touch, release and browse state are left as they are.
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
    // Clears every strip plus the surface-wide colorKey and lastFullMs, so nothing of the last
    // picture is assumed.
    for (auto& strip : strips) strip.reset();
    colorKey.clear();
    lastFullMs = 0;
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

// stop() can run twice: the second call finds no joinable thread and an empty entity list.
BackendMapper::~BackendMapper() { stop(); }

void BackendMapper::start() {
    // When the thread is already running, a second start() does nothing.
    if (thread.joinable()) return;
    {
        std::unique_lock<std::shared_mutex> lock(gate->lock);
        // The gate is opened before refresh and the thread run, so callbacks that an earlier
        // stop() shut off act again after a restart.
        gate->open = true;
    }
    refresh();
    // stop() calls timerWake.stop(), so the wakeup is reset before it is registered and before the
    // new thread waits on it.
    timerWake.reset();
    // A core that turns fader select on needs the tick at once.
    if (settings) settings->addChangeWakeup(&timerWake);
    thread = std::thread([this] { _timerRun(); });
    pthread_setname_np(thread.native_handle(), "qv-mapper");  // tells it apart in a profile
}

void BackendMapper::stop() {
    // Stopping the wakeup first ends the timer's wait, so join() does not sit out a tick.
    timerWake.stop();
    if (thread.joinable()) {
        thread.join();
        // The wakeup was registered only when a thread was started, so it is removed only then.
        if (settings) settings->removeChangeWakeup(&timerWake);
    }
    {
        // Waits for callbacks already running; later ones do nothing.
        std::unique_lock<std::shared_mutex> lock(gate->lock);
        gate->open = false;
    }
    // Each icon is taken out under its entity's lock, but its callbacks are removed after that
    // lock is released.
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

std::int64_t BackendMapper::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count();
}

std::vector<std::shared_ptr<BackendMapper::SurfaceEntity>> BackendMapper::surfaceEntities() {
    std::lock_guard<std::mutex> lock(surfacesLock);
    // Copies the shared pointers, so callers can walk the list without surfacesLock while refresh
    // swaps it.
    return surfaces;
}

// ---------------------------------------------------------------- refresh

void BackendMapper::refresh() {
    if (!settings || !matrix) return;
    std::shared_ptr<const SettingsView> view;
    try {
        // If this read throws, view stays null, every connection is then skipped, and the refresh
        // drops every entity.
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

    // Connections are grouped per (kind, name) surface and indexed by strip, and a later
    // connection to the same strip overwrites an earlier one. The pointers point into connections,
    // which lives until refresh returns.
    std::map<std::pair<std::string, std::string>, std::array<const MatrixConnection*, kStrips>> groups;
    for (const auto& c : connections) {
        // Connections to cores missing from the settings, or to strips outside 0..kStrips-1, are
        // skipped.
        if (!view || !view->core(c.coreId) || c.mc < 0 || c.mc >= kStrips) continue;
        auto& group = groups.try_emplace({c.surfaceKind, c.surfaceName}).first->second;
        group[static_cast<std::size_t>(c.mc)] = &c;
    }

    std::vector<std::shared_ptr<IconControl>> toIdle;
    {
        // Lock order is passLock, then surfacesLock, then an entity's own lock.
        std::lock_guard<std::mutex> pass(passLock);
        std::lock_guard<std::mutex> listLock(surfacesLock);
        std::vector<std::shared_ptr<SurfaceEntity>> next;
        for (const auto& [key, group] : groups) {
            const auto& [kind, name] = key;
            std::shared_ptr<SurfaceEntity> entity;
            for (const auto& e : surfaces)
                if (e->kind == kind && e->name == name) entity = e;
            // A new entity starts blank; an existing one keeps its icon, port and shown state.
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
            // Without a surface record, a name taken for an icon surface gets a motor fader and
            // V-Pot select, and the curve defaults to 100 mm.
            const bool motor = record ? record->motorFader : icon;
            const FaderCurve curve = (!record || record->fader100mm) ? kFader100mm : kFaderLinear;
            // A new motor setting or curve maps the same dB to another position, so stored
            // positions and levels are dropped and the fader is set again.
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
                    // An unchanged assignment keeps its state, so the surface is not redrawn. A
                    // strip moved from fader 3 to fader 4 of the same core is reassigned and
                    // reset.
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
        // Entities with no connection left lose their icon and callbacks; their devices are reset
        // to idle only after both locks are released.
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

// ---------------------------------------------------------------- reinitialising

void BackendMapper::_reinit(const std::vector<std::shared_ptr<SurfaceEntity>>& entities) {
    for (const auto& entity : entities) {
        std::shared_ptr<IconControl> icon;
        {
            std::lock_guard<std::mutex> lock(entity->lock);
            // The icon is copied so the device I/O runs without the entity lock; resetAll then
            // takes the lock again, as it requires.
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
    // Wiring runs first, then every entity on this port is reinitialised; entities on other ports
    // are left alone.
    _ensureSurfaceWired(port);
    std::vector<std::shared_ptr<SurfaceEntity>> found;
    for (const auto& entity : surfaceEntities())
        if (entity->port.load() == port) found.push_back(entity);
    _reinit(found);
    if (!found.empty())
        log().information("BackendMapper: re-initializing surface port " + std::to_string(port) + " (" +
                          std::to_string(found.size()) + " surface(s))");
}
