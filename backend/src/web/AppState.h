#pragma once

#include <memory>
#include <vector>

class MidiUsb;
class MidiEventBus;
class RtpMidiServer;
class IconHolderMap;
class SettingsStore;
class MatrixStore;
class MapperPresetStore;
class EmberManager;
class DhdManager;
class MidiRouter;
class BackendMapper;
class WsControlServer;

// The service pointers handed by value to the web layer. All but icons are
// non-owning; a store pointer is null when that store failed to open.
struct AppState {
    MidiUsb* usb = nullptr;
    MidiEventBus* bus = nullptr;
    std::vector<RtpMidiServer*> rtpServers;
    std::shared_ptr<IconHolderMap> icons;
    SettingsStore* settings = nullptr;
    MatrixStore* matrix = nullptr;
    MapperPresetStore* presets = nullptr;
    EmberManager* ember = nullptr;
    DhdManager* dhd = nullptr;
    MidiRouter* router = nullptr;
    BackendMapper* mapper = nullptr;
    WsControlServer* wsControl = nullptr;
};
