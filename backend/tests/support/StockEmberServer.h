#pragma once

#include <memory>

class ChildProcess;

// The independent Ember+ peer that answers with plain (non-qualified) nodes and parameters:
// emberplus-connection's stock EmberServer on 127.0.0.1, serving a mixer of channels 1.n
// with label, fader, on and pfl. Started by the constructor, stopped by pid.
class StockEmberServer {
public:
    // Throws when node or the package is missing, or the server does not come up.
    // `beside`: node 2 holding only a router matrix and node 3 only a function, beside the mixer.
    StockEmberServer(int channels, bool integerFaders, bool beside = false);
    ~StockEmberServer();
    StockEmberServer(const StockEmberServer&) = delete;
    StockEmberServer& operator=(const StockEmberServer&) = delete;

    int port() const { return listenPort; }

private:
    int listenPort = 0;
    std::unique_ptr<ChildProcess> process;
};
