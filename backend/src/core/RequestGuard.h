#pragma once

#include "core/Clock.h"

#include <Poco/Net/IPAddress.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Poco::Net {
class HTTPServerRequest;
}

// The request guard of the web port: an API or WebSocket request is served only
// when it is addressed to this service (Host), comes from its own pages (Origin,
// when sent) and not from another site (Sec-Fetch-Site, when sent). It keeps other
// web pages open in a browser, and names rebound to this machine, away from the API;
// callers that send no Origin (curl, scripts, studio tools) pass on their Host.
// The control API's handshake passes its Origin rule alone.

enum class GuardVerdict { Pass, ForeignHost, ForeignOrigin, CrossSite };

// The headers the guard reads; nullopt when absent.
struct GuardHeaders {
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> fetchSite;
};

// What names this service besides loopback: host names in lower case, and addresses.
struct OwnNames {
    std::vector<std::string> names;
    std::vector<Poco::Net::IPAddress> addresses;
};

// The rule itself. A Host or Origin names this service when its host is a loopback
// name or address, one of own's, or local (the address the connection reached); a
// port, when given, must be port. An Origin must be "http://" with such a host and
// port (80 when it gives none).
GuardVerdict checkRequestGuard(const GuardHeaders& headers, const OwnNames& own, const Poco::Net::IPAddress& local,
                               uint16_t port);

// The Origin rule alone, for a WebSocket handshake on another port of this service:
// no Origin, or one naming this service with that port or the web port, passes.
GuardVerdict checkHandshakeOrigin(const GuardHeaders& headers, const OwnNames& own, const Poco::Net::IPAddress& local,
                                  uint16_t port);

// True for the paths the guard covers: under "/api/" and "/ember-ws/".
bool guardedPath(std::string_view path);

// The answer's error text for a refusal.
const char* guardMessage(GuardVerdict verdict);

// The guard over live requests: the machine's names, and its addresses read again
// (at most every kRefreshMs) when a request names none of the ones known, since
// addresses come and go while the service runs.
class RequestGuard {
public:
    static constexpr int64_t kRefreshMs = 5000;
    using AddressSource = std::function<std::vector<Poco::Net::IPAddress>()>;

    // Which rule a check applies.
    using Rule = GuardVerdict (*)(const GuardHeaders&, const OwnNames&, const Poco::Net::IPAddress&, uint16_t);

    RequestGuard(std::vector<std::string> names, AddressSource addresses, Clock& clock = Clock::system());
    // The names this machine goes by, its interface addresses and the system clock.
    static std::unique_ptr<RequestGuard> forThisMachine(std::vector<std::string> names);

    GuardVerdict check(const GuardHeaders& headers, const Poco::Net::IPAddress& local, uint16_t port,
                       Rule rule = checkRequestGuard);
    GuardVerdict check(const Poco::Net::HTTPServerRequest& request, Rule rule = checkRequestGuard);

private:
    std::shared_ptr<const OwnNames> current();
    // Milliseconds of the monotonic clock.
    int64_t nowMs() const;

    AddressSource addressSource;
    Clock& clock;
    std::mutex mutex;
    std::shared_ptr<const OwnNames> own;
    int64_t lastRefresh = 0;
};
