/*
 * Builds the studio: two private network namespaces joined by a veth pair, extra host addresses on
 * the far side, and the service run as a child process from the command serviceCommand builds for
 * the service side. Each probe does its network work inside one side's runInNetwork, so its
 * sockets originate there. From the host side it reaches the service at VethLink::kNearAddress,
 * and from the service side at 127.0.0.1. Probes are wrapped by timed, which turns a Poco
 * exception into status 0.
 */
#include "support/DoorsStudio.h"

#include "support/HttpCall.h"
#include "support/VethLink.h"
#include "support/WsTestClient.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr auto kStartTimeout = 30s;

// The duration is measured even when the call throws, so a failed probe still reports how long it
// took to fail.
template <typename F>
DoorsStudio::Probe timed(F&& call) {
    DoorsStudio::Probe probe;
    const auto start = std::chrono::steady_clock::now();
    try {
        probe.status = call();
    } catch (const Poco::Exception&) {
    }
    probe.took = std::chrono::steady_clock::now() - start;
    return probe;
}

HttpCall loginCall() {
    return {"POST", "/api/login", std::string("{\"password\":\"") + DoorsStudio::kPassword + "\"}", {}, ""};
}

}  // namespace

// The settings file is written before the child starts, so the service finds it at startup.
// `binary` replaces the built service's path wherever that path appears in the command.
DoorsStudio::DoorsStudio(int hostCount, const std::string& settings, const std::string& binary) {
    VethLink::create(serviceSide.holderPid(), hostSide.holderPid());
    hostAddresses = VethLink::addFarAddresses(hostSide.holderPid(), hostCount);
    if (!settings.empty()) {
        const std::string data = hostDataDir(library.path());
        Poco::File(data).createDirectories();
        writeFile(data + "/settings.json", settings);
    }
    std::vector<std::string> command = serviceCommand(serviceSide);
    if (!binary.empty()) std::replace(command.begin(), command.end(), std::string(QV_SERVICE_BINARY), binary);
    svc = std::make_unique<ChildProcess>(command);
}

// Skipped when terminate already saw a clean exit; otherwise the wait lasts up to 60 s.
DoorsStudio::~DoorsStudio() {
    if (ended) return;
    svc->signal(SIGTERM);
    svc->waitExit(60s);
}

bool DoorsStudio::started() { return svc->waitForStdoutLine(kServiceStartLine, kStartTimeout); }

std::optional<std::chrono::steady_clock::duration> DoorsStudio::terminate(std::chrono::milliseconds limit) {
    const auto start = std::chrono::steady_clock::now();
    svc->signal(SIGTERM);
    const auto status = svc->waitExit(limit);
    // A timeout or a non-zero exit leaves ended false, so the destructor signals again.
    if (!status || *status != 0) return std::nullopt;
    ended = true;
    return std::chrono::steady_clock::now() - start;
}

std::unique_ptr<SlowClients> DoorsStudio::slowClients(uint16_t port, int count, SlowClients::Kind kind,
                                                      const SlowClients::Options& options) {
    std::unique_ptr<SlowClients> clients;
    // Built inside the host side's network, so its sockets are made there.
    hostSide.runInNetwork(
        [&] { clients = std::make_unique<SlowClients>(VethLink::kNearAddress, port, count, kind, options); });
    return clients;
}

std::unique_ptr<SlowClients> DoorsStudio::localClients(uint16_t port, int count, SlowClients::Kind kind,
                                                       const SlowClients::Options& options) {
    std::unique_ptr<SlowClients> clients;
    serviceSide.runInNetwork([&] { clients = std::make_unique<SlowClients>("127.0.0.1", port, count, kind, options); });
    return clients;
}

std::vector<std::unique_ptr<SlowClients>> DoorsStudio::attack(int hostCount, uint16_t port, int count,
                                                              SlowClients::Kind kind, SlowClients::Options options) {
    std::vector<std::unique_ptr<SlowClients>> all;
    for (int i = 0; i < hostCount; ++i) {
        // options is a copy, and only its source address changes per host. A hostCount above the
        // number of addresses throws from at().
        options.from = hostAddresses.at(static_cast<std::size_t>(i));
        all.push_back(slowClients(port, count, kind, options));
    }
    return all;
}

std::vector<std::string> DoorsStudio::loginAll(int hostCount) {
    std::vector<std::string> sessions;
    for (int i = 0; i < hostCount; ++i) sessions.push_back(login(hostAddresses.at(static_cast<std::size_t>(i))));
    return sessions;
}

