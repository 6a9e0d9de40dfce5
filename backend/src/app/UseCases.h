#pragma once

#include <string>

class BackendMapper;
class MapperPresetStore;
class MatrixStore;
class SettingsStore;

// Operations that more than one front end (the web API, the control API) calls.
// The front ends sit below this folder: the service hands these to them as functions.

// Makes a preset the live matrix, records it as the current preset and makes
// the mapping follow. False when it was not installed, or when its name could
// not be saved (the mapping follows the installed matrix all the same).
bool loadMapperPreset(MapperPresetStore& presets, MatrixStore& matrix, SettingsStore* settings,
                      BackendMapper* mapper, const std::string& name);
