/*
 * Exercises MidiRouter's named routes, which pair two endpoints given as kind and name and resolve
 * them into port pairs. USB names resolve to MidiUsb input indices, and RTP names resolve to
 * virtual ports in the peer lists of the send targets. Resolution happens when a route is set or
 * cleared, on resyncNamedRoutes passes (run directly or through a MidiIoWorker), and on
 * rtpPeerArrived and rtpPeerLeft. A USB-to-RTP route also asks the peer's endpoint to reopen its
 * session under the USB name, and it hands each endpoint the set of names it gives. Named
 * motor-fader echoes resolve the same way into the set of echoing ports.
 */
#include "midi/MidiRouter.h"

#include "core/MidiIoWorker.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace {

using Pairs = std::vector<std::pair<int, int>>;
using Named = MidiRouter::NamedRoute;

// The session names the routes give, each with the peer it goes to.
using Given = std::set<std::pair<std::string, std::string>>;

// An RTP endpoint whose peer list the test writes; records every request to
// re-establish a session and every message sent.
class FakePeers : public MidiSendTarget {
public:
    // base is the first virtual port of this endpoint, as reported through virtBase.
    explicit FakePeers(int base) : base(base) {}
    int virtBase() const override { return base; }
    // Only the port is kept, so tests can check where a message went but not what it held.
    void sendMidi(int port, const std::vector<unsigned char>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        sentTo.push_back(port);
    }
    // Returns a copy under the lock, because router passes may run on a MidiIoWorker thread while
    // the test edits rows.
    std::vector<PeerInfo> peers() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return rows;
    }
    // Records each request as port and new session name, in order.
    void closeAndReopenAs(int port, const std::string& name) override {
        std::lock_guard<std::mutex> lock(mutex);
        reopened.emplace_back(port, name);
    }

    // Adds a peer row with a fixed address; atMs is the connect time used to choose among peers of
    // one name, and status lets a row stand for a peer that is still connecting.
    void connect(int port, const std::string& name, int64_t atMs = 1000, PeerState status = PeerState::Connected) {
        std::lock_guard<std::mutex> lock(mutex);
        rows.push_back({port, name, "127.0.0.1:5004", status, atMs});
    }
    // Removes every row on that virtual port, which makes the next resolution see the peer as
    // gone.
    void drop(int port) {
        std::lock_guard<std::mutex> lock(mutex);
        std::erase_if(rows, [&](const PeerInfo& p) { return p.virtPort == port; });
    }
    // Replaces rather than merges, so the set always holds exactly what the router gave on its
    // last call.
    void retainRouteNames(const std::set<std::pair<std::string, std::string>>& given) override {
        std::lock_guard<std::mutex> lock(mutex);
        retained = given;
    }
    // What the last resolution said the routes give, once.
    std::set<std::pair<std::string, std::string>> takeRetained() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(retained, {});
    }
    // Returns the reopen log and empties it, so each check sees only the requests made since the
    // previous take.
    std::vector<std::pair<int, std::string>> takeReopened() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(reopened, {});
    }

    int base;
    mutable std::mutex mutex;
    std::vector<PeerInfo> rows;
    std::vector<std::pair<int, std::string>> reopened;
    std::set<std::pair<std::string, std::string>> retained;
    // Virtual ports that sendMidi was called with, in sending order.
    std::vector<int> sentTo;
};

// Routes by name over an in-memory MIDI platform and two fake RTP endpoints
// (virtual ports 256-280 and 281-305).
class NamedRouteTest : public ::testing::Test {
protected:
    // Desk, Other and Booth take USB indices 0, 1 and 2. The nullptr between the two endpoints
    // sits in the target list the router is handed.
    NamedRouteTest() {
        for (const char* n : {"Desk", "Other", "Booth"}) plug(n);
        router.setUsb(&usb);
        router.setSendTargets({&first, nullptr, &second});
    }
    // Adds an input and an output under one name, as a USB device appears in both port lists.
    void plug(const std::string& name, int at = -1) {
        ports->addInput(name, at);
        ports->addOutput(name, at);
    }
    void unplug(const std::string& name) {
        ports->removeInput(name);
        ports->removeOutput(name);
    }
    // Gives -1 when no input has exactly that name; indices are read from usb.inputNames, so they
    // follow replugging.
    int inputIndex(const std::string& name) {
        const auto names = usb.inputNames();
        auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? -1 : static_cast<int>(it - names.begin());
    }
    // What reached the memory outputs, by output name.
    std::vector<std::string> outputsHit() {
        std::vector<std::string> hits;
        for (const auto& s : ports->sent()) hits.push_back(s.output);
        ports->clearSent();
        return hits;
    }

    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    MidiUsb usb{ports};
    MidiRouter router{ports};
    FakePeers first{256};
    FakePeers second{281};
    const MidiBytes note{0x90, 0x40, 0x7F};
};

