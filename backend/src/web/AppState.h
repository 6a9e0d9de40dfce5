#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class PresetLoad;

class BackendMapper;
class ControlApi;
class DhdManager;
class EmberManager;
class IconHolderMap;
class LiveStreams;
class MapperPresetStore;
class MatrixStore;
class MidiEventBus;
class MidiRouter;
class MidiUsb;
class RtpMidiServer;
class SettingsStore;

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
    // The control API server, which sits beside the web layer (null: none).
    ControlApi* wsControl = nullptr;
    // Loads a preset by name as the service's use case does; empty: not offered.
    std::function<PresetLoad(const std::string& name)> loadPreset;
    // The open event streams and bridges; the factory makes one when none is given.
    std::shared_ptr<LiveStreams> streams;
};
