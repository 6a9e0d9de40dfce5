#pragma once

#include "web/AppState.h"
#include "web/RequestRouting.h"

namespace Poco::Net {
class HTTPRequestHandler;
}

// The connection matrix: read it, connect and disconnect strips, clear, replace, and
// mark favourite channels. For the routes ApiMatrixList, ApiMatrixConnect,
// ApiMatrixDisconnect, ApiMatrixClear, ApiMatrixReplace and ApiMatrixFavorite.
Poco::Net::HTTPRequestHandler* newMatrixHandler(Handler handler, const AppState& state);
