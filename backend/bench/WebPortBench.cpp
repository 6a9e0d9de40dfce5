// Requests per second of the web port against a bare Poco server with the same pool
// settings answering a constant JSON body, measured side by side with wrk and 64
// keep-alive connections. The service and the bare server (this program started
// again with --bare-server) run as processes of their own in one private network.
//
//   WebPortBench [SECONDS per target and round, default 5]

#include "BenchFigure.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "web/EmbeddedFiles.h"
#include "web/WebServerParams.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <pthread.h>
#include <unistd.h>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// The bare server shares the private network's loopback with the service, which answers on 9151,
// so it takes a port of its own.
constexpr uint16_t kBarePort = 9152;
const std::string kBody = "{\"auth\":true,\"local\":true,\"loginRequired\":false,\"needsPassword\":false}";

// Sends the same body for any method and path, so the bare rate measures only the Poco server and
// its pool.
class ConstantJson : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.setContentType("application/json");
        // sendBuffer sets the content length and writes the whole body in one call, so a
        // keep-alive connection can carry the next request.
        response.sendBuffer(kBody.data(), kBody.size());
    }
};

class ConstantFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // A fresh handler for each request; Poco's HTTPServer owns and deletes it once the request is
    // answered.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new ConstantJson;
    }
};

struct Result {
    double requestsPerSecond = 0;
    std::string problems;
};

Result runWrk(const PrivateNamespace& ns, const std::string& url, int seconds) {
    ChildProcess wrk({"/usr/bin/nsenter", "--target", std::to_string(ns.holderPid()), "--net", "--", "/usr/bin/wrk",
                      "-t4", "-c64", "-d" + std::to_string(seconds) + "s", url});
    Result r;
    // Allows a minute beyond the run; a nonzero exit or a timeout leaves the rate at 0 and reports
    // wrk's stderr instead.
    if (wrk.waitExit(std::chrono::seconds(seconds + 60)) != 0) {
        r.problems = "wrk failed: " + wrk.stderrText();
        return r;
    }
    const std::string out = wrk.stdoutText();
    const std::string label = "Requests/sec:";
    const auto rate = out.find(label);
    // If the label is missing, the rate stays 0, which makes the round's share 0 rather than
    // failing.
    if (rate != std::string::npos) r.requestsPerSecond = std::strtod(out.c_str() + rate + label.size(), nullptr);
    // wrk prints these lines only when something went wrong; each line found is appended with ";
    // ", so main can fail on any non-empty text.
    for (const char* problem : {"Non-2xx or 3xx responses", "Socket errors"}) {
        const auto at = out.find(problem);
        if (at != std::string::npos) r.problems += out.substr(at, out.find('\n', at) - at) + "; ";
    }
    return r;
}