// The set routes are applied in order, then the cleared endpoints by kind and name; expected is
// the stored list after both steps.
struct ListCase {
    std::string title;
    std::vector<Named> set;
    std::vector<std::pair<std::string, std::string>> cleared;
    std::vector<Named> expected;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.title; }

class NamedRouteList : public NamedRouteTest, public ::testing::WithParamInterface<ListCase> {};

// Setting a route that shares an endpoint, on either side, with a stored route replaces that
// route, so no endpoint ever belongs to two routes; clearing matches either side but needs both
// kind and name.
TEST_P(NamedRouteList, EndpointsAreKindAndNameAndNeverShared) {
    for (const auto& r : GetParam().set) router.setNamedRoute(r);
    for (const auto& [kind, name] : GetParam().cleared) router.clearNamedRoute(kind, name);
    EXPECT_EQ(router.getNamedRoutes(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamedRouteList,
    ::testing::Values(
        ListCase{"SharedUsbEndpointReplaces",
                 {{"usb", "Desk", "rtp", "Studio"}, {"usb", "Desk", "rtp", "Booth"}},
                 {},
                 {{"usb", "Desk", "rtp", "Booth"}}},
        ListCase{"SameNameOtherKindStays",
                 {{"usb", "Desk", "rtp", "Studio"}, {"rtp", "Desk", "usb", "Other"}},
                 {},
                 {{"usb", "Desk", "rtp", "Studio"}, {"rtp", "Desk", "usb", "Other"}}},
        ListCase{"EndpointOnTheOtherSideReplaces",
                 {{"usb", "Desk", "rtp", "Studio"}, {"usb", "Other", "usb", "Booth"}, {"rtp", "Studio", "usb", "X"}},
                 {},
                 {{"usb", "Other", "usb", "Booth"}, {"rtp", "Studio", "usb", "X"}}},
        ListCase{"NamesCompareByteForByte",
                 {{"usb", "Desk", "rtp", "Studio"}, {"usb", "desk", "rtp", "studio"}},
                 {},
                 {{"usb", "Desk", "rtp", "Studio"}, {"usb", "desk", "rtp", "studio"}}},
        ListCase{"ClearTakesEitherSide",
                 {{"usb", "Desk", "rtp", "Studio"}, {"rtp", "Booth", "usb", "Other"}, {"usb", "X", "usb", "Y"}},
                 {{"rtp", "Studio"}, {"usb", "Other"}},
                 {{"usb", "X", "usb", "Y"}}},
        ListCase{"ClearNeedsTheKindToo", {{"usb", "Desk", "rtp", "Studio"}}, {{"usb", "Studio"}},
                 {{"usb", "Desk", "rtp", "Studio"}}}),
    [](const auto& info) { return info.param.title; });

// Setting resolves at once: Desk and Booth are inputs 0 and 2, which gives the pair {0, 2}.
// Clearing through the Booth side removes both the named route and its pair.
TEST_F(NamedRouteTest, SetLogsAndResolvesAtOnceClearResolvesToo) {
    LogCapture log("MidiRouter");
    router.setNamedRoute({"usb", "Desk", "usb", "Booth"});
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "Named route: usb:Desk <-> usb:Booth"));
    EXPECT_EQ(router.getRoutes(), (Pairs{{0, 2}}));
    router.routeUsb(0, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"Booth"});
    router.clearNamedRoute("usb", "Booth");
    EXPECT_TRUE(router.getRoutes().empty());
    router.routeUsb(0, note);
    EXPECT_TRUE(outputsHit().empty());
}