std::vector<std::unique_ptr<SlowClients>> DoorsStudio::holdEventStreams(const std::vector<std::string>& sessions,
                                                                        int count) {
    std::vector<std::unique_ptr<SlowClients>> all;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        SlowClients::Options options;
        // Session i is used from host address i.
        options.from = hostAddresses.at(i);
        options.session = sessions[i];
        all.push_back(slowClients(kWebPort, count, SlowClients::Kind::EventStream, options));
    }
    return all;
}

bool DoorsStudio::setPassword() {
    int status = 0;
    // Sent on loopback inside the service's namespace; only a 200 counts as success.
    serviceSide.runInNetwork([&] {
        status = httpCall("127.0.0.1", kWebPort,
                          {"POST", "/api/password", std::string("{\"password\":\"") + kPassword + "\"}", {}, ""})
                     .status;
    });
    return status == 200;
}

std::string DoorsStudio::login(const std::string& from) {
    std::string session;
    hostSide.runInNetwork([&] {
        // Only a Poco exception is retried, every 200 ms for up to 10 s; any reply ends the loop
        // at once.
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            try {
                const auto replies = httpCallsOnOneConnection(
                    VethLink::kNearAddress, kWebPort,
                    {loginCall()}, from);
                session = replies.front().cookie("midi_session");
                return;
            } catch (const Poco::Exception&) {
                if (std::chrono::steady_clock::now() >= end) return;
                std::this_thread::sleep_for(200ms);
            }
        }
    });
    return session;
}

std::unique_ptr<LoginFlood> DoorsStudio::loginFlood(const std::vector<std::string>& from) {
    std::unique_ptr<LoginFlood> flood;
    // Its threads, started here, stay in this network.
    hostSide.runInNetwork([&] { flood = std::make_unique<LoginFlood>(VethLink::kNearAddress, kWebPort, from); });
    return flood;
}

DoorsStudio::Probe DoorsStudio::remoteLogin(const std::string& from, std::chrono::milliseconds within, int* retries) {
    Probe probe;
    hostSide.runInNetwork([&] {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            probe = timed([&] {
                return httpCallsOnOneConnection(VethLink::kNearAddress, kWebPort, {loginCall()}, from).front().status;
            });
            // took counts from the first attempt, retries included, and attempts follow each other
            // without pause. With within of 2 s, three closed connections followed by a 200 at 1.4
            // s give status 200, took 1.4 s and retries 3.
            probe.took = std::chrono::steady_clock::now() - start;
            if (probe.status != 0 || probe.took >= within) return;
            if (retries) ++*retries;
        }
    });
    return probe;
}

DoorsStudio::Probe DoorsStudio::localRequest(const std::string& path) {
    Probe probe;
    serviceSide.runInNetwork(
        [&] { probe = timed([&] { return httpCall("127.0.0.1", kWebPort, {"GET", path, "", {}, ""}).status; }); });
    return probe;
}

DoorsStudio::Probe DoorsStudio::localHandshake(const std::string& target) {
    Probe probe;
    serviceSide.runInNetwork([&] { probe = timed([&] { return tryHandshake(kControlPort, target).status; }); });
    return probe;
}

DoorsStudio::Probe DoorsStudio::remoteRequest(const std::string& from, const std::string& path,
                                              const std::string& session) {
    Probe probe;
    hostSide.runInNetwork([&] {
        probe = timed([&] {
            return httpCallsOnOneConnection(VethLink::kNearAddress, kWebPort, {{"GET", path, "", {}, session}}, from)
                .front()
                .status;
        });
    });
    return probe;
}

DoorsStudio::Probe DoorsStudio::remoteHandshake(const std::string& from, const std::string& target) {
    Probe probe;
    hostSide.runInNetwork([&] {
        probe = timed([&] {
            Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
            // Binding to `from` with port 0 makes the service see the connection as coming from
            // that host.
            socket.impl()->bind(Poco::Net::SocketAddress(from, 0));
            socket.connect(Poco::Net::SocketAddress(VethLink::kNearAddress, kControlPort), Poco::Timespan(30, 0));
            socket.setReceiveTimeout(Poco::Timespan(30, 0));
            const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + VethLink::kNearAddress + ":" +
                                        std::to_string(kControlPort) +
                                        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: "
                                        "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
            socket.sendBytes(request.data(), static_cast<int>(request.size()));
            std::string head;
            char buffer[512];
            // Reads only until the status line is complete, and a close before that gives 0.
            // "HTTP/1.1 " is nine characters long, so atoi reads the code from there, 101 for a
            // switch; more than 12 bytes are required so that all three digits are present.
            while (head.find("\r\n") == std::string::npos) {
                const int n = socket.receiveBytes(buffer, sizeof buffer);
                if (n <= 0) return 0;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            // "HTTP/1.1 101 Switching Protocols"
            return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        });
    });
    return probe;
}
