/*
 * Maps a surface entity's configured name onto a live MIDI port and keeps a driver wired and
 * subscribed for it. USB entities match the base name of an active USB input, RTP entities the
 * newest connected peer of that name, and either port counts only if the settings route it to the
 * mapper. _attachAndSync runs once per entity each pass: a changed port or driver removes the old
 * callbacks and resets the entity's shown state, so the next sync sends everything. The callbacks
 * hold the shared gate and a weak entity pointer, so they do nothing once the mapping is closed or
 * the entity is gone.
 */
#include "mapper/BackendMapper.h"
#include "mapper/MapperSettingsView.h"
#include "mapper/MapperShared.h"

#include "core/Endpoint.h"
#include "core/UsbPortNames.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "surfaces/IconHolderMap.h"
#include "surfaces/SurfaceWiring.h"

#include <functional>
#include <mutex>
#include <shared_mutex>

// Finding a surface's port by name, wiring its driver, and attaching the mapping's callbacks.

using namespace mapper;

namespace {

// Runs one callback (surface input, wiring completion) unless the mapping has stopped;
// nothing escapes onto the thread that delivers it.
template <typename Gate, typename Fn>
void guarded(const std::shared_ptr<Gate>& gate, Fn fn) {
    // open is tested and fn is run under one shared lock, so concurrent callbacks do not block
    // each other.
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
    // old lives outside the block, so the replaced function and its captures are released after
    // stateMutex is unlocked.
    Fn old;
    {
        std::lock_guard<std::mutex> lock(icon.stateMutex);
        old = std::move(icon.*slot);
        icon.*slot = std::move(fn);
    }
}

}  // namespace

// The first record whose input port matches, or null; the pointer is valid only while view lives.
const SettingsStore::SurfaceRecord* BackendMapper::_surfaceRecord(const SettingsView* view, int port) const {
    if (!view) return nullptr;
    for (const auto& r : view->surfaces)
        if (r.portIn == port) return &r;
    return nullptr;
}

bool BackendMapper::_isPortRoutedToMapper(const SettingsView* view, int port) const {
    // Without a settings store every port counts as routed.
    if (!settings) return true;
    // A store whose view could not be read routes nothing.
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
    // -1 means not found, not routed, or no name to look for.
    if (!usb || !icons || name.empty()) return -1;
    const std::vector<int> active = icons->activePorts();
    for (int port : active) {
        // Ports from kFirstVirtualPort up are RTP ports, never USB.
        if (port >= MidiRouter::kFirstVirtualPort) continue;
        // Names are read at most once per view, and only once an active USB port is reached.
        if (!view.usbInputs) view.usbInputs = view.fromTimer ? _timerUsbInputs(active) : usb->inputNames();
        const auto& inputs = *view.usbInputs;
        // A port past the end of the name list matches no name.
        const std::string portName = port < static_cast<int>(inputs.size()) ? inputs[static_cast<std::size_t>(port)] : "";
        if (baseUsbPortName(portName) != name) continue;
        // The first active port with this name decides: if it is not routed the result is -1, even
        // when a later port of the same name is routed.
        return _isPortRoutedToMapper(view.settings.get(), port) ? port : -1;
    }
    return -1;
}

// Reading the port names is the dearest part of an idle tick (on JACK every name is one
// look-up in the server's graph), so the timer reads them again only once a second, or at
// once when a surface driver came or went: a unit that moves is registered anew.
std::vector<std::string> BackendMapper::_timerUsbInputs(const std::vector<int>& active) {
    const std::int64_t t = now();
    // Read again when never read, when the set of active driver ports differs, or after
    // kUsbNamesMaxAgeMs.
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
    // The peers of all RTP servers are collected once per view; null servers are skipped.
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
    // fromTimer is false, so names are read fresh instead of from the timer's cache.
    TickView view{_settingsView(), {}, {}, false};
    return _resolveUsbPortByName(view, name);
}

int BackendMapper::_resolveRtpPortByName(const std::string& name) {
    TickView view{_settingsView(), {}, {}, false};
    return _resolveRtpPortByName(view, name);
}