struct UsbNameCase {
    std::string title;
    std::vector<std::string> inputs;
    std::string name;
    int expected;  // the input index the name resolves to, -1 for none
};
void PrintTo(const UsbNameCase& c, std::ostream* os) { *os << c.title; }

class UsbNameResolution : public ::testing::TestWithParam<UsbNameCase> {};

// Anchor is added last, so its index equals the case's input count. A name matches an input that
// is the name alone or the name followed by a unit number such as Desk 2. A sub-port such as
// MIDIIN2 (Desk) never matches, case matters, an empty name matches nothing, and of several
// matches the lowest index wins.
TEST_P(UsbNameResolution, ByBaseNameOfPrimaryInputsFirstWins) {
    auto ports = std::make_shared<MemoryMidiPorts>();
    for (const auto& n : GetParam().inputs) ports->addInput(n);
    ports->addInput("Anchor");
    MidiUsb usb{ports};
    MidiRouter router{ports};
    router.setUsb(&usb);
    router.setNamedRoute({"usb", GetParam().name, "usb", "Anchor"});
    const int anchor = static_cast<int>(GetParam().inputs.size());
    const Pairs expected = GetParam().expected < 0 ? Pairs{} : Pairs{{GetParam().expected, anchor}};
    EXPECT_EQ(router.getRoutes(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbNameResolution,
    ::testing::Values(UsbNameCase{"SubPortIsNotPrimary", {"MIDIIN2 (Desk)"}, "Desk", -1},
                      UsbNameCase{"UnitNumberStripped", {"Booth", "Desk 2"}, "Desk", 1},
                      UsbNameCase{"FirstOfTwoUnits", {"Desk 2", "Desk 3"}, "Desk", 0},
                      UsbNameCase{"PrimaryBesideItsSubPort", {"MIDIIN2 (Desk)", "Desk"}, "Desk", 1},
                      UsbNameCase{"CaseMatters", {"desk"}, "Desk", -1},
                      UsbNameCase{"EmptyNameNeverResolves", {""}, "", -1}),
    [](const auto& info) { return info.param.title; });

// With no setUsb call, USB names have nothing to resolve against, so no pair forms and
// preferredRtpName has no USB side to give.
TEST(NamedRouteWithoutUsb, UsbNamesNeverResolve) {
    auto ports = std::make_shared<MemoryMidiPorts>();
    ports->addInput("Desk");
    MidiRouter router{ports};
    FakePeers peers(256);
    peers.connect(260, "Studio");
    router.setSendTargets({&peers});
    router.setNamedRoute({"usb", "Desk", "rtp", "Studio"});
    EXPECT_TRUE(router.getRoutes().empty());
    EXPECT_EQ(router.preferredRtpName(), "");
}

struct PeerCase {
    std::string title;
    // target (0: first, 1: second), port, name, connect time, status
    struct Row {
        int target;
        int port;
        std::string name;
        int64_t at;
        PeerState status;
    };
    std::vector<Row> rows;
    // The virtual port that Studio resolves to, or -1 for none; it pairs with Other at USB index
    // 1.
    int expected;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.title; }

class RtpNameResolution : public NamedRouteTest, public ::testing::WithParamInterface<PeerCase> {};

// Only Connected peers count. The latest connect time wins; on equal times the later target wins,
// then the later row within a target, so ties go to the last candidate scanned.
TEST_P(RtpNameResolution, LatestConnectedPeerOfThatNameWins) {
    for (const auto& r : GetParam().rows) (r.target == 0 ? first : second).connect(r.port, r.name, r.at, r.status);
    router.setNamedRoute({"rtp", "Studio", "usb", "Other"});
    const Pairs expected = GetParam().expected < 0 ? Pairs{} : Pairs{{GetParam().expected, 1}};
    EXPECT_EQ(router.getRoutes(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RtpNameResolution,
    ::testing::Values(
        PeerCase{"LaterConnectTimeOnEarlierTarget",
                 {{0, 258, "Studio", 2000, PeerState::Connected}, {1, 290, "Studio", 1000, PeerState::Connected}},
                 258},
        PeerCase{"EqualTimesLaterTargetWins",
                 {{0, 258, "Studio", 1000, PeerState::Connected}, {1, 290, "Studio", 1000, PeerState::Connected}},
                 290},
        PeerCase{"EqualTimesLaterRowWins",
                 {{0, 258, "Studio", 1000, PeerState::Connected}, {0, 259, "Studio", 1000, PeerState::Connected}},
                 259},
        PeerCase{"ReconnectingPeerIsNoCandidate",
                 {{0, 258, "Studio", 1000, PeerState::Connected}, {1, 290, "Studio", 5000, PeerState::Connecting}},
                 258},
        PeerCase{"OnlyReconnectingPeers", {{0, 258, "Studio", 0, PeerState::Connecting}}, -1},
        PeerCase{"NameCompareIsExact", {{0, 258, "studio", 1000, PeerState::Connected}}, -1}),
    [](const auto& info) { return info.param.title; });

// A pair already in place, even reversed as {260, 0}, counts as the named route: nothing is
// logged, no session is reopened and the pair keeps its order.
TEST_F(NamedRouteTest, PairAlreadyRoutedInEitherOrderIsLeftAlone) {
    first.connect(260, "Studio");
    router.setRoute(260, 0);
    LogCapture log("MidiRouter");
    router.setNamedRoute({"usb", "Desk", "rtp", "Studio"});
    EXPECT_FALSE(log.contains("Route: port"));
    EXPECT_TRUE(first.takeReopened().empty());
    EXPECT_EQ(router.getRoutes(), (Pairs{{260, 0}}));
}

struct ReopenCase {
    std::string title;
    Named route;
    // Reopen requests from both endpoints together, each as port and session name.
    std::vector<std::pair<int, std::string>> expected;
};
void PrintTo(const ReopenCase& c, std::ostream* os) { *os << c.title; }

class SessionReopen : public NamedRouteTest, public ::testing::WithParamInterface<ReopenCase> {};

// A reopen goes only to the RTP peer's endpoint, and only when one side has kind usb and the other
// rtp; the session takes the USB side's name, so rtp:Booth against usb:Other reopens 285 as Other.
TEST_P(SessionReopen, OnlyUsbAgainstRtpRenamesThePeerSession) {
    first.connect(260, "Studio");
    second.connect(285, "Booth");
    router.setNamedRoute(GetParam().route);
    EXPECT_EQ(router.getRoutes().size(), 1u);
    auto reopened = first.takeReopened();
    for (auto& r : second.takeReopened()) reopened.push_back(r);
    EXPECT_EQ(reopened, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReopen,
    ::testing::Values(ReopenCase{"UsbThenRtp", {"usb", "Desk", "rtp", "Studio"}, {{260, "Desk"}}},
                      ReopenCase{"RtpThenUsb", {"rtp", "Booth", "usb", "Other"}, {{285, "Other"}}},
                      ReopenCase{"BothRtp", {"rtp", "Studio", "rtp", "Booth"}, {}},
                      ReopenCase{"BothUsb", {"usb", "Desk", "usb", "Other"}, {}},
                      // Resolved as USB, but only the kind "usb" asks for a new session name.
                      ReopenCase{"OtherKindIsUsbForResolutionOnly", {"midi", "Desk", "rtp", "Studio"}, {}}),
    [](const auto& info) { return info.param.title; });

// A peer that comes back on another virtual port: the new route is set in the
// same pass that drops the stale one, and must survive it, whichever side the
// USB port is on.
class PeerMoves : public NamedRouteTest, public ::testing::WithParamInterface<bool> {};

// The first pass pairs Desk with 260 and reopens that session as Desk. After 260 drops and Studio
// reappears at 290 on the second endpoint, a single pass must clear the old pair and set the new
// one.
TEST_P(PeerMoves, NewRouteSurvivesTheStalePairOfTheSamePass) {
    const bool usbFirst = GetParam();
    router.setNamedRoute(usbFirst ? Named{"usb", "Desk", "rtp", "Studio"} : Named{"rtp", "Studio", "usb", "Desk"});
    first.connect(260, "Studio");
    router.resyncNamedRoutes();
    const auto oldPair = usbFirst ? std::pair{0, 260} : std::pair{260, 0};
    EXPECT_EQ(router.getRoutes(), Pairs{oldPair});
    EXPECT_EQ(first.takeReopened(), (std::vector<std::pair<int, std::string>>{{260, "Desk"}}));

    first.drop(260);
    second.connect(290, "Studio", 3000);
    router.resyncNamedRoutes();
    const auto newPair = usbFirst ? std::pair{0, 290} : std::pair{290, 0};
    EXPECT_EQ(router.getRoutes(), Pairs{newPair});
    EXPECT_EQ(second.takeReopened(), (std::vector<std::pair<int, std::string>>{{290, "Desk"}}));

    // Messages now travel both ways: Desk's note goes to virtual port 290, and 290's note comes
    // out on the Desk output.
    router.routeUsb(0, note);
    router.routeFromVirt(290, note);
    EXPECT_EQ(second.sentTo, std::vector<int>{290});
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"Desk"});

    // A further pass finds the route in place: nothing set, nothing re-established.
    LogCapture log("MidiRouter");
    // An empty log shows that the pass neither set nor cleared any route.
    router.resyncNamedRoutes();
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_TRUE(second.takeReopened().empty());
}

INSTANTIATE_TEST_SUITE_P(Sides, PeerMoves, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "UsbSideFirst" : "RtpSideFirst"; });

// rtpPeerArrived with the same name as the port's resolved peer leaves the pair alone. A different
// name on that port clears the pair at once, before any pass runs, so MIDI crosses in neither
// direction.
TEST_F(NamedRouteTest, ANewPeerOnADepartedPeersPortInheritsNoRoute) {
    router.setNamedRoute({"usb", "Desk", "rtp", "Studio"});
    first.connect(260, "Studio");
    router.resyncNamedRoutes();
    ASSERT_EQ(router.getRoutes(), (Pairs{{0, 260}}));
    router.rtpPeerArrived(260, "Studio");
    EXPECT_EQ(router.getRoutes(), (Pairs{{0, 260}})) << "the same peer back on its port keeps its route";

    first.drop(260);
    first.connect(260, "Guest");  // before the next pass: the port still has Studio's route
    LogCapture log("MidiRouter");
    router.rtpPeerArrived(260, "Guest");
    EXPECT_TRUE(router.getRoutes().empty());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "Route cleared for port 260: another peer took it"));
    outputsHit();
    router.routeFromVirt(260, note);
    router.routeUsb(0, note);
    EXPECT_TRUE(outputsHit().empty()) << "the guest's MIDI does not reach the desk";
    EXPECT_TRUE(first.sentTo.empty()) << "nor does the desk's reach the guest";
    // The following pass finds no Studio peer, so the pair does not come back.
    router.resyncNamedRoutes();
    EXPECT_TRUE(router.getRoutes().empty());
}

