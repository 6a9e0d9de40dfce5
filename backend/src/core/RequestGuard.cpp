/*
 * Decides whether a web request is addressed to this service and comes from its own pages. Headers
 * are parsed into an Authority (lower-case host, brackets, optional port), which is matched
 * against loopback, the address the connection reached and an OwnNames snapshot. RequestGuard
 * holds that snapshot behind a mutex as a shared pointer and swaps in a new one when a refresh
 * rereads the addresses. A check that fails on Host or Origin may reread them at most once per
 * kRefreshMs and then applies the rule again.
 */
#include "core/RequestGuard.h"

#include "core/ServiceInfo.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/NetworkInterface.h>

#include <algorithm>
#include <chrono>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// "host", "host:port", "[v6]" or "[v6]:port", as in a Host header or an origin.
struct Authority {
    std::string host;  // lower case, without brackets or a final point
    bool bracketed = false;
    std::optional<uint16_t> port;
};

// At most five digits, so the value cannot overflow; "0", "65536" and "" are refused, and "08080"
// gives 8080.
std::optional<uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// For example, "[::1]:9151" gives host "::1", bracketed, port 9151, and "Example.COM.:80" gives
// "example.com" with port 80.
std::optional<Authority> parseAuthority(std::string_view text) {
    Authority a;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = lowerCase(text.substr(1, close - 1));
        a.bracketed = true;
        rest = text.substr(close + 1);
    } else {
        // The first colon splits the host, so an unbracketed "::1" leaves an empty host and is
        // refused.
        const auto colon = text.find(':');
        a.host = lowerCase(text.substr(0, colon));
        // rest keeps its leading colon, so the check below can refuse any other text after a "]".
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        a.port = parsePort(rest.substr(1));
        if (!a.port) return std::nullopt;
    }
    // Only a single final point goes: "host.." becomes "host.", which still passes the character
    // check.
    if (!a.bracketed && !a.host.empty() && a.host.back() == '.') a.host.pop_back();
    // An empty host is refused, as in "", ":80", "[]" or ".".
    if (a.host.empty()) return std::nullopt;
    // Only characters a host name or address literal can hold.
    for (char c : a.host)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
              (a.bracketed && c == ':')))
            return std::nullopt;
    return a;
}

bool namesThisService(const Authority& a, const OwnNames& own, const Poco::Net::IPAddress& local) {
    Poco::Net::IPAddress address;
    if (Poco::Net::IPAddress::tryParse(a.host, address)) {
        if (a.bracketed != (address.family() == Poco::Net::IPAddress::IPv6)) return false;
        return address.isLoopback() || address == local ||
               std::find(own.addresses.begin(), own.addresses.end(), address) != own.addresses.end();
    }
    // Brackets around anything but an address are refused; names are compared as lower case, so
    // own.names must be lower case to match.
    if (a.bracketed) return false;
    return a.host == "localhost" || std::find(own.names.begin(), own.names.end(), a.host) != own.names.end();
}

bool hostNamesService(std::string_view host, const OwnNames& own, const Poco::Net::IPAddress& local, uint16_t port) {
    const auto a = parseAuthority(host);
    // A Host header without a port passes on its host alone.
    return a && (!a->port || *a->port == port) && namesThisService(*a, own, local);
}

bool isOwnOrigin(std::string_view origin, const OwnNames& own, const Poco::Net::IPAddress& local,
                 std::initializer_list<uint16_t> ports) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !equalsNoCase(origin.substr(0, scheme.size()), scheme)) return false;
    const auto a = parseAuthority(origin.substr(scheme.size()));
    return a && std::find(ports.begin(), ports.end(), a->port.value_or(80)) != ports.end() &&
           namesThisService(*a, own, local);
}

std::vector<Poco::Net::IPAddress> interfaceAddresses() {
    std::vector<Poco::Net::IPAddress> out;
    try {
        // If the list throws, out stays empty.
        for (const auto& iface : Poco::Net::NetworkInterface::list(true, false)) out.push_back(iface.address());
    } catch (const Poco::Exception&) {
        // No list: only loopback and the connection's own address name the service.
    }
    return out;
}

std::optional<std::string_view> header(const Poco::Net::HTTPServerRequest& request, const std::string& name) {
    const auto it = request.find(name);
    if (it == request.end()) return std::nullopt;
    return std::string_view(it->second);
}

}  // namespace