// Wires synchronously; null when the port is negative, a dependency is missing, or the port has no
// surface record routed to the mapper.
std::shared_ptr<IconControl> BackendMapper::_ensureSurfaceWired(int port) {
    if (port < 0 || !icons || !router || !settings) return nullptr;
    auto view = _settingsView();
    const SettingsStore::SurfaceRecord* record = _surfaceRecord(view.get(), port);
    if (!_isPortRoutedToMapper(view.get(), port) || !record) return nullptr;
    return wireSurface(*icons, *router, rtpServers, port, record->portOut);
}

// Same checks as _ensureSurfaceWired, but the wiring is handed to the worker with resend as its
// completion.
std::shared_ptr<IconControl> BackendMapper::_ensureSurfaceWiredAsync(int port) {
    if (port < 0 || !icons || !router || !settings || !worker) return nullptr;
    auto view = _settingsView();
    const SettingsStore::SurfaceRecord* record = _surfaceRecord(view.get(), port);
    if (!_isPortRoutedToMapper(view.get(), port) || !record) return nullptr;
    // A reopened driver has just been sent its idle picture: whatever the mapping sent
    // before is gone from the surface, so the next tick sends everything again.
    auto resend = [g = gate, self = this, port](bool) {
        guarded(g, [&] {
            // Every entity on that port is reset, not only one.
            for (const auto& entity : self->surfaceEntities())
                if (entity->port.load() == port) {
                    std::lock_guard<std::mutex> lock(entity->lock);
                    entity->resetAll();
                }
        });
    };
    return wireSurfaceAsync(*icons, *router, rtpServers, port, record->portOut, *worker, resend);
}

void BackendMapper::_attachAndSync(const std::shared_ptr<SurfaceEntity>& entity, TickView& view,
                                   const FaderLists& lists) {
    // With always set, the current driver's callbacks are removed whatever the installed flag
    // says; otherwise only if installed. Returns whether it went ahead.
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
    // A new port, -1 included, first drops the old driver's callbacks and all shown state.
    if (port != entity->port.load()) {
        detach(true);
        std::lock_guard<std::mutex> lock(entity->lock);
        entity->callbacksInstalled = false;
        entity->icon = nullptr;
        entity->port = port;
        entity->resetAll();
    }
    // Wiring is requested every pass; the driver is then looked up in the shared icon map.
    if (port >= 0) _ensureSurfaceWiredAsync(port);
    std::shared_ptr<IconControl> driver = (port >= 0 && icons) ? icons->get(port) : nullptr;

    // No driver on this port: the entity lets go of its driver and resets only if callbacks had
    // been installed.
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
    // Same port but a different driver object: the old one's callbacks go before the new one is
    // adopted.
    if (changed) {
        detach(true);
        std::lock_guard<std::mutex> lock(entity->lock);
        entity->callbacksInstalled = false;
        entity->icon = driver;
        entity->resetAll();
    }
    // The bus and port are set again on every pass.
    driver->setBus(bus, port);
    bool installed;
    {
        std::lock_guard<std::mutex> lock(entity->lock);
        installed = entity->callbacksInstalled;
    }
    // Callbacks are installed once per driver, and marked installed before any initDevice.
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

void BackendMapper::_setSurfaceCallbacks(const std::shared_ptr<SurfaceEntity>& entity,
                                         const std::shared_ptr<IconControl>& icon) {
    // Weak, so a driver's callbacks never keep a removed entity alive.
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
    // A device-ready report from the surface clears the entity's shown state, so everything is
    // sent again.
    exchangeCallback(*icon, &IconControl::onDeviceReady, std::function<void()>([g, weak] {
                         guarded(g, [&] {
                             if (auto e = weak.lock()) {
                                 std::lock_guard<std::mutex> lock(e->lock);
                                 e->resetAll();
                             }
                         });
                     }));
}

// Empty functions replace all four callbacks; the mapping's lambdas are released outside the
// driver's lock.
void BackendMapper::_removeCallbacks(IconControl& icon) {
    exchangeCallback(icon, &IconControl::onFader, std::function<void(int, int)>());
    exchangeCallback(icon, &IconControl::onButton, std::function<void(Btn, bool)>());
    exchangeCallback(icon, &IconControl::onVPot, std::function<void(int, int)>());
    exchangeCallback(icon, &IconControl::onDeviceReady, std::function<void()>());
}