// An arrival binds the peer's named routes before it returns, so its first message is
// routed; a departure lets them go at once. The session name a route gives is taken back
// when the route goes.
TEST_F(NamedRouteTest, APeerIsRoutedFromItsArrivalAndLetGoAtItsDeparture) {
    router.setNamedRoute({"usb", "Desk", "rtp", "Studio"});
    // The RTP side has no peer yet, but the endpoint already holds the pair of names the route
    // gives.
    EXPECT_EQ(first.takeRetained(), (Given{{"Desk", "Studio"}}));
    EXPECT_TRUE(router.getRoutes().empty());

    second.connect(290, "Studio");
    router.rtpPeerArrived(290, "Studio");
    EXPECT_EQ(router.getRoutes(), (Pairs{{0, 290}}));
    EXPECT_EQ(second.takeReopened(), (std::vector<std::pair<int, std::string>>{{290, "Desk"}}));
    outputsHit();
    router.routeFromVirt(290, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"Desk"}) << "its first message";

    second.drop(290);
    router.rtpPeerLeft(290, "Studio");
    EXPECT_TRUE(router.getRoutes().empty());

    // Clearing the route empties the given names on both endpoints, not only on the one that held
    // the peer.
    router.clearNamedRoute("rtp", "Studio");
    EXPECT_EQ(first.takeRetained(), Given{});
    EXPECT_EQ(second.takeRetained(), Given{}) << "every endpoint takes the name back";
}

