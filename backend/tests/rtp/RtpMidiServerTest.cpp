/*
 * Runs RtpMidiServer end to end over loopback UDP. The far side is either an AppleMIDI session in
 * a Peer, pumped on the test thread by waitFor, or a BareRtpPeer. The server is observed through
 * its route callback, the event bus, its peers() table, recentEvents and its log. The fixture
 * shortens the retry, failure and connect waits, supplies a TickingClock, and starts a server on
 * port 5006 that numbers its peers from 256. It renders the peer table as one string so
 * whole-table states can be compared in one line.
 */
#include "rtp/RtpMidiServer.h"

#include "core/MidiEventBus.h"
#include "support/BareRtpPeer.h"
#include "support/BusLines.h"
#include "support/LogCapture.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"
#include "support/ManualClock.h"
#include "support/PrivateNetwork.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<unsigned char>;
using PeerSession = rtpmidi::AppleMIDISession<rtpmidi::UdpSocket, RtpMidiSettings, rtpmidi::Platform>;

// The logged bind error names 5006/5007, so the server holds this port and the next. A second
// server on 5007 therefore overlaps, and other servers here use 5008.
constexpr uint16_t kServerPort = 5006;
// First virtual port of this server: the first peer is 256, the next 257. A server given kBase +
// 25 starts at 281, so each server owns 25 numbers (256–280, 281–305).
constexpr int kBase = 256;
const rtpmidi::IpAddress kLoopback = htonl(INADDR_LOOPBACK);

// Real time for the waits; each reading of the wall clock is a millisecond on.
class TickingClock : public ManualClock {
public:
    // Waits still follow real time, but wallMs counts up by one per reading. Every stored event
    // therefore gets its own rising millisecond stamp, which the recent-event ordering and
    // "strictly after t" checks rely on.
    TickingClock() : ManualClock(Flow::FollowsRealTime) {}
    // Pre-increment: the first reading is 1001, then 1002. The counter is atomic so readings from
    // more than one thread each get a different value.
    int64_t wallMs() const override { return ++wall; }

private:
    mutable std::atomic<int64_t> wall{1000};
};

// A second endpoint on loopback, driven by the test thread.
struct Peer {
    // The callbacks below capture this, so a Peer must never move. The fixture keeps each one
    // behind a unique_ptr for that reason.
    std::unique_ptr<PeerSession> session;
    std::vector<std::string> log;
    uint16_t port;

    // Peer ports in these tests are spaced two apart, leaving room for a control/data port pair
    // each.
    Peer(const std::string& name, uint16_t port) : port(port) {
        session = std::make_unique<PeerSession>(name.c_str(), port);
        auto& cb = session->callbacks;
        // Each callback appends a text line, such as "connected Srv" or "on 1 60 100", that tests
        // search with saw and count.
        cb.connected = [this](uint32_t, const char* n) { log.push_back(std::string("connected ") + n); };
        cb.disconnected = [this](uint32_t) { log.push_back("disconnected"); };
        cb.exception = [](uint32_t, rtpmidi::Exception) {};
        cb.noteOn = [this](uint8_t c, uint8_t n, uint8_t v) { say("on", c, n, v); };
        // The bend value lands in the second number, so a centred bend logs "bend 1 0 0".
        cb.pitchBend = [this](uint8_t c, int16_t v) { say("bend", c, v, 0); };
        cb.controlChange = [this](uint8_t c, uint8_t n, uint8_t v) { say("cc", c, n, v); };
        EXPECT_TRUE(session->begin());
    }
    void say(const char* what, int a, int b, int c) {
        log.push_back(std::string(what) + " " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
    }
    void invite() { session->sendInvite(kLoopback, kServerPort, false); }
    bool saw(const std::string& line) const { return std::count(log.begin(), log.end(), line) > 0; }
    size_t count(const std::string& line) const { return std::count(log.begin(), log.end(), line); }
    // The session's first slot that holds a peer.
    uint32_t remoteSsrc() const {
        // Returns 0 when no slot is connected; connect() uses a nonzero value to mean the peer's
        // side of the session is up.
        for (size_t i = 0; i < PeerSession::kSlots; ++i)
            if (session->participant(i).state == rtpmidi::Connected) return session->participant(i).ssrc;
        return 0;
    }
    void send(const Bytes& bytes) {
        std::lock_guard<std::recursive_mutex> lock(session->mutex());
        session->flushMidiPacket(bytes.data(), bytes.size(), 0);
    }
};

class RtpMidiServerTest : public testing::Test {
protected:
    // Short waits let retry and failure paths (retry 100 ms, fail 300 ms, connect timeout 400 ms)
    // play out well inside the test deadline. Single tests raise them where a slower path is
    // wanted.
    void SetUp() override {
        QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
        timing.retryWaitMs = 100;
        timing.failWaitMs = 300;
        timing.connectTimeoutMs = 400;
        timing.clock = &clock;
    }

