/*
 * Checks the guard that decides from a request's Host, Origin and Sec-Fetch-Site whether the
 * request is meant for this service. Tables drive checkRequestGuard and checkHandshakeOrigin
 * against one fixed set of own names and addresses, and each row expects one verdict: Pass,
 * ForeignHost, ForeignOrigin or CrossSite. RequestGuard itself keeps the address list it reads
 * through a callback, and a ManualClock sets when that list may be read again. guardedPath decides
 * which URL paths are guarded at all.
 */
#include "core/RequestGuard.h"
#include "rtp/RtpMidiServer.h"
#include "support/FakeHttp.h"
#include "support/ManualClock.h"

#include <Poco/Environment.h>
#include <gtest/gtest.h>

#include <optional>

using Poco::Net::IPAddress;

namespace {

// A Host with another port is foreign, while a Host with no port passes. An Origin with no port
// counts as port 80, so it fails here.
constexpr uint16_t kPort = 9151;

// The names come from one node name through ownHostNames. The tests below expect them to include
// localhost, the lowercased label, label.local, the full name and the announced multicast DNS
// name.
OwnNames studio() {
    OwnNames own;
    own.names = RtpMidiServer::ownHostNames("Studio-Mac.example.org");
    own.addresses = {IPAddress("192.168.1.20"), IPAddress("fd00::20")};
    return own;
}

struct GuardCase {
    const char* label;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> fetchSite;
    GuardVerdict verdict;
};

// Only the headers a case sets are copied, so nullopt means the header is absent and "" means
// present but empty. The tables treat the two differently: an absent Sec-Fetch-Site passes, while
// an empty one gives CrossSite.
GuardVerdict run(const GuardCase& c, const OwnNames& own, const IPAddress& local) {
    GuardHeaders h;
    if (c.host) h.host = *c.host;
    if (c.origin) h.origin = *c.origin;
    if (c.fetchSite) h.fetchSite = *c.fetchSite;
    return checkRequestGuard(h, own, local, kPort);
}

// Verdicts are compared as names so that a failing row prints readable text; "?" only covers a
// value outside the four.
const char* name(GuardVerdict v) {
    switch (v) {
    case GuardVerdict::Pass: return "Pass";
    case GuardVerdict::ForeignHost: return "ForeignHost";
    case GuardVerdict::ForeignOrigin: return "ForeignOrigin";
    case GuardVerdict::CrossSite: return "CrossSite";
    }
    return "?";
}

constexpr auto Pass = GuardVerdict::Pass;
constexpr auto ForeignHost = GuardVerdict::ForeignHost;
constexpr auto ForeignOrigin = GuardVerdict::ForeignOrigin;
constexpr auto CrossSite = GuardVerdict::CrossSite;
// These short aliases keep each table row on one line.
const std::nullopt_t none = std::nullopt;

}  // namespace

// Name matching ignores case and a final dot. Brackets must hold exactly an IPv6 address. Anything
// besides host and port, such as a user part or a path, makes the Host foreign.
TEST(RequestGuard, HostNamesThisService) {
    const GuardCase cases[] = {
        {"loopback address", "127.0.0.1:9151", none, none, Pass},
        {"loopback without port", "127.0.0.1", none, none, Pass},
        {"other loopback address", "127.4.5.6:9151", none, none, Pass},
        {"localhost", "localhost:9151", none, none, Pass},
        {"localhost in capitals with a final point", "LOCALHOST.:9151", none, none, Pass},
        {"IPv6 loopback", "[::1]:9151", none, none, Pass},
        {"IPv6 loopback without port", "[::1]", none, none, Pass},
        {"own LAN address", "192.168.1.20:9151", none, none, Pass},
        {"own IPv6 address", "[fd00::20]:9151", none, none, Pass},
        {"address the connection reached", "10.9.8.7:9151", none, none, Pass},
        {"node name", "studio-mac.example.org:9151", none, none, Pass},
        {"node label", "Studio-Mac:9151", none, none, Pass},
        {"node label in .local", "studio-mac.local", none, none, Pass},
        {"announced multicast DNS name", "studio-mac-midi.local:9151", none, none, Pass},
        {"no Host", none, none, none, ForeignHost},
        {"empty Host", "", none, none, ForeignHost},
        {"DNS rebinding: a foreign name on this address", "attacker.example:9151", none, none, ForeignHost},
        {"foreign name without port", "attacker.example", none, none, ForeignHost},
        {"name that only ends like ours", "evil-studio-mac.local:9151", none, none, ForeignHost},
        {"name that only starts like ours", "localhost.attacker.example:9151", none, none, ForeignHost},
        {"other address", "192.168.1.21:9151", none, none, ForeignHost},
        {"other port", "127.0.0.1:8080", none, none, ForeignHost},
        {"empty port", "127.0.0.1:", none, none, ForeignHost},
        {"port out of range", "localhost:79151", none, none, ForeignHost},
        {"user part", "user@localhost:9151", none, none, ForeignHost},
        {"IPv6 without brackets", "::1", none, none, ForeignHost},
        {"IPv4 in brackets", "[127.0.0.1]:9151", none, none, ForeignHost},
        {"name in brackets", "[localhost]:9151", none, none, ForeignHost},
        {"unclosed bracket", "[::1:9151", none, none, ForeignHost},
        {"path in Host", "localhost/x:9151", none, none, ForeignHost},
    };
    const OwnNames own = studio();
    for (const auto& c : cases) EXPECT_STREQ(name(run(c, own, IPAddress("10.9.8.7"))), name(c.verdict)) << c.label;
}