// Desk with Other resolves at once to {0, 1}; Booth with Studio waits for a peer and becomes {2,
// 262} on the next pass.
TEST_F(NamedRouteTest, StalePairGoesAloneOtherRoutesOfItsPortsStay) {
    router.setNamedRoute({"usb", "Desk", "usb", "Other"});
    router.setNamedRoute({"usb", "Booth", "rtp", "Studio"});
    EXPECT_EQ(router.getRoutes(), (Pairs{{0, 1}}));
    first.connect(262, "Studio");
    router.resyncNamedRoutes();
    EXPECT_EQ(router.getRoutes(), (Pairs{{0, 1}, {2, 262}}));

    first.drop(262);  // the peer leaves: its pair goes, the other route stays
    LogCapture log("MidiRouter");
    router.resyncNamedRoutes();
    EXPECT_EQ(router.getRoutes(), (Pairs{{0, 1}}));
    // The log line names the single stale pair that the pass removed.
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "Route cleared: port 2 <-> 262"));
}

// Clearing one named route removes only the pair it set; after the last one is cleared, no pair
// remains and nothing is routed.
TEST_F(NamedRouteTest, RemovingTheLastNamedRouteClearsEveryRouteItSet) {
    first.connect(260, "Studio");
    router.setNamedRoute({"usb", "Desk", "usb", "Other"});
    router.setNamedRoute({"rtp", "Studio", "usb", "Booth"});
    EXPECT_EQ(router.getRoutes(), (Pairs{{0, 1}, {260, 2}}));
    router.clearNamedRoute("usb", "Desk");
    EXPECT_EQ(router.getRoutes(), (Pairs{{260, 2}}));
    router.clearNamedRoute("rtp", "Studio");
    EXPECT_TRUE(router.getRoutes().empty());
    EXPECT_TRUE(router.getNamedRoutes().empty());
    router.routeUsb(0, note);
    router.routeFromVirt(260, note);
    EXPECT_TRUE(outputsHit().empty());
}

