/*
 * Starts the Node-based Ember+ provider script as a child process on a loopback port, after
 * checking that the npm package and a node binary exist. The constructor picks the port by briefly
 * binding a listener to port 0. It passes that port, the channel count, the fader kind and the
 * optional extra nodes as arguments, then waits up to 20 s for the script to print its ready line.
 */
#include "support/StockEmberServer.h"

#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Path.h>

#include <cstdlib>
#include <stdexcept>

#include "support/ServiceHarness.h"

using namespace std::chrono_literals;

StockEmberServer::StockEmberServer(int channels, bool integerFaders, bool beside) {
    const std::string peers = Poco::Path(QV_SCRIPTS_DIR).parent().toString() + "tests-npm/";
    if (!Poco::File(peers + "node_modules/emberplus-connection").exists())
        throw std::runtime_error("emberplus-connection is missing: run npm ci in " + peers);
    Poco::Path node;
    const char* path = std::getenv("PATH");
    // Without PATH in the environment, node is looked for in /usr/bin and /bin only.
    if (!Poco::Path::find(path ? path : "/usr/bin:/bin", "node", node))
        throw std::runtime_error("node is not installed; the emberplus-connection peer cannot run");
    {
        // The probe socket closes at the end of this block, which frees the port for the script to
        // bind.
        Poco::Net::ServerSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        listenPort = probe.address().port();
    }
    std::vector<std::string> argv{node.toString(), peers + "emberplus-connection-provider.js",
                                  std::to_string(listenPort), std::to_string(channels),
                                  integerFaders ? "integer" : "real"};
    if (beside) argv.push_back("beside");
    process = std::make_unique<ChildProcess>(argv);
    // The expected line carries the port, so a ready line for another port does not count; on
    // timeout the script's stderr goes into the exception text.
    if (!process->waitForStdoutLine("ready " + std::to_string(listenPort), 20s))
        throw std::runtime_error("emberplus-connection did not start: " + process->stderrText());
}

StockEmberServer::~StockEmberServer() = default;