    void startServer(const std::string& name = "Srv") {
        // Built per test rather than in SetUp, so a test can change timing or the session name
        // first.
        server = std::make_unique<RtpMidiServer>(bus.get(), kServerPort, kBase, name, timing);
        // The server calls this from its own side, so routed is only touched under routedMutex.
        server->setMidiRouteCallback([this](int port, const Bytes& bytes) {
            std::lock_guard<std::mutex> lock(routedMutex);
            routed.emplace_back(port, bytes);
        });
        ASSERT_TRUE(server->start());
    }

    // Held by unique_ptr so the returned reference and the callbacks' captured this stay valid as
    // more peers are added.
    Peer& addPeer(const std::string& name, uint16_t port) {
        peers.push_back(std::make_unique<Peer>(name, port));
        return *peers.back();
    }

    // Pumps every peer until the condition holds.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitDeadline) {
        // Peer sessions only advance when read() is called here. Each round reads every peer once,
        // tests the condition, then sleeps 1 ms; it returns false at the deadline.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& p : peers) p->session->read();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // A condition that never holds turns waitFor into pumping for a fixed span, used to show that
    // nothing more happens.
    void pumpFor(std::chrono::milliseconds span) { waitFor([] { return false; }, span); }

    // Each row is "number name state t|0;", where t means a connection time is set. For example
    // "256 A connected t;". A row with no name shows two spaces: "256  disconnected 0;".
    std::string table() const {
        std::string out;
        for (const auto& p : server->peers())
            out += std::to_string(p.virtPort) + " " + p.name + " " + std::string(peerStateText(p.status)) + (p.connectedAtMs ? " t" : " 0") + ";";
        return out;
    }

    // Done only when both sides agree: the peer has a connected slot and the server's table lists
    // its name.
    bool connect(Peer& p) {
        p.invite();
        return waitFor([&] { return p.remoteSsrc() != 0 && table().find(p.session->name()) != std::string::npos; });
    }

    std::vector<std::pair<int, Bytes>> takeRouted() {
        std::lock_guard<std::mutex> lock(routedMutex);
        return std::move(routed);
    }
    size_t routedCount() {
        std::lock_guard<std::mutex> lock(routedMutex);
        return routed.size();
    }

    TickingClock clock;
    RtpMidiServer::Timing timing;
    std::shared_ptr<MidiEventBus> bus = std::make_shared<MidiEventBus>();
    std::vector<std::unique_ptr<Peer>> peers;
    // Declared after clock, timing and bus, so it is destroyed before the clock and bus it was
    // handed.
    std::unique_ptr<RtpMidiServer> server;
    std::mutex routedMutex;
    std::vector<std::pair<int, Bytes>> routed;
};

}  // namespace

// A and B take 256 and 257, and each arrival publishes a portClear line. When A leaves, 256 is
// free again. C takes it even though the table lists C after B, since rows keep arrival order, not
// number order.
TEST_F(RtpMidiServerTest, PeersTakeTheLowestFreeNumberAndAnnounceIt) {
    BusLines lines(bus);
    startServer();
    Peer& a = addPeer("A", 6100);
    Peer& b = addPeer("B", 6102);
    ASSERT_TRUE(connect(a)) << table();
    ASSERT_TRUE(connect(b)) << table();
    EXPECT_EQ(table(), "256 A connected t;257 B connected t;");
    EXPECT_EQ(server->peers()[0].address, "127.0.0.1:6100");
    EXPECT_EQ(lines.drain(), (std::vector<std::string>{"{\"portClear\":256}", "{\"portClear\":257}"}));

    a.session->end();
    ASSERT_TRUE(waitFor([&] { return table() == "257 B connected t;"; })) << table();
    Peer& c = addPeer("C", 6104);
    ASSERT_TRUE(connect(c)) << table();
    EXPECT_EQ(table(), "257 B connected t;256 C connected t;") << "an incoming peer is never held for";
}

// The first server holds 5006 and 5007, so a second server on 5006, or one starting at 5007,
// cannot bind and start() returns false.
TEST_F(RtpMidiServerTest, SecondServerOnAPortInUseDoesNotStart) {
    LogCapture log("RtpMidiServer");
    startServer();
    RtpMidiServer second(bus.get(), kServerPort, kBase + 25, "Other");
    EXPECT_FALSE(second.start());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_ERROR, "RTP-MIDI session begin() failed: UDP port 5006/5007 could "
                                                        "not be bound (already in use?)"));
    // A server on the data port's neighbour overlaps too.
    RtpMidiServer overlap(bus.get(), kServerPort + 1, kBase + 50, "Overlap");
    EXPECT_FALSE(overlap.start());
}

// sent goes out from the peer; routed is what the router and recentEvents must hold; eventLine
// says whether a line is published on the bus.
struct InCase {
    const char* what;
    Bytes sent;
    Bytes routed;
    bool eventLine;
};

class RtpMidiServerInput : public RtpMidiServerTest, public testing::WithParamInterface<InCase> {};