// USB devices unplugged and plugged back in at other indices: the routes
// follow them by name and messages reach the right device.
TEST_F(NamedRouteTest, RoutesFollowUsbDevicesAcrossReplugging) {
    // Unplugging Desk makes the pass drop {0, 2}. Once Spare is inserted at 0 and Desk 2 is added
    // at the end, Desk resolves to Desk 2 by its base name; indices are looked up rather than
    // assumed because the insert shifts them.
    router.setNamedRoute({"usb", "Desk", "usb", "Booth"});
    EXPECT_EQ(router.getRoutes(), (Pairs{{0, 2}}));

    unplug("Desk");
    router.resyncNamedRoutes();
    EXPECT_TRUE(router.getRoutes().empty());

    plug("Spare", 0);
    plug("Desk 2");  // back, now as the last port and with a unit number
    router.resyncNamedRoutes();
    const int desk = inputIndex("Desk 2"), booth = inputIndex("Booth");
    EXPECT_EQ(router.getRoutes(), (Pairs{{desk, booth}}));
    router.routeUsb(desk, note);
    router.routeUsb(booth, note);
    router.routeUsb(inputIndex("Spare"), note);
    // Desk 2's note reaches Booth and Booth's reaches Desk 2, while Spare, having no route, sends
    // nowhere.
    EXPECT_EQ(outputsHit(), (std::vector<std::string>{"Booth", "Desk 2"}));
}

// Booth moves to index 0, which shifts Desk to 1, so the route becomes {1, 0}. The results are
// checked only after worker.stop, including the outputs the pass opened for both ports.
TEST_F(NamedRouteTest, AsyncPassFollowsMovedPortsThroughTheWorker) {
    router.setNamedRoute({"usb", "Desk", "usb", "Booth"});
    unplug("Booth");
    plug("Booth", 0);
    MidiIoWorker worker;
    router.resyncNamedRoutesAsync(worker);
    worker.stop();
    EXPECT_EQ(router.getRoutes(), (Pairs{{1, 0}}));
    EXPECT_TRUE(router.hasPreOpenedOutput(0));
    EXPECT_TRUE(router.hasPreOpenedOutput(1));
    router.routeUsb(1, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"Booth"});
}