// Serves the constant JSON body until terminated.
int bareServer() {
    // The signals are blocked before the pool and server threads exist, so every thread inherits
    // the mask and sigwait below is the only place that receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    Poco::ThreadPool pool(webserver::kMinThreads, webserver::kMaxThreads, webserver::kIdleSeconds);
    Poco::Net::ServerSocket socket;
    // Reuses the address, so a run started soon after another can still bind.
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", kBarePort), true, false);
    socket.listen(webserver::kListenBacklog);
    Poco::Net::HTTPServer server(new ConstantFactory, pool, socket, webserver::params());
    server.start();
    // The parent waits for this exact line; the flush is needed because stdout is a pipe and would
    // otherwise stay buffered.
    std::printf("listening\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    server.stopAll(true);
    return 0;
}

std::string selfPath() {
    char path[4096] = {0};
    // readlink does not terminate the path, so only the returned length is copied; on failure the
    // result is empty.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the seconds argument, since a non-numeric argument would otherwise become 0
    // and then 1 second.
    if (argc > 1 && std::string(argv[1]) == "--bare-server") return bareServer();
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (std::system("command -v wrk >/dev/null") != 0) {
        std::cerr << "wrk is not installed (scripts/setup installs it)\n";
        return 1;
    }
    const EmbeddedFile* page = embeddedFile("/index.html");
    if (!page) {
        std::cerr << "no compiled-in start page\n";
        return 1;
    }

    TempDir library;
    PrivateNamespace ns(library.path());
    ChildProcess service(serviceCommand(ns));
    if (!service.waitForStdoutLine("-- http://127.0.0.1:9151", 60s)) {
        std::cerr << "the service did not start: " << service.stderrText() << "\n";
        return 1;
    }
    // Started in the same namespace as the service, so wrk sees both servers on one loopback.
    ChildProcess bare({"/usr/bin/nsenter", "--target", std::to_string(ns.holderPid()), "--net", "--", selfPath(),
                       "--bare-server"});
    if (!bare.waitForStdoutLine("listening", 10s)) {
        std::cerr << "the bare server did not start: " << bare.stderrText() << "\n";
        return 1;
    }

    struct Target {
        std::string label;
        std::string url;
    };
    const Target targets[] = {
        {"bare Poco server, constant JSON", "http://127.0.0.1:" + std::to_string(kBarePort) + "/"},
        {"GET /api/me", "http://127.0.0.1:9151/api/me"},
        {"GET /index.html (compiled-in, " + std::to_string(page->size) + " B)", "http://127.0.0.1:9151/index.html"},
    };
    // Every server first grows its pool under load; then the targets take turns, so
    // a change in the machine's load falls on all of them alike.
    for (const Target& t : targets) runWrk(ns, t.url, 1);
    // Each round's share of the bare server's rate; the figure is their median, so
    // one round that a neighbour's burst fell on does not decide it.
    constexpr int kRounds = 5;
    // Each round adds a fifth of its rate, so after five rounds this holds the mean; with rates
    // 20000 and 22000 over otherwise equal rounds, the sum moves by 400.
    std::vector<double> sums(std::size(targets), 0.0);
    std::vector<std::vector<double>> shares(std::size(targets));
    std::vector<std::string> problems(std::size(targets));
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> rates(std::size(targets), 0.0);
        for (std::size_t i = 0; i < std::size(targets); ++i) {
            const Result r = runWrk(ns, targets[i].url, seconds);
            rates[i] = r.requestsPerSecond;
            sums[i] += r.requestsPerSecond / kRounds;
            problems[i] += r.problems;
        }
        // Shares are taken within a round against that round's bare rate: bare 20000 and /api/me
        // 17000 give 85; a bare rate of 0 gives 0 for every target.
        for (std::size_t i = 0; i < std::size(targets); ++i)
            shares[i].push_back(rates[0] > 0 ? 100.0 * rates[i] / rates[0] : 0.0);
    }
    // With five rounds, size / 2 is index 2, the middle value; kRounds is never zero, so the
    // vector is never empty.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("wrk -t4 -c64 -d%ds, %d rounds, %d to %d pool threads\n", seconds, kRounds, webserver::kMinThreads,
                webserver::kMaxThreads);
    std::printf("%-44s %12s %9s\n", "target", "mean req/s", "of bare (median of rounds)");
    bool failed = false;
    for (std::size_t i = 0; i < std::size(targets); ++i) {
        std::printf("%-44s %12.0f %8.0f%%\n", targets[i].label.c_str(), sums[i], median(shares[i]));
        if (!problems[i].empty()) {
            std::printf("    %s\n", problems[i].c_str());
            failed = true;
        }
    }
    std::printf("goal: at least 80%% of the bare server\n");
    // Starts at 1 because the bare server's own share is always 100 or 0.
    for (std::size_t i = 1; i < std::size(targets); ++i)
        printFigure("web port: " + targets[i].label + ", of a bare server's requests/s (median of " +
                        std::to_string(kRounds) + " rounds)",
                    median(shares[i]), "%", ">= 80");

    // SIGTERM is what the bare server's sigwait returns on; it then stops all connections and
    // exits.
    bare.signal(SIGTERM);
    bare.waitExit(10s);
    service.signal(SIGTERM);
    service.waitExit(10s);
    return failed ? 1 : 0;
}