TEST_P(RtpMidiServerInput, ReachesRouterBufferAndBus) {
    BusLines lines(bus);
    startServer();
    Peer& p = addPeer("Pe\"er\\\t\x01", 6100);
    ASSERT_TRUE(connect(p)) << table();
    // Clears the portClear line from the connection, so only this message's line can remain.
    lines.drain();
    p.send(GetParam().sent);
    ASSERT_TRUE(waitFor([&] { return routedCount() > 0; }));
    auto got = takeRouted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, kBase);
    EXPECT_EQ(got[0].second, GetParam().routed);
    // Since 0: every event stored for this port.
    const auto events = server->recentEvents(kBase, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].bytes, GetParam().routed);
    const auto published = lines.drain();
    if (GetParam().eventLine) {
        std::string bytes;
        for (auto b : GetParam().routed) bytes += (bytes.empty() ? "" : ",") + std::to_string(b);
        ASSERT_EQ(published.size(), 1u);
        EXPECT_EQ(published[0], "{\"ms\":" + std::to_string(events[0].ms) + ",\"port\":256,\"name\":\"Pe\\\"er\\\\\\t"
                                "\\u0001\",\"bytes\":[" + bytes + "]}");
    } else {
        EXPECT_TRUE(published.empty());
    }
}

// A note on with velocity 0 is routed as note off 80 with the same key. Channel pressure and SysEx
// are routed and stored but publish no bus line.
INSTANTIATE_TEST_SUITE_P(
    Messages, RtpMidiServerInput,
    testing::Values(InCase{"noteOn", {0x92, 0x40, 0x7F}, {0x92, 0x40, 0x7F}, true},
                    InCase{"noteOnVelocityZeroIsNoteOff", {0x90, 0x40, 0x00}, {0x80, 0x40, 0x00}, true},
                    InCase{"bendCentre", {0xE0, 0x00, 0x40}, {0xE0, 0x00, 0x40}, true},
                    InCase{"bendLowest", {0xE1, 0x00, 0x00}, {0xE1, 0x00, 0x00}, true},
                    InCase{"bendHighest", {0xE1, 0x7F, 0x7F}, {0xE1, 0x7F, 0x7F}, true},
                    InCase{"channelPressureNoLine", {0xD3, 0x22}, {0xD3, 0x22}, false},
                    InCase{"sysexNoLine", {0xF0, 0x7E, 0x01, 0xF7}, {0xF0, 0x7E, 0x01, 0xF7}, false},
                    InCase{"songPosition", {0xF2, 0x05, 0x01}, {0xF2, 0x05, 0x01}, true}),
    [](const auto& info) { return std::string(info.param.what); });

// Waiting for two records (arrival and MIDI) before ending the session fixes the order checked:
// arrival before the first message, departure after it.
TEST_F(RtpMidiServerTest, AnArrivalIsToldBeforeThePeersFirstMessageAndADepartureAfterItsLast) {
    startServer();
    std::mutex eventsMutex;
    std::vector<std::string> events;
    auto record = [&](const std::string& line) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(line);
    };
    server->setPeerArrivalCallback([&](int port, const std::string& name) { record("arrived " + std::to_string(port) + " " + name); });
    server->setPeerDepartureCallback([&](int port, const std::string& name) { record("left " + std::to_string(port) + " " + name); });
    server->setMidiRouteCallback([&](int port, const Bytes&) { record("midi " + std::to_string(port)); });
    Peer& p = addPeer("P", 6100);
    ASSERT_TRUE(connect(p)) << table();
    p.send({0x90, 0x3C, 0x40});
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(eventsMutex);
        return events.size() == 2;
    }));
    p.session->end();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(eventsMutex);
        return events.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(eventsMutex);
    EXPECT_EQ(events, (std::vector<std::string>{"arrived 256 P", "midi 256", "left 256 P"}));
}