// The answer is the USB side of the first route, in the order set, whose USB side faces an RTP
// side and is present. Gone and Absent are not plugged, so nothing qualifies until Booth; plugging
// Gone makes it the answer because its route was set earlier.
TEST_F(NamedRouteTest, PreferredRtpNameIsTheFirstPresentUsbSide) {
    EXPECT_EQ(router.preferredRtpName(), "");
    router.setNamedRoute({"usb", "Desk", "usb", "Other"});
    router.setNamedRoute({"usb", "Gone", "rtp", "A"});
    router.setNamedRoute({"rtp", "B", "usb", "Absent"});
    EXPECT_EQ(router.preferredRtpName(), "");
    router.setNamedRoute({"rtp", "C", "usb", "Booth"});
    router.setNamedRoute({"usb", "Other", "rtp", "D"});
    EXPECT_EQ(router.preferredRtpName(), "Booth");
    plug("Gone");
    EXPECT_EQ(router.preferredRtpName(), "Gone");
}

class NamedEchoTest : public NamedRouteTest {
protected:
    // Probes a fixed set of USB indices and two virtual ports, so only those can show up as
    // echoing.
    std::set<int> echoing() {
        std::set<int> on;
        for (int p : {0, 1, 2, 3, 4, 260, 290})
            if (router.motorFaderEchoEnabled(p)) on.insert(p);
        return on;
    }
};

// The echo set follows the names: rtp:Studio adds nothing until a peer exists at 290 and a resync
// runs, and after Desk is unplugged usb:Other follows to index 0. With no route set, a note from
// an echoing USB port goes back out on that same device.
TEST_F(NamedEchoTest, EchoSetIsExactlyWhatTheNamesResolveTo) {
    LogCapture log("MidiRouter");
    router.setNamedMotorFaderEcho({"usb", "Other"}, true);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "Named motorfader echo: usb:Other enabled"));
    router.setNamedMotorFaderEcho({"rtp", "Studio"}, true);
    EXPECT_EQ(echoing(), std::set<int>{1});
    router.routeUsb(1, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"Other"});

    second.connect(290, "Studio");
    router.resyncMotorFaderEcho();
    EXPECT_EQ(echoing(), (std::set<int>{1, 290}));

    unplug("Desk");  // Other moves from index 1 to 0
    router.resyncMotorFaderEcho();
    EXPECT_EQ(echoing(), (std::set<int>{0, 290}));
    router.routeUsb(0, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"Other"});

    router.setNamedMotorFaderEcho({"usb", "Other"}, true);  // set twice: listed once
    EXPECT_EQ(router.getNamedMotorFaderEcho().size(), 2u);
    router.setNamedMotorFaderEcho({"usb", "Other"}, false);
    EXPECT_TRUE(log.contains("Named motorfader echo: usb:Other disabled"));
    EXPECT_EQ(echoing(), std::set<int>{290});
    router.setNamedMotorFaderEcho({"rtp", "Studio"}, false);
    EXPECT_TRUE(echoing().empty());
    EXPECT_TRUE(router.getNamedMotorFaderEcho().empty());
}

// Echoes set by port number alone do not survive the resync: with no named echoes, the pass
// switches every one off.
TEST_F(NamedEchoTest, WithNoNamedEchoesEveryEchoPortIsSwitchedOff) {
    router.setMotorFaderEcho(3, true);
    router.setMotorFaderEcho(260, true);
    MidiIoWorker worker;
    router.resyncMotorFaderEchoAsync(worker);
    worker.stop();
    EXPECT_TRUE(echoing().empty());
}

// Removing Desk moves Booth to index 1; the pass run on the worker turns echo on there and opens
// its output, so routing from 1 reaches Booth.
TEST_F(NamedEchoTest, AsyncPassOpensTheEchoOutputOnTheWorker) {
    router.setNamedMotorFaderEcho({"usb", "Booth"}, true);
    unplug("Desk");
    MidiIoWorker worker;
    router.resyncMotorFaderEchoAsync(worker);
    worker.stop();
    EXPECT_EQ(echoing(), std::set<int>{1});
    router.routeUsb(1, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"Booth"});
}

}  // namespace