// One rule for both doors: the web port's guard, and the control API's handshake,
// which applies its Origin rule alone.
TEST(RequestGuard, OriginMustBeOwnAndFetchSiteSameOrigin) {
    // Each row has two verdicts. webPort comes from the full guard on port 9151; controlApi comes
    // from checkHandshakeOrigin on port 9255.
    struct OriginCase {
        const char* label;
        std::optional<std::string> host;
        std::optional<std::string> origin;
        std::optional<std::string> fetchSite;
        GuardVerdict webPort;
        GuardVerdict controlApi;
    };
    const OriginCase cases[] = {
        {"tool without Origin", "localhost:9151", none, none, Pass, Pass},
        {"own page", "localhost:9151", "http://localhost:9151", "same-origin", Pass, Pass},
        {"own page by address", "127.0.0.1:9151", "http://127.0.0.1:9151", none, Pass, Pass},
        {"own page by another of its names", "studio-mac.local:9151", "http://192.168.1.20:9151", none, Pass, Pass},
        {"typed into the address bar", "localhost:9151", none, "none", Pass, Pass},
        {"fetch site in capitals", "localhost:9151", none, "Same-Origin", Pass, Pass},
        {"page of another site", "localhost:9151", "http://attacker.example", "cross-site", ForeignOrigin,
         ForeignOrigin},
        {"page of another site on our port", "localhost:9151", "http://attacker.example:9255", none, ForeignOrigin,
         ForeignOrigin},
        {"rebound page posting to itself", "attacker.example:9151", "http://attacker.example:9151", "same-origin",
         ForeignHost, ForeignOrigin},
        {"own name on another port", "localhost:9151", "http://localhost:3000", none, ForeignOrigin, ForeignOrigin},
        {"own name on the control API's port", "localhost:9151", "http://localhost:9255", none, ForeignOrigin, Pass},
        {"own name without port means port 80", "localhost:9151", "http://localhost", none, ForeignOrigin,
         ForeignOrigin},
        {"https is another origin", "localhost:9151", "https://localhost:9151", none, ForeignOrigin, ForeignOrigin},
        {"opaque origin", "localhost:9151", "null", none, ForeignOrigin, ForeignOrigin},
        {"origin with a path", "localhost:9151", "http://localhost:9151/x", none, ForeignOrigin, ForeignOrigin},
        {"empty origin", "localhost:9151", "", none, ForeignOrigin, ForeignOrigin},
        {"image tag of another site: no Origin on a GET", "127.0.0.1:9151", none, "cross-site", CrossSite, Pass},
        {"other site of the same registrable domain", "localhost:9151", none, "same-site", CrossSite, Pass},
        {"unknown fetch site", "localhost:9151", none, "", CrossSite, Pass},
    };
    // An Origin passes the handshake only with this port. So "own name on the control API's port"
    // passes there and fails on the web port.
    constexpr uint16_t kControlPort = 9255;
    const OwnNames own = studio();
    const IPAddress local("127.0.0.1");
    for (const auto& c : cases) {
        // The web-port check reuses run(), with the row's webPort as its expected verdict.
        const GuardCase asWebRequest{c.label, c.host, c.origin, c.fetchSite, c.webPort};
        EXPECT_STREQ(name(run(asWebRequest, own, local)), name(c.webPort)) << "web port: " << c.label;
        // The handshake headers carry no Host, so a row's Host affects only the web-port verdict.
        // That is why the rebound page gives ForeignHost on one side and ForeignOrigin on the
        // other.
        GuardHeaders handshake;
        if (c.origin) handshake.origin = *c.origin;
        if (c.fetchSite) handshake.fetchSite = *c.fetchSite;
        EXPECT_STREQ(name(checkHandshakeOrigin(handshake, own, local, kControlPort)), name(c.controlApi))
            << "control API: " << c.label;
    }
}