// Peers that give one session name, or none, each go by a name of their own across
// the endpoints that share a table; a name comes back to the peer that returns while
// the others keep theirs, and the table holds only the names of peers still there.
TEST_F(RtpMidiServerTest, PeersGoByNamesOfTheirOwn) {
    // Both servers share one PeerNames, so names stay distinct across them. The third "Studio", at
    // the second server, becomes "Studio (3)", and the peer with no name is listed by its address.
    auto names = std::make_shared<PeerNames>();
    startServer();
    server->setPeerNames(names);
    RtpMidiServer second(bus.get(), 5008, kBase + 25, "Second", timing);
    second.setPeerNames(names);
    ASSERT_TRUE(second.start());
    const auto rows = [](const RtpMidiServer& s) {
        std::string out;
        for (const auto& p : s.peers()) out += std::to_string(p.virtPort) + " " + p.name + " <" + p.sessionName + ">;";
        return out;
    };

    Peer& first = addPeer("Studio", 6100);
    Peer& twin = addPeer("Studio", 6102);
    Peer& nameless = addPeer("", 6104);
    // Invitations go one at a time, each waiting for the table to grow. Numbers and suffixes
    // therefore follow this order.
    for (Peer* p : {&first, &twin, &nameless}) {
        const size_t before = server->peers().size();
        p->invite();
        ASSERT_TRUE(waitFor([&] { return server->peers().size() == before + 1; })) << table();
    }
    Peer& elsewhere = addPeer("Studio", 6106);
    elsewhere.session->sendInvite(kLoopback, 5008, false);
    ASSERT_TRUE(waitFor([&] { return !second.peers().empty(); }));
    EXPECT_EQ(rows(*server), "256 Studio <Studio>;257 Studio (2) <Studio>;258 127.0.0.1:6104 <>;");
    EXPECT_EQ(rows(second), "281 Studio (3) <Studio>;");

    first.session->end();
    ASSERT_TRUE(waitFor([&] { return server->peers().size() == 2; })) << table();
    EXPECT_EQ(rows(*server), "257 Studio (2) <Studio>;258 127.0.0.1:6104 <>;") << "the others keep their names";
    // The returning peer gets the freed bare name and the lowest free number, 256, but is listed
    // last because rows keep arrival order.
    ASSERT_TRUE(first.session->begin());
    first.invite();
    ASSERT_TRUE(waitFor([&] { return server->peers().size() == 3; })) << table();
    EXPECT_EQ(rows(*server), "257 Studio (2) <Studio>;258 127.0.0.1:6104 <>;256 Studio <Studio>;");

    for (Peer* p : {&first, &twin, &nameless, &elsewhere}) p->session->end();
    ASSERT_TRUE(waitFor([&] { return server->peers().empty() && second.peers().empty(); })) << table();
    // Zero shows every name taken by either server was released when its peer left.
    EXPECT_EQ(names->size(), 0u);
}

// The session name a route gave a peer that invited us is told at its next sessions
// while the route gives it, and the endpoint's own once no route does.
TEST_F(RtpMidiServerTest, ARoutesSessionNameIsTakenBackWhenTheRouteGoes) {
    // closeAndReopenAs on a peer that invited us leaves the session up but names "Desk" for its
    // next ones. After retainRouteNames with the pair (Desk, Guest), the name holds through
    // another rejoin. With no routes it goes back to "Srv", the session name from startServer.
    startServer("Srv");
    Peer& guest = addPeer("Guest", 6100);
    ASSERT_TRUE(connect(guest));
    server->closeAndReopenAs(kBase, "Desk");
    // Ends the guest's session, waits until the server lists no peers, then starts and connects it
    // again so it hears a fresh session name.
    const auto rejoin = [&] {
        guest.session->end();
        ASSERT_TRUE(waitFor([&] { return server->peers().empty(); })) << table();
        ASSERT_TRUE(guest.session->begin());
        ASSERT_TRUE(connect(guest)) << table();
    };
    rejoin();
    EXPECT_EQ(guest.count("connected Desk"), 1u);
    server->retainRouteNames({{"Desk", "Guest"}});
    rejoin();
    EXPECT_EQ(guest.count("connected Desk"), 2u) << "a route still gives it";
    server->retainRouteNames({});
    rejoin();
    EXPECT_EQ(guest.count("connected Desk"), 2u);
    EXPECT_EQ(guest.count("connected Srv"), 2u) << testing::PrintToString(guest.log);
}

// 90 90 40 has a status byte where data belongs, and F1 F8 has a real-time byte as time-code data.
// Both lists end early and reach neither router, store nor bus; only the last note does.
TEST_F(RtpMidiServerTest, AMalformedListIsNeitherRoutedStoredNorPublished) {
    BusLines lines(bus);
    startServer();
    Peer& p = addPeer("P", 6100);
    ASSERT_TRUE(connect(p)) << table();
    lines.drain();
    p.send({0x90, 0x90, 0x40});
    p.send({0xF1, 0xF8});
    p.send({0x91, 0x3C, 0x40});  // sent last, so the others were read when it arrives
    ASSERT_TRUE(waitFor([&] { return routedCount() > 0; }));
    EXPECT_EQ(takeRouted(), (std::vector<std::pair<int, Bytes>>{{kBase, {0x91, 0x3C, 0x40}}}));
    EXPECT_EQ(server->recentEvents(kBase, 0).size(), 1u);
    EXPECT_EQ(lines.drain().size(), 1u);
}

