#include "MapperFixture.h"

#include "rtp/RtpMidiServer.h"
#include "support/RequirePart.h"
#include "support/PrivateNetwork.h"

#include <arpa/inet.h>

namespace {

using PeerSession = rtpmidi::AppleMIDISession<rtpmidi::UdpSocket, RtpMidiSettings, rtpmidi::Platform>;

constexpr uint16_t kServerPort = 5006;
const std::string kName = "iCON P1-M";

// A network surface: an RTP-MIDI session on loopback, pumped by the test thread,
// noting the fader moves it receives.
struct NetworkSurface {
    std::unique_ptr<PeerSession> session;
    std::vector<std::pair<int, int>> bends;  // MIDI channel 0..15, 14-bit position
    bool connected = false;

    NetworkSurface(const std::string& name, uint16_t port) {
        session = std::make_unique<PeerSession>(name.c_str(), port);
        auto& cb = session->callbacks;
        cb.connected = [this](uint32_t, const char*) { connected = true; };
        cb.exception = [](uint32_t, rtpmidi::Exception) {};
        // The session numbers channels from 1 and centres the value on 0.
        cb.pitchBend = [this](uint8_t channel, int16_t value) { bends.emplace_back(channel - 1, value + 8192); };
        EXPECT_TRUE(session->begin());
    }
    void invite() { session->sendInvite(htonl(INADDR_LOOPBACK), kServerPort, false); }
    void send(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::recursive_mutex> lock(session->mutex());
        session->flushMidiPacket(bytes.data(), bytes.size(), 0);
    }
};

// Real time for the sessions; the wall clock the test sets stamps when a peer connected.
class ConnectClock : public ManualClock {
public:
    ConnectClock() : ManualClock(Flow::FollowsRealTime) {}
    std::int64_t wallMs() const override { return wall.load(); }
    std::atomic<std::int64_t> wall{1000};
};

class MapperRtpTest : public MapperFixture {
protected:
    bool pump(const std::function<bool()>& done) {
        return waitFor([&] {
            for (auto* s : {first.get(), second.get()})
                if (s) s->session->read();
            return done();
        });
    }

    ConnectClock serverClock;
    std::unique_ptr<RtpMidiServer> server;
    std::unique_ptr<NetworkSurface> first, second;
};

}  // namespace

TEST_F(MapperRtpTest, APeerNamedLikeAnotherIsAttachedByItsOwnNameAndSentItsPictureOnTheSameTick) {
    dhdCore("dhd1", console);  // its client stays on the machine's loopback
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    RtpMidiServer::Timing timing;
    timing.clock = &serverClock;
    server = std::make_unique<RtpMidiServer>(&bus, kServerPort, MidiRouter::kFirstVirtualPort, "Mapper host", timing);
    server->setMidiRouteCallback([this](int port, const Bytes& bytes) { router.routeFromVirt(port, bytes); });
    ASSERT_TRUE(server->start());

    // Two peers give one session name; the second goes by a name of its own, and that is the surface.
    first = std::make_unique<NetworkSurface>(kName, 6100);
    first->invite();
    ASSERT_TRUE(pump([&] { return first->connected && server->peers().size() == 1; }));
    second = std::make_unique<NetworkSurface>(kName, 6200);
    second->invite();
    ASSERT_TRUE(pump([&] { return second->connected && server->peers().size() == 2; }));
    const auto listed = server->peers().back();
    const int latest = listed.virtPort;
    ASSERT_EQ(listed.name, kName + " (2)");
    ASSERT_TRUE(settings->addSurface(latest, latest, "rtp", listed.name));
    ASSERT_TRUE(matrix->connect({"dhd1", 1, "rtp", listed.name, 0}));

    make(true, true, {server.get()});
    EXPECT_EQ(mapper->_resolveRtpPortByName(listed.name), latest);
    tick();  // found: the wiring makes the driver on the worker
    drain();
    ASSERT_TRUE(icons->get(latest));
    tick();
    const std::pair<int, int> level{0, BackendMapper::_dbToMcu(-10.0, BackendMapper::kFader100mm)};
    ASSERT_TRUE(pump([&] { return std::count(second->bends.begin(), second->bends.end(), level) == 1; }))
        << "synced on the tick it was attached";
    EXPECT_TRUE(first->bends.empty());

    second->send({0x90, 24, 127});  // SELECT of strip 0: Mic 1 is on
    ASSERT_TRUE(pump([&] { return setsOf(console, 1, "on") == std::vector<std::string>{"false"}; }));
    mapper.reset();
    server->stop();
}
