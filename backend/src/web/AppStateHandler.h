#pragma once

#include "web/AppState.h"

#include <Poco/Net/HTTPRequestHandler.h>

// A handler of one request that works on the service's objects through its own
// copy of the factory's AppState.
class AppStateHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit AppStateHandler(AppState state) : state(std::move(state)) {}

protected:
    const AppState state;
};