// The 3000-byte SysEx is routed whole, but its stored copy is cut to kMaxStoredBytes while keeping
// the closing F7. After 201 events only 200 remain, and the oldest, the SysEx, is gone.
TEST_F(RtpMidiServerTest, RecentEventsAreBoundedInCountAndBytes) {
    startServer();
    Peer& p = addPeer("P", 6100);
    ASSERT_TRUE(connect(p)) << table();
    Bytes big(3000, 0x11);
    big.front() = 0xF0;
    big.back() = 0xF7;
    p.send(big);
    ASSERT_TRUE(waitFor([&] { return routedCount() == 1; }));
    EXPECT_EQ(takeRouted()[0].second, big) << "the router gets the whole message";
    auto stored = server->recentEvents(kBase, 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].bytes.size(), RtpMidiServer::kMaxStoredBytes);
    EXPECT_EQ(stored[0].bytes.back(), 0xF7);

    for (int i = 0; i < 200; ++i) p.send({0xB0, 7, static_cast<unsigned char>(i & 0x7F)});
    ASSERT_TRUE(waitFor([&] { return routedCount() == 200; }));
    stored = server->recentEvents(kBase, 0);
    ASSERT_EQ(stored.size(), 200u);
    EXPECT_EQ(stored.front().bytes, (Bytes{0xB0, 7, 0})) << "the sysex, oldest, was dropped";
    EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end(), [](auto& a, auto& b) { return a.ms < b.ms; }));
    // With TickingClock each stamp is distinct. Taking the 100th stamp as t leaves exactly 100
    // events strictly after it.
    const int64_t t = stored[99].ms;
    const auto newer = server->allRecentEvents(t);
    ASSERT_EQ(newer.size(), 100u) << "an event at exactly t is not returned";
    EXPECT_GT(newer.front().ms, t);
    EXPECT_TRUE(server->recentEvents(kBase + 1, 0).empty());
}

// E0 00 40 is a centred bend, so the peer logs "bend 1 0 0". 0xB2 is controller 7 on channel 3 in
// the peer's 1-based numbering, value 0x64 = 100.
TEST_F(RtpMidiServerTest, SendingTypedRawAndToADeadPort) {
    LogCapture log("RtpMidiServer");
    startServer();
    Peer& p = addPeer("P", 6100);
    ASSERT_TRUE(connect(p)) << table();
    server->sendMidi(kBase, {0xE0, 0x00, 0x40});
    server->sendMidi(kBase, {0xB2, 0x07, 0x64, 0x55});
    ASSERT_TRUE(waitFor([&] { return p.saw("bend 1 0 0") && p.saw("cc 3 7 100"); })) << testing::PrintToString(p.log);

    // Port 260 has no peer. The warning is logged once per run of such sends, and a successful
    // send in between starts a new run.
    const std::string warning = "sendMidi: no live peer for virtPort 260 -- dropping (not broadcasting)";
    auto warnings = [&] {
        int n = 0;
        for (const auto& l : log.lines()) n += l.text == warning;
        return n;
    };
    server->sendMidi(260, {0x90, 1, 2});
    server->sendMidi(260, {0x90, 1, 2});
    EXPECT_EQ(warnings(), 1);
    server->sendMidi(kBase, {0x90, 1, 2});
    server->sendMidi(260, {0x90, 1, 2});
    EXPECT_EQ(warnings(), 2) << "a good send in between starts a new run";
}

// A peer we called that goes away keeps 256 in "connecting" while Other gets 257. Once attempts
// fail, the row reads disconnected. When Out listens again, the automatic retry reconnects it on
// 256 and publishes a fresh portClear for 256.
TEST_F(RtpMidiServerTest, LostOutgoingPeerKeepsItsNumberUntilItComesBack) {
    BusLines lines(bus);
    LogCapture log("RtpMidiServer");
    startServer();
    Peer& other = addPeer("Other", 6200);
    Peer& out = addPeer("Out", 6100);
    server->connectToAsync("127.0.0.1", 6100);
    ASSERT_TRUE(waitFor([&] { return table() == "256 Out connected t;"; })) << table();
    EXPECT_TRUE(log.contains("RTP connect: 127.0.0.1:6100"));
    ASSERT_TRUE(connect(other));
    out.session->end();
    ASSERT_TRUE(waitFor([&] { return table() == "257 Other connected t;256 Out connecting 0;"; })) << table();
    lines.drain();

    // Unreachable for a while: the attempt fails and the record says so.
    ASSERT_TRUE(waitFor([&] { return table().find("256 Out disconnected 0") != std::string::npos; })) << table();
    EXPECT_TRUE(log.contains("RTP auto-reconnect: 127.0.0.1:6100"));
    ASSERT_TRUE(out.session->begin());
    ASSERT_TRUE(waitFor([&] { return table() == "257 Other connected t;256 Out connected t;"; })) << table();
    EXPECT_EQ(lines.upTo("portClear").back(), "{\"portClear\":256}");
    pumpFor(300ms);
    EXPECT_EQ(table(), "257 Other connected t;256 Out connected t;");
}

// The 8-second retry wait lets the peer's own invitation arrive first. It gets 257 and its name,
// and the nameless hold on 256 is then dropped. It hears "connected Srv" twice: once from our
// invitation, once for its return.
TEST_F(RtpMidiServerTest, PeerThatInvitesBackIsNotInvitedASecondTime) {
    // The real wait, long enough for the peer's own call to land well before the retry.
    timing.retryWaitMs = 8000;
    startServer();
    Peer& out = addPeer("Out", 6100);
    server->connectToAsync("127.0.0.1", 6100);
    ASSERT_TRUE(waitFor([&] { return table() == "256 Out connected t;"; })) << table();
    out.session->end();
    ASSERT_TRUE(out.session->begin());
    // It calls back itself before the automatic retry.
    out.invite();
    // Its name goes with it; the number held for it waits to be dropped.
    ASSERT_TRUE(waitFor([&] { return table() == "257 Out connected t;256  connecting 0;"; })) << table();
    ASSERT_TRUE(waitFor([&] { return table() == "257 Out connected t;"; })) << "the stale hold is dropped";
    pumpFor(300ms);
    EXPECT_EQ(table(), "257 Out connected t;");
    // Once from our first invitation, once more for the return: never a third time.
    EXPECT_EQ(out.count("connected Srv"), 2u) << testing::PrintToString(out.log);
}

