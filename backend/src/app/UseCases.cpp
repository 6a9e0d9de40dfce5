/*
 * Carries out the preset-loading use case: it reads a preset's raw text, checks that it parses as
 * a matrix document, installs it as the live matrix, records its name and refreshes the mapping,
 * returning the first step that failed.
 */
#include "app/UseCases.h"

#include "mapper/BackendMapper.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"

PresetLoad loadMapperPreset(MapperPresetStore& presets, MatrixStore& matrix, SettingsStore* settings,
                            BackendMapper* mapper, const std::string& name) {
    const auto text = presets.readRaw(name);
    if (!text) return PresetLoad::NotFound;
    // An unusable file is the caller's "no such preset"; only a failed write is the store's fault.
    try {
        MatrixStore::Document document;
        if (MatrixStore::parse(*text, document) != MatrixStore::ParseResult::Ok) return PresetLoad::NotFound;
    } catch (const std::exception&) {
        return PresetLoad::NotFound;
    }
    if (!matrix.installRawJson(*text)) return PresetLoad::MatrixNotSaved;
    // With no settings store there is nothing to record, so the load counts as recorded.
    const bool recorded = settings ? settings->setMapperPreset(name) : true;
    if (mapper) mapper->refresh();
    return recorded ? PresetLoad::Loaded : PresetLoad::NameNotSaved;
}