TEST(RequestGuard, OwnNamesFollowTheAnnouncedName) {
    const auto names = RtpMidiServer::ownHostNames("Studio-Mac.example.org");
    // The announced name is mdnsHostName of the lowercased full name plus ".local". It must be
    // among the own names so that a page opened by that name passes.
    const std::string announced = RtpMidiServer::mdnsHostName("studio-mac.example.org") + ".local";
    for (const std::string& n : {std::string("localhost"), std::string("studio-mac"), std::string("studio-mac.local"),
                                 std::string("studio-mac.example.org"), announced})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    // Without a node name the announcements use a fixed host name; so does the guard.
    const auto fallback = RtpMidiServer::ownHostNames("");
    // An empty node name must still yield the fixed announced name among the own names.
    EXPECT_NE(std::find(fallback.begin(), fallback.end(), RtpMidiServer::mdnsHostName("") + ".local"), fallback.end());
}

TEST(RequestGuard, CoversApiAndWebSocketPathsOnly) {
    // The trailing slash is part of the match: "/api", "/ember-ws" and "/apiary" are not guarded,
    // and neither are the page and its assets.
    for (const char* p : {"/api/", "/api/me", "/api/login", "/ember-ws/", "/ember-ws/core"}) EXPECT_TRUE(guardedPath(p)) << p;
    for (const char* p : {"/", "/api", "/ember-ws", "/index.html", "/apiary", "/assets/x.js"})
        EXPECT_FALSE(guardedPath(p)) << p;
}

TEST(RequestGuard, ReadsAddressesAgainWhenANewOneIsNamed) {
    std::vector<IPAddress> addresses{IPAddress("192.168.1.20")};
    int reads = 0;
    ManualClock clock;
    // The guard takes names, a callback that returns the current addresses, and a clock. It reads
    // the addresses once while being built, hence reads == 1.
    RequestGuard guard(
        {"studio"},
        [&] {
            ++reads;
            return addresses;
        },
        clock);
    ASSERT_EQ(reads, 1);
    const IPAddress local("127.0.0.1");
    GuardHeaders newAddress{std::string_view("192.168.7.7:9151"), std::nullopt, std::nullopt};
    GuardHeaders known{std::string_view("192.168.1.20:9151"), std::nullopt, std::nullopt};

    // An address already in the list passes without calling the callback.
    EXPECT_EQ(guard.check(known, local, kPort), GuardVerdict::Pass);
    EXPECT_EQ(reads, 1) << "a known address reads nothing";

    // The machine gets a new address: within the pause after the first read it is not seen yet.
    addresses.push_back(IPAddress("192.168.7.7"));
    // One millisecond before the pause after the last read ends, an unknown Host is refused
    // without a new read, even though the machine already has the address.
    clock.advance(std::chrono::milliseconds(RequestGuard::kRefreshMs - 1));
    EXPECT_EQ(guard.check(newAddress, local, kPort), GuardVerdict::ForeignHost);
    EXPECT_EQ(reads, 1);
    // At exactly kRefreshMs the unknown Host triggers a read, finds the new address and passes;
    // the next check is answered from the list.
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(guard.check(newAddress, local, kPort), GuardVerdict::Pass);
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(guard.check(newAddress, local, kPort), GuardVerdict::Pass);
    EXPECT_EQ(reads, 2);

    // Foreign names are refused at most one read per pause, however many arrive.
    GuardHeaders foreign{std::string_view("attacker.example:9151"), std::nullopt, std::nullopt};
    // After another full pause, 50 foreign Hosts cost one read in all (reads goes from 2 to 3),
    // since each read starts a new pause.
    clock.advance(std::chrono::milliseconds(RequestGuard::kRefreshMs));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(guard.check(foreign, local, kPort), GuardVerdict::ForeignHost);
    EXPECT_EQ(reads, 3);
}

TEST(RequestGuard, ReadsTheRequestHeadersAndTheConnectionsPort) {
    auto guard = RequestGuard::forThisMachine(RtpMidiServer::thisMachineNames());
    FakeServerRequest request("192.168.50.2:40000", "192.168.50.1:9151");
    request.set("Host", "192.168.50.1:9151");
    EXPECT_EQ(guard->check(request), GuardVerdict::Pass);
    // Setting "host" replaces the "Host" value, so header names match regardless of case. Port
    // 9152 differs from the port the connection reached, 9151.
    request.set("host", "localhost:9152");
    EXPECT_EQ(guard->check(request), GuardVerdict::ForeignHost) << "the port is the one the connection reached";
    request.set("Host", Poco::Environment::nodeName() + ":9151");
    EXPECT_EQ(guard->check(request), GuardVerdict::Pass);
    request.set("Origin", "http://192.168.50.1:9151");
    EXPECT_EQ(guard->check(request), GuardVerdict::Pass);
    // Even with an own Origin, a cross-site Sec-Fetch-Site yields CrossSite.
    request.set("Sec-Fetch-Site", "cross-site");
    EXPECT_EQ(guard->check(request), GuardVerdict::CrossSite);
}
