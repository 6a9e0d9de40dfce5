#pragma once

#include "support/LoginFlood.h"
#include "support/ServiceHarness.h"
#include "support/SlowClients.h"
#include "support/TempDir.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The running service and the other machines of the studio that knock on its two
// doors, the web port and the control API: the service in its namespace, the
// machines in a second one joined by a veth pair, each of its addresses a host.
class DoorsStudio {
public:
    static constexpr uint16_t kWebPort = 9151;
    static constexpr uint16_t kControlPort = 9255;
    static constexpr const char* kPassword = "studio password";

    struct Probe {
        int status = 0;
        std::chrono::steady_clock::duration took{};
    };

    // `hostCount` addresses on the other side; `settings` the service's settings
    // file when not empty; `binary` the service when not the one built beside.
    explicit DoorsStudio(int hostCount = 0, const std::string& settings = "", const std::string& binary = "");
    // Ends a service still running (SIGTERM) and waits for it.
    ~DoorsStudio();
    DoorsStudio(const DoorsStudio&) = delete;
    DoorsStudio& operator=(const DoorsStudio&) = delete;

    bool started();
    ChildProcess& service() { return *svc; }
    // Sends SIGTERM: how long the service took to end; nothing when it did not end within `limit`.
    std::optional<std::chrono::steady_clock::duration> terminate(std::chrono::milliseconds limit);
    const std::vector<std::string>& hosts() const { return hostAddresses; }
    // Runs `fn` in the other side's network: the sockets it makes stay there.
    void onHostSide(const std::function<void()>& fn) const { hostSide.runInNetwork(fn); }

    // Connections from the other side's first address.
    std::unique_ptr<SlowClients> slowClients(uint16_t port, int count, SlowClients::Kind kind,
                                             const SlowClients::Options& options = {});
    // Connections from this machine.
    std::unique_ptr<SlowClients> localClients(uint16_t port, int count, SlowClients::Kind kind,
                                              const SlowClients::Options& options = {});
    // `count` connections of that kind from each of the first `hostCount` hosts.
    std::vector<std::unique_ptr<SlowClients>> attack(int hostCount, uint16_t port, int count, SlowClients::Kind kind,
                                                     SlowClients::Options options = {});

    // Sessions of the first `hostCount` hosts, each logged in (empty where refused).
    std::vector<std::string> loginAll(int hostCount);
    // `count` event streams held by each host of `sessions`, on its session.
    std::vector<std::unique_ptr<SlowClients>> holdEventStreams(const std::vector<std::string>& sessions, int count);

    // Sets kPassword as the UI password from this machine, so that other hosts may log in.
    bool setPassword();
    // A session for host `from`, logged in with kPassword; empty when refused. A
    // connection closed unanswered is tried again for a few seconds, as a user would.
    std::string login(const std::string& from);

    // Hosts `from` trying wrong passwords on the web port's login without pause.
    std::unique_ptr<LoginFlood> loginFlood(const std::vector<std::string>& from);
    // A login of host `from` with kPassword on a fresh connection, timed; a connection closed
    // unanswered is tried again at once, as a browser does, until `within` has passed (then
    // status 0). `retries` counts those.
    Probe remoteLogin(const std::string& from, std::chrono::milliseconds within, int* retries = nullptr);

    // A request from this machine to the web port, timed; status 0 when it failed.
    Probe localRequest(const std::string& path);
    // A control API handshake from this machine, timed; status 0 when none came.
    Probe localHandshake(const std::string& target = "/api/ws");
    // A request of host `from` with its session, timed; status 0 when it failed.
    Probe remoteRequest(const std::string& from, const std::string& path, const std::string& session);
    // A control API handshake of host `from`, timed; status 0 when none came.
    Probe remoteHandshake(const std::string& from, const std::string& target);

private:
    TempDir library, hostLibrary;
    PrivateNamespace serviceSide{library.path()};
    PrivateNamespace hostSide{hostLibrary.path()};
    std::vector<std::string> hostAddresses;
    std::unique_ptr<ChildProcess> svc;
    bool ended = false;
};
