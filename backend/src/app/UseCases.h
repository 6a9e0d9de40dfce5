#pragma once

#include <string>

class BackendMapper;
class MapperPresetStore;
class MatrixStore;
class SettingsStore;
enum class PresetLoad;

// Operations that more than one front end (the web API, the control API) calls.
// The front ends sit below this folder: the service hands these to them as functions.

// Makes a preset the live matrix, records it as the current preset and makes
// the mapping follow. A matrix that cannot be written changes nothing; a name
// that cannot be saved leaves the mapping following the installed matrix.
PresetLoad loadMapperPreset(MapperPresetStore& presets, MatrixStore& matrix, SettingsStore* settings,
                            BackendMapper* mapper, const std::string& name);