// Disconnecting a connected peer removes its row at once and starts no reconnection. Port 6300 has
// no listener, so the second call leaves a nameless disconnected row. Dropping it by hand must
// stop the retries, and the log stays the same size over 800 ms.
TEST_F(RtpMidiServerTest, DisconnectByHandEndsWithoutReconnection) {
    LogCapture log("RtpMidiServer");
    startServer();
    Peer& out = addPeer("Out", 6100);
    server->connectToAsync("127.0.0.1", 6100);
    ASSERT_TRUE(waitFor([&] { return table() == "256 Out connected t;"; })) << table();
    server->disconnect(kBase);
    EXPECT_EQ(table(), "") << "gone at once";
    ASSERT_TRUE(waitFor([&] { return out.saw("disconnected"); }));
    pumpFor(400ms);
    EXPECT_FALSE(log.contains("RTP auto-reconnect"));

    // A held number dropped by hand: the row goes and the retries stop.
    server->connectToAsync("127.0.0.1", 6300);
    ASSERT_TRUE(waitFor([&] { return table() == "256  disconnected 0;"; })) << table();
    server->disconnect(kBase);
    EXPECT_EQ(table(), "");
    pumpFor(800ms);
    const auto before = log.lines().size();
    pumpFor(800ms);
    EXPECT_EQ(log.lines().size(), before) << log.dump();
}

// An empty name, or the name the session already goes by, changes nothing. After A is
// disconnected, reopening B as "Renamed" gives it 256, the lowest free number, while the
// endpoint's own name stays "Srv".
TEST_F(RtpMidiServerTest, CloseAndReopenTakesTheLowestFreeNumberUnderTheNewName) {
    LogCapture log("RtpMidiServer");
    startServer("Srv");
    Peer& a = addPeer("A", 6100);
    Peer& b = addPeer("B", 6102);
    server->connectToAsync("127.0.0.1", 6100);
    ASSERT_TRUE(waitFor([&] { return table() == "256 A connected t;"; })) << table();
    server->connectToAsync("127.0.0.1", 6102);
    ASSERT_TRUE(waitFor([&] { return table() == "256 A connected t;257 B connected t;"; })) << table();
    server->closeAndReopenAs(kBase + 1, "");
    server->closeAndReopenAs(kBase + 1, "Srv");
    EXPECT_EQ(table(), "256 A connected t;257 B connected t;") << "empty, or the name we go by: nothing";
    server->disconnect(kBase);

    server->closeAndReopenAs(kBase + 1, "Renamed");
    EXPECT_TRUE(log.contains("RTP session closed, reopening as \"Renamed\" to 127.0.0.1:6102"));
    ASSERT_TRUE(waitFor([&] { return table() == "256 B connected t;"; })) << table();
    EXPECT_TRUE(b.saw("connected Renamed"));
    EXPECT_EQ(server->sessionName(), "Srv") << "the endpoint keeps its own name";

    // Resolving the route again finds the name in place: the peer keeps its session.
    server->closeAndReopenAs(kBase, "Renamed");
    pumpFor(300ms);
    EXPECT_EQ(table(), "256 B connected t;");
    EXPECT_EQ(b.count("disconnected"), 1u);
    EXPECT_EQ(a.count("disconnected"), 1u);
}

// A peer that invited us is not closed and reopened when a route names its session. The name is
// only logged, and the endpoint keeps "Srv".
TEST_F(RtpMidiServerTest, APeerThatInvitedUsKeepsItsSessionWhenTheEndpointTakesAName) {
    LogCapture log("RtpMidiServer");
    startServer("Srv");
    Peer& guest = addPeer("Guest", 6100);
    ASSERT_TRUE(connect(guest));
    server->closeAndReopenAs(kBase, "Desk");
    EXPECT_EQ(server->sessionName(), "Srv");
    EXPECT_TRUE(log.contains("RTP session name \"Desk\" for peer \"Guest\" at 127.0.0.1:6100, which invited us and keeps its session"))
        << log.dump();
    pumpFor(500ms);
    EXPECT_EQ(table(), "256 Guest connected t;");
    EXPECT_FALSE(guest.saw("disconnected"));
    EXPECT_FALSE(log.contains("reopening"));
}

