// How long this machine waits for the service while one other host of the studio
// holds connections open: 128 that send a request head one byte every 3 s (to the
// web port and to the control API), then 80 idle kept-alive ones on the web port.
// The service runs in a private namespace, the other host in a second one joined
// by a veth pair. Goal: every answer to this machine within 1 s.
//
//   DoorsBench [SERVICE_BINARY]   (default: the one built beside it)

#include "BenchFigure.h"
#include "support/HttpCall.h"
#include "support/ServiceHarness.h"
#include "support/SlowClients.h"
#include "support/TempDir.h"
#include "support/VethLink.h"
#include "support/WsTestClient.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kWebPort = 9151;
constexpr uint16_t kControlPort = 9255;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr double kGiveUp = 30;

void untilAnswered(std::chrono::steady_clock::time_point start, const std::function<int()>& ask) {
    while (secondsSince(start) < kGiveUp) {
        try {
            if (ask() != 0) return;
        } catch (const Poco::Exception&) {
        }
    }
}

class Studio {
public:
    explicit Studio(const std::string& binary) {
        VethLink::create(service.holderPid(), host.holderPid());
        std::vector<std::string> command = serviceCommand(service);
        if (!binary.empty()) std::replace(command.begin(), command.end(), std::string(QV_SERVICE_BINARY), binary);
        svc = std::make_unique<ChildProcess>(command);
        if (!svc->waitForStdoutLine(kServiceStartLine, 30s)) throw std::runtime_error("service did not start");
    }
    ~Studio() {
        svc->signal(SIGTERM);
        svc->waitExit(20s);
    }

    std::unique_ptr<SlowClients> slowClients(uint16_t port, int count, SlowClients::Kind kind) {
        std::unique_ptr<SlowClients> clients;
        host.runInNetwork([&] { clients = std::make_unique<SlowClients>(VethLink::kNearAddress, port, count, kind); });
        return clients;
    }
    // Seconds until the answers to these local requests came (each on a connection of
    // its own); a request refused unanswered is asked again, as a user reloads, for up to kGiveUp.
    double pageLoad(const std::vector<std::string>& paths) {
        double took = 0;
        service.runInNetwork([&] {
            const auto start = std::chrono::steady_clock::now();
            for (const auto& path : paths)
                untilAnswered(start, [&] { return httpCall("127.0.0.1", kWebPort, {"GET", path, "", {}, ""}).status; });
            took = secondsSince(start);
        });
        return took;
    }
    double handshake() {
        double took = 0;
        service.runInNetwork([&] {
            const auto start = std::chrono::steady_clock::now();
            untilAnswered(start, [] { return tryHandshake(kControlPort, "/api/ws").status; });
            took = secondsSince(start);
        });
        return took;
    }

private:
    TempDir library, hostLibrary;
    PrivateNamespace service{library.path()};
    PrivateNamespace host{hostLibrary.path()};
    std::unique_ptr<ChildProcess> svc;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string binary = argc > 1 ? argv[1] : "";
    try {
        {
            Studio studio(binary);
            const auto web = studio.slowClients(kWebPort, 128, SlowClients::Kind::Trickle);
            const auto control = studio.slowClients(kControlPort, 128, SlowClients::Kind::Trickle);
            printFigure("web port answer, 128 slow connections of one host", studio.pageLoad({"/api/me"}), "s", "< 1");
            printFigure("control API handshake, 128 slow connections of one host", studio.handshake(), "s", "< 1");
        }
        {
            Studio studio(binary);
            const auto idle = studio.slowClients(kWebPort, 80, SlowClients::Kind::IdleKeepAlive);
            printFigure("page load, 80 idle keep-alive connections of one host",
                        studio.pageLoad({"/", "/api/me", "/api/status"}), "s", "< 1");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DoorsBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
