#pragma once

#include "web/AppState.h"
#include "web/RequestRouting.h"

namespace Poco::Net {
class HTTPRequestHandler;
}

// Mapper presets: list, read, save and delete them, and load one as the live matrix.
// For the routes ApiMapperPresetLoad and ApiMapperPresets.
Poco::Net::HTTPRequestHandler* newPresetHandler(const Route& route, const AppState& state);