GuardVerdict checkRequestGuard(const GuardHeaders& headers, const OwnNames& own, const Poco::Net::IPAddress& local,
                               uint16_t port) {
    // A request without a Host header is refused as ForeignHost.
    if (!headers.host || !hostNamesService(*headers.host, own, local, port)) return GuardVerdict::ForeignHost;
    if (headers.origin && !isOwnOrigin(*headers.origin, own, local, {port})) return GuardVerdict::ForeignOrigin;
    // Only "same-origin" and "none" pass, in any case; "same-site" and "cross-site" are refused.
    if (headers.fetchSite && !equalsNoCase(*headers.fetchSite, "same-origin") && !equalsNoCase(*headers.fetchSite, "none"))
        return GuardVerdict::CrossSite;
    return GuardVerdict::Pass;
}

GuardVerdict checkHandshakeOrigin(const GuardHeaders& headers, const OwnNames& own, const Poco::Net::IPAddress& local,
                                  uint16_t port) {
    // The service's pages come from the web port.
    if (headers.origin && !isOwnOrigin(*headers.origin, own, local, {port, service::kWebPort})) return GuardVerdict::ForeignOrigin;
    return GuardVerdict::Pass;
}

bool guardedPath(std::string_view path) { return path.starts_with("/api/") || path.starts_with("/ember-ws/"); }

const char* guardMessage(GuardVerdict verdict) {
    switch (verdict) {
    case GuardVerdict::Pass:
        return "";
    case GuardVerdict::ForeignHost:
        return "request refused: the Host header does not name this service";
    case GuardVerdict::ForeignOrigin:
        return "request refused: it comes from a page of another origin";
    case GuardVerdict::CrossSite:
        return "request refused: it comes from another site";
    }
    // Reached only for a value outside the enumerators.
    return "request refused";
}

// The addresses are read once here, and lastRefresh starts now, so the first reread waits a full
// kRefreshMs.
RequestGuard::RequestGuard(std::vector<std::string> names, AddressSource addresses, Clock& clock_)
    : addressSource(std::move(addresses)), clock(clock_) {
    auto first = std::make_shared<OwnNames>();
    first->names = std::move(names);
    first->addresses = addressSource();
    own = std::move(first);
    lastRefresh = nowMs();
}

int64_t RequestGuard::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count();
}

std::unique_ptr<RequestGuard> RequestGuard::forThisMachine(std::vector<std::string> names) {
    return std::make_unique<RequestGuard>(std::move(names), interfaceAddresses);
}

// The pointer is copied under the lock, so a snapshot being read stays alive even when a refresh
// replaces own.
std::shared_ptr<const OwnNames> RequestGuard::current() {
    std::lock_guard<std::mutex> lock(mutex);
    return own;
}

GuardVerdict RequestGuard::check(const GuardHeaders& headers, const Poco::Net::IPAddress& local, uint16_t port,
                                 Rule rule) {
    const GuardVerdict first = rule(headers, *current(), local, port);
    // Only Host and Origin failures can come from addresses that changed, so Pass and CrossSite
    // are returned at once.
    if (first != GuardVerdict::ForeignHost && first != GuardVerdict::ForeignOrigin) return first;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int64_t now = nowMs();
        // For example, with lastRefresh at 10000 and now at 12000, the gap of 2000 is under 5000,
        // so the first verdict stands. lastRefresh is set before the reread, so other requests in
        // the same window do not reread too.
        if (now - lastRefresh < kRefreshMs) return first;
        lastRefresh = now;
    }
    // Read outside the lock: other requests go on with the names known so far.
    auto next = std::make_shared<OwnNames>(*current());
    next->addresses = addressSource();
    {
        std::lock_guard<std::mutex> lock(mutex);
        own = next;
    }
    return rule(headers, *next, local, port);
}

GuardVerdict RequestGuard::check(const Poco::Net::HTTPServerRequest& request, Rule rule) {
    // The views point into the request's headers, which outlive this call.
    GuardHeaders headers{header(request, "Host"), header(request, "Origin"), header(request, "Sec-Fetch-Site")};
    try {
        const Poco::Net::SocketAddress& server = request.serverAddress();
        return check(headers, server.host(), server.port(), rule);
    } catch (const Poco::Exception&) {
        return GuardVerdict::ForeignHost;
    }
}