// Two named routes: each peer is told its own route's name, at every invitation,
// and a peer on no route the endpoint's.
TEST_F(RtpMidiServerTest, EachNamedRouteGivesItsPeerItsOwnSessionName) {
    // Both peers are ones we called, so renaming a route reopens that peer's session under the
    // route's name. When A comes back, the endpoint invites it again as "Desk A". C invited us and
    // is on no route, so it hears the endpoint's "Srv".
    startServer("Srv");
    Peer& a = addPeer("A", 6100);
    Peer& b = addPeer("B", 6102);
    server->connectToAsync("127.0.0.1", 6100);
    server->connectToAsync("127.0.0.1", 6102);
    ASSERT_TRUE(waitFor([&] { return table() == "256 A connected t;257 B connected t;"; })) << table();
    server->closeAndReopenAs(kBase, "Desk A");
    ASSERT_TRUE(waitFor([&] { return a.saw("connected Desk A") && table().find("A connected") != std::string::npos; }))
        << table();
    server->closeAndReopenAs(kBase + 1, "Desk B");
    ASSERT_TRUE(waitFor([&] { return b.saw("connected Desk B"); })) << table();

    // A's session ends; the endpoint invites it again under its route's name.
    a.session->end();
    ASSERT_TRUE(a.session->begin());
    ASSERT_TRUE(waitFor([&] { return a.count("connected Desk A") == 2; }, kWaitDeadline)) << table();
    Peer& c = addPeer("C", 6104);
    ASSERT_TRUE(connect(c)) << table();
    EXPECT_TRUE(c.saw("connected Srv"));
    EXPECT_FALSE(a.saw("connected Desk B"));
    EXPECT_FALSE(b.saw("connected Desk A"));
    EXPECT_EQ(server->sessionName(), "Srv");
}

TEST_F(RtpMidiServerTest, ConnectToRefusesWhatIsNotAnAddress) {
    LogCapture log("RtpMidiServer");
    startServer();
    server->connectToAsync("0.0.0.0", 6100);
    server->connectToAsync("studio.local", 6100);
    ASSERT_TRUE(waitFor([&] { return log.contains("connectTo: cannot parse IP \"studio.local\""); }));
    EXPECT_TRUE(log.contains("connectTo: cannot parse IP \"0.0.0.0\""));
}

// A two-minute failure wait must not hold up stop(), and stopping leaves the table as it was.
TEST_F(RtpMidiServerTest, StopEndsALongWaitAtOnce) {
    timing.failWaitMs = 120000;
    startServer();
    server->connectToAsync("127.0.0.1", 6300);
    ASSERT_TRUE(waitFor([&] { return table() == "256  disconnected 0;"; })) << table();
    const auto t0 = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kWaitDeadline) << "the two-minute wait is cut short";
    EXPECT_EQ(table(), "256  disconnected 0;") << "the lists stay as they were";
}

// The second server, based at 281, gives its first peer 281. ownsPort shows the ranges: 256–280
// for the first server, 281–305 for the second.
TEST_F(RtpMidiServerTest, EachServerNumbersItsPeersInItsOwnRange) {
    startServer();
    RtpMidiServer second(bus.get(), 5008, kBase + 25, "Second", timing);
    ASSERT_TRUE(second.start());
    Peer& p = addPeer("P", 6100);
    p.session->sendInvite(kLoopback, 5008, false);
    ASSERT_TRUE(waitFor([&] { return !second.peers().empty(); }));
    EXPECT_EQ(second.peers()[0].virtPort, 281);
    EXPECT_TRUE(server->peers().empty());
    EXPECT_TRUE(server->ownsPort(280));
    EXPECT_FALSE(server->ownsPort(281));
    EXPECT_TRUE(second.ownsPort(281));
    EXPECT_TRUE(second.ownsPort(305));
    EXPECT_FALSE(second.ownsPort(306));
}

// 20 connected peers plus 5 held numbers fill all 25. The 26th incoming peer is rejected and the
// table is unchanged. A further connectToAsync is refused at once, since the log is checked
// without waiting.
TEST_F(RtpMidiServerTest, PeerBeyondTwentyFiveHeldNumbersIsRejected) {
    LogCapture log("RtpMidiServer");
    timing.connectTimeoutMs = 4000;
    startServer();
    for (int i = 0; i < 20; ++i) {
        Peer& p = addPeer("P" + std::to_string(i), static_cast<uint16_t>(6100 + 2 * i));
        ASSERT_TRUE(connect(p)) << i << " " << table();
    }
    // Five numbers held for addresses that never answer.
    for (int i = 0; i < 5; ++i) server->connectToAsync("127.0.0.1", static_cast<uint16_t>(7000 + 2 * i));
    ASSERT_EQ(server->peers().size(), 25u);
    const std::string before = table();
    Peer& late = addPeer("Late", 6300);
    late.invite();
    ASSERT_TRUE(waitFor([&] { return log.contains("RtpMidiServer: max peers reached, rejecting Late"); })) << table();
    EXPECT_EQ(table(), before);
    server->connectToAsync("127.0.0.1", 7100);
    EXPECT_TRUE(log.contains("connectToAsync: max peers reached, rejecting 127.0.0.1"));
}

