#pragma once

#include <Poco/Process.h>

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The independent Ember+ peer: node-emberplus's stock serve tool, serving a mixer of
// channels 1.n with label, fader, on and pfl parameters; on 127.0.0.1 here, or on an
// address of another network namespace that the caller reaches.
class NodeEmberProvider {
public:
    struct Placement {
        pid_t network = 0;  // a process in the namespace to serve in; 0: this one
        std::string host = "127.0.0.1";
    };

    // Why the peer cannot run here (node or the npm package missing), or nothing when it can.
    static std::optional<std::string> unavailable();

    NodeEmberProvider(int channels, bool integerFaders) : NodeEmberProvider(channels, integerFaders, Placement{}) {}
    // `faders`: for channel n, what its fader declares instead of the usual (its JSON members
    // in the tool's tree file, e.g. a type, a value, "isOnline", a range). `withoutPfl`: channels
    // that have no pfl parameter, as a console's channels without a PFL switch.
    NodeEmberProvider(int channels, bool integerFaders, Placement placement, std::map<int, std::string> faders = {},
                      std::set<int> withoutPfl = {});
    ~NodeEmberProvider();

    int port() const { return listenPort; }
    std::string hostPort() const { return placement.host + ":" + std::to_string(listenPort); }
    void start();  // on the same port each time
    // The next start serves only these channels (of 1..n), numbered 1.. in this order: the
    // console lost the others and closed up its numbers; identifiers and labels stay the channels'.
    void keepOnly(const std::vector<int>& channels);
    // The next start also serves these top-level elements beside the mixer, each as the
    // tool's tree file writes an element (a node holding a matrix or a function, ...).
    void serveBeside(const std::vector<std::string>& elements);
    void kill();

private:
    void writeTree(const std::vector<int>& channels);

    Placement placement;
    bool integerFaders = false;
    std::map<int, std::string> faders;
    std::vector<int> served;
    std::vector<std::string> beside;
    std::set<int> withoutPfl;
    std::string dir;
    std::string treeFile;
    int listenPort = 0;
    std::unique_ptr<Poco::ProcessHandle> process;
};
