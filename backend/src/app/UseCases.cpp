#include "app/UseCases.h"

#include "mapper/BackendMapper.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"

bool loadMapperPreset(MapperPresetStore& presets, MatrixStore& matrix, SettingsStore* settings,
                      BackendMapper* mapper, const std::string& name) {
    const auto text = presets.readRaw(name);
    if (!text) return false;
    if (!matrix.installRawJson(*text)) return false;
    const bool recorded = settings ? settings->setMapperPreset(name) : true;
    if (mapper) mapper->refresh();
    return recorded;
}