// Against a peer written from the RFC alone: a system exclusive message of any
// length goes from one peer to another whole, in packets that cross the network
// unfragmented; one that cannot go out is counted for its peer and named in the log.
TEST_F(RtpMidiServerTest, LongSysExReachesAnotherPeerWholeInPacketsThatFitTheNetwork) {
    // Everything routed from 256 is sent on to 257, so the SysEx from From reaches To through the
    // server.
    LogCapture log("RtpMidiServer");
    startServer();
    server->setMidiRouteCallback([this](int port, const Bytes& bytes) {
        if (port == kBase) server->sendMidi(kBase + 1, bytes);
    });
    BareRtpPeer from("From", 6200);
    BareRtpPeer to("To", 6202);
    ASSERT_TRUE(from.join(kServerPort, kWaitDeadline));
    ASSERT_TRUE(to.join(kServerPort, kWaitDeadline));
    ASSERT_TRUE(waitUntil([&] { return table() == "256 From connected t;257 To connected t;"; })) << table();
    // All three sizes exceed the 4095-byte list limit, so the server must split them. Each packet
    // stays within 1400 bytes, so 65536 bytes need more than 46 packets.
    for (size_t size : {4096u, 5000u, 65536u}) {
        Bytes message(size);
        // Masking with 0x7F keeps every inner byte a data byte, so only the ends are statuses.
        for (size_t i = 1; i + 1 < size; ++i) message[i] = static_cast<unsigned char>((i * 7 + size) & 0x7F);
        message.front() = 0xF0;
        message.back() = 0xF7;
        to.messages.clear();
        to.packets.clear();
        from.sendSysEx(message, 1000);
        ASSERT_TRUE(to.waitFor([&] { return !to.messages.empty(); }, kWaitDeadline)) << size;
        EXPECT_EQ(to.messages.size(), 1u) << size;
        EXPECT_TRUE(to.messages[0] == message) << size;
        EXPECT_GT(to.packets.size(), size / 1400) << size;
        for (const auto& p : to.packets) EXPECT_LE(p.size(), 1400u) << size;
    }
    auto dropped = [&] {
        const auto peers = server->peers();
        // peers[1] is To; 99 marks a table without exactly two rows.
        return peers.size() == 2 ? peers[1].dropped : uint64_t{99};
    };
    EXPECT_EQ(dropped(), 0u);

    // 5000 bytes with no F0 cannot be split as SysEx and exceed one list, so the message is
    // dropped and counted against To.
    server->sendMidi(kBase + 1, Bytes(5000, 0x01));  // no status, no segments: it cannot go
    EXPECT_EQ(dropped(), 1u);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "a message of 5000 bytes to peer \"To\" (virt:257) could not be sent"));
}

// After controllers on every channel and the peer's feedback, a three-byte
// message goes out in a packet that fits the network.
TEST_F(RtpMidiServerTest, JournalAfterThePeersFeedbackHoldsOnlyWhatItMayHaveMissed) {
    // 16 channels × 120 controllers is 1920 messages. Before any feedback the journal grows but is
    // cut to fit 1400 bytes, and over 1000 bytes shows it really grew.
    startServer();
    BareRtpPeer peer("Peer", 6200);
    ASSERT_TRUE(peer.join(kServerPort, kWaitDeadline));
    ASSERT_TRUE(waitUntil([&] { return table() == "256 Peer connected t;"; })) << table();
    size_t sent = 0;
    for (unsigned char ch = 0; ch < 16; ++ch)
        for (unsigned char cc = 0; cc < 120; ++cc) {
            server->sendMidi(kBase, {static_cast<unsigned char>(0xB0 | ch), cc, 64});
            // A few at a time, so that no burst outgrows the peer's receive queue.
            if (++sent % 16 == 0) {
                ASSERT_TRUE(peer.waitFor([&] { return peer.packets.size() == sent; }, kWaitDeadline)) << sent;
            }
        }
    size_t largest = 0;
    for (const auto& p : peer.packets) largest = std::max(largest, p.size());
    EXPECT_LE(largest, 1400u) << "no feedback yet: the journal is cut to fit";
    EXPECT_GT(largest, 1000u);

    peer.confirmReceived();
    peer.packets.clear();
    // The feedback travels to the endpoint's thread: a later note shows it arrived.
    ASSERT_TRUE(waitUntil([&] {
        server->sendMidi(kBase, {0x90, 60, 100});
        if (!peer.waitFor([&] { return !peer.packets.empty(); }, kWaitDeadline)) return false;
        const size_t size = peer.packets.back().size();
        peer.packets.clear();
        return size < 40;
    }));
    server->sendMidi(kBase, {0xB3, 7, 1});
    ASSERT_TRUE(peer.waitFor([&] { return !peer.packets.empty(); }, kWaitDeadline));
    EXPECT_LE(peer.packets[0].size(), 1400u);
    // After feedback the journal only covers what came since, so a note and one controller fit in
    // under 60 bytes.
    EXPECT_LT(peer.packets[0].size(), 60u) << "only the note and this controller are left";
}
