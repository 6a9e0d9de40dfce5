#pragma once

#include <Poco/Process.h>

#include <memory>
#include <optional>
#include <string>

// The independent Ember+ peer: node-emberplus's stock serve tool on 127.0.0.1, serving a
// mixer of channels 1.n with label, fader, on and pfl parameters.
class NodeEmberProvider {
public:
    // Why the peer cannot run here (node or the npm package missing), or nothing when it can.
    static std::optional<std::string> unavailable();

    NodeEmberProvider(int channels, bool integerFaders);
    ~NodeEmberProvider();

    int port() const { return listenPort; }
    void start();  // on the same port each time
    void kill();

private:
    std::string dir;
    std::string treeFile;
    int listenPort = 0;
    std::unique_ptr<Poco::ProcessHandle> process;
};
