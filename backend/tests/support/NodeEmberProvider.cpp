/*
 * Runs node-emberplus's serve tool as a child process, serving a JSON tree file kept in a
 * temporary directory of its own. The constructor checks for the script, writes the tree for
 * channels 1..n, picks a loopback port and starts the tool. keepOnly and serveBeside only rewrite
 * the file, so a change reaches the peer when start() launches the tool again, on the same port.
 * kill stops the process, and the destructor also deletes the directory; with a namespace in the
 * placement, the launch goes through nsenter.
 */
#include "support/NodeEmberProvider.h"

#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <utility>
#include <stdexcept>
#include <thread>

namespace {

// The path is built from the parent of QV_SCRIPTS_DIR; Poco's parent() yields a directory path
// whose text ends in a separator, so the relative part is appended directly.
std::string serveScript() {
    return Poco::Path(QV_SCRIPTS_DIR).parent().toString() + "tests-npm/node_modules/node-emberplus/lib/tools/serve.js";
}

// Searches PATH, or /usr/bin:/bin when PATH is unset; an empty string means node was not found,
// which unavailable() reports.
std::string nodeBinary() {
    Poco::Path path;
    const char* env = std::getenv("PATH");
    if (Poco::Path::find(env ? env : "/usr/bin:/bin", "node", path)) return path.toString();
    return {};
}

}  // namespace

// Node is checked before the script, so the reason names the first part missing.
std::optional<std::string> NodeEmberProvider::unavailable() {
    if (nodeBinary().empty()) return std::string("node is not installed (Debian package nodejs)");
    if (!Poco::File(serveScript()).exists())
        return "the npm peer node-emberplus is not installed: run npm ci --omit=optional --ignore-scripts in tests-npm";
    return std::nullopt;
}

NodeEmberProvider::NodeEmberProvider(int channels, bool integerFaders_, Placement where,
                                     std::map<int, std::string> faders_, std::set<int> withoutPfl_)
    : placement(std::move(where)),
      integerFaders(integerFaders_),
      faders(std::move(faders_)),
      withoutPfl(std::move(withoutPfl_)) {
    if (!Poco::File(serveScript()).exists())
        throw std::runtime_error("node-emberplus is missing: run npm ci in tests-npm (" + serveScript() + ")");
    // tempName only yields an unused path; the directory is created here, the tool runs in it, and
    // the destructor removes it with everything inside.
    dir = Poco::TemporaryFile::tempName();
    Poco::File(dir).createDirectories();
    treeFile = dir + "/tree.json";
    // Channels 1..channels; a count of 0 or less writes a mixer with no channels.
    std::vector<int> all;
    for (int n = 1; n <= channels; ++n) all.push_back(n);
    writeTree(all);
    {
        // Binding port 0 lets the system pick a free port; the probe closes at the end of the
        // block, so the tool can bind that port, and every later start() reuses it.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        listenPort = probe.address().port();
    }
    start();
}

// Rewrites the whole file each time; `served` keeps the list so serveBeside can rewrite with the
// same channels. For {3, 1}, node ch3 gets number 1 and ch1 gets number 2, with labels "Input 3"
// and "Input 1".
void NodeEmberProvider::writeTree(const std::vector<int>& channels) {
    served = channels;
    std::ofstream out(treeFile);
    out << "[{\"identifier\":\"mixer\",\"number\":1,\"children\":[";
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const int n = channels[i];
        if (i > 0) out << ",";
        // A `faders` entry is pasted in as raw JSON members. Otherwise the fader is an integer
        // with factor 100 and value -100*n (channel 3: -300), or a real -1.5*n (channel 3:
        // -4.500000). "on" is true for odd channels. The pfl parameter is left out for channels in
        // `withoutPfl`.
        out << "{\"identifier\":\"ch" << n << "\",\"number\":" << i + 1 << ",\"children\":["
            << "{\"identifier\":\"label\",\"number\":1,\"type\":\"string\",\"access\":\"readWrite\",\"value\":\"Input "
            << n << "\"},"
            << "{\"identifier\":\"fader\",\"number\":2,\"access\":\"readWrite\","
            << (faders.contains(n)     ? faders.at(n)
                : integerFaders ? "\"type\":\"integer\",\"factor\":100,\"value\":" + std::to_string(-100 * n)
                                : "\"type\":\"real\",\"value\":" + std::to_string(-1.5 * n))
            << "},"
            << "{\"identifier\":\"on\",\"number\":3,\"type\":\"boolean\",\"access\":\"readWrite\",\"value\":"
            << (n % 2 ? "true" : "false") << "}"
            << (withoutPfl.contains(n)
                    ? ""
                    : ",{\"identifier\":\"pfl\",\"number\":4,\"type\":\"boolean\",\"access\":\"readWrite\",\"value\":false}")
            << "]}";
    }
    // Closes the mixer's children and the mixer; the `beside` elements follow as its siblings in
    // the top-level array, written verbatim, so each must already be valid JSON.
    out << "]}";
    for (const auto& element : beside) out << "," << element;
    out << "]\n";
}

// The running tool is not touched; the new tree is served after the next start().
void NodeEmberProvider::keepOnly(const std::vector<int>& channels) { writeTree(channels); }

void NodeEmberProvider::serveBeside(const std::vector<std::string>& elements) {
    beside = elements;
    writeTree(served);
}

// The process is stopped first because it runs in the directory and reads the tree file from it; a
// failed removal is swallowed, so the destructor does not throw.
NodeEmberProvider::~NodeEmberProvider() {
    kill();
    try {
        Poco::File(dir).remove(true);
    } catch (...) {
    }
}

// Any earlier process is killed first, so the port is free for the new one.
void NodeEmberProvider::start() {
    kill();
    Poco::Process::Args args{serveScript(), "-h", placement.host, "-p", std::to_string(listenPort), "-f", treeFile, "-j"};
    std::string program = nodeBinary();
    // With a namespace, the command becomes nsenter -t <pid> -n <node> <script> -h ..., and
    // nsenter runs node in that namespace.
    if (placement.network != 0) {
        // nsenter enters the network and becomes node itself, so the handle is node's.
        args.insert(args.begin(), {"-t", std::to_string(placement.network), "-n", program});
        program = "nsenter";
    }
    process = std::make_unique<Poco::ProcessHandle>(Poco::Process::launch(program, args, dir, nullptr, nullptr, nullptr));
    // Counts the tool as started once a TCP connect to host:port succeeds, trying with a 200 ms
    // connect timeout, 50 ms apart, for up to 15 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            Poco::Net::StreamSocket probe;
            probe.connect(Poco::Net::SocketAddress(placement.host, static_cast<Poco::UInt16>(listenPort)),
                          Poco::Timespan(0, 200000));
            probe.close();
            return;
        } catch (...) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    throw std::runtime_error("node-emberplus did not start listening");
}

// Does nothing without a process. Errors from kill or wait, such as for a tool that has already
// ended, are swallowed; the handle is dropped, so a later kill() or the destructor skips it.
void NodeEmberProvider::kill() {
    if (!process) return;
    try {
        Poco::Process::kill(*process);
        process->wait();
    } catch (...) {
    }
    process.reset();
}
