/*
 * Tests SurfaceRecordKeeper, which reconciles stored surface records with the ports and RTP peers
 * now present. The cases cover pairing extra iCON units, naming RTP records and following them to
 * their peers, following named USB units across port indexes, unwiring records routed elsewhere
 * and retrying failed opens. Each test sets up ports and records through the fixture, runs one
 * keeper pass with two RTP servers whose peer lists the test controls, drains the worker so posted
 * jobs have run, and then checks the records, the registry and the logs.
 */
#include "surfaces/SurfaceRecordKeeper.h"

#include "SurfaceFixture.h"
#include "rtp/RtpMidiServer.h"

namespace {

using Peer = RtpMidiServer::PeerInfo;

class SurfaceRecordKeeperTest : public SurfaceFixture {
protected:
    // Restarts USB so the inputs the test added are open, and builds a fresh keeper on each call.
    // peersOf picks the list by server identity, so rtpA gets peersA and any other server gets
    // peersB. drain() makes jobs posted by run finish before the test checks anything; -1 passes
    // no input or primary port.
    void keep(int inPort = -1, int primaryPort = -1) {
        usb.restart();
        SurfaceServices s = services();
        s.servers = {&rtpA, &rtpB};
        s.peersOf = [this](MidiSendTarget& server) { return &server == &rtpA ? peersA : peersB; };
        SurfaceRecordKeeper keeper(s);
        keeper.run(inPort, primaryPort);
        drain();
    }
    // Linear search by name; the pointer is valid only while the `records` vector it points into
    // is alive.
    const SettingsStore::SurfaceRecord* find(const std::vector<SettingsStore::SurfaceRecord>& records,
                                             const std::string& name) {
        for (const auto& record : records)
            if (record.name == name) return &record;
        return nullptr;
    }

    RtpMidiServer rtpA{nullptr, 0, 256, "a"};
    RtpMidiServer rtpB{nullptr, 0, 281, "b"};
    std::vector<Peer> peersA;
    std::vector<Peer> peersB;
};

TEST(IconPortName, MarkersAndSubPorts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"iCON P1-M", true},     {"Desk P1X", true},           {"P1-X Extender", true},
        {"icon p1-m", false},    {"MIDIIN2 (iCON P1-M)", false}, {"MIDIOUT2 (iCON P1-M)", false},
        {"Keyboard", false},
    };
    // The cases show that the match is case-sensitive and that the MIDIIN2 and MIDIOUT2 sub-ports
    // are rejected even though they contain the marker.
    for (const auto& [name, expected] : cases) EXPECT_EQ(isIconPortName(name), expected) << name;
}

TEST_F(SurfaceRecordKeeperTest, AdditionalUnitsArePairedInOrderRegisteredAndWired) {
    // Inputs are Keys 0, iCON P1-M 1, Pads 2, MIDIIN2 3, iCON P1-M 2 at 4 and iCON P1-X at 5.
    // Outputs are Keys 0, Pads 1, iCON P1-M 2, Drums 3, MIDIOUT2 4 and iCON P1-M 2 at 5. That
    // yields one record, 4/5, with P1-X left unpaired.
    for (const char* name : {"Keys", "iCON P1-M", "Pads", "MIDIIN2 (iCON P1-M)", "iCON P1-M 2", "iCON P1-X"})
        ports->addInput(name);
    for (const char* name : {"Keys", "Pads", "iCON P1-M", "Drums", "MIDIOUT2 (iCON P1-M)", "iCON P1-M 2"})
        ports->addOutput(name);
    keep(1);
    const auto records = settings->listSurfaces();
    ASSERT_EQ(records.size(), 1u);  // (1, 2) is the primary; the third input has no output to pair with
    EXPECT_EQ(records[0].portIn, 4);
    EXPECT_EQ(records[0].portOut, 5);
    EXPECT_EQ(records[0].kind, "");
    EXPECT_EQ(records[0].routeTo, "Mapper");
    EXPECT_TRUE(appLog.contains("Additional iCON discovered: in=4 out=5 -- registered as surface"));
    auto driver = icons.get(4);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->usbOutputPort(), 5);
    EXPECT_TRUE(serviceLog.contains("Surface (USB) wired: in=4"));

    keep(1);  // known now: not registered again, and its open driver is left alone
    EXPECT_EQ(settings->listSurfaces().size(), 1u);
    EXPECT_EQ(icons.get(4), driver);
    EXPECT_FALSE(appLog.contains("not yet reopened"));
}

TEST_F(SurfaceRecordKeeperTest, NamelessRtpRecordTakesItsPeersName) {
    settings->addSurface(260, 260, "", "");
    // The record on 260 has no kind and no name. Its peer, Desk, is still Connecting, and the test
    // expects the name to be taken anyway.
    peersA = {{259, "Other", "", PeerState::Connected, 1}, {260, "Desk", "", PeerState::Connecting, 0}};
    keep();
    const auto records = settings->listSurfaces();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, "rtp");
    EXPECT_EQ(records[0].name, "Desk");
    EXPECT_TRUE(appLog.contains("Legacy surface record for port 260 backfilled with name \"Desk\""));
    EXPECT_NE(icons.get(260), nullptr);
    EXPECT_TRUE(serviceLog.contains("Surface (RTP) wired: port 260"));
}

TEST_F(SurfaceRecordKeeperTest, NamedRtpRecordFollowsTheLatestConnectedPeer) {
    settings->addSurface(257, 257, "rtp", "Desk");
    auto old = registered(257, -1, &rtpA);
    // Desk peers: 262 Connected at 50, 263 Connecting at 90, and 282 on rtpB Connected at 40. The
    // expected 262 shows that a connecting peer loses even with a later time, and that among
    // connected peers the later time wins.
    peersA = {{262, "Desk", "", PeerState::Connected, 50}, {263, "Desk", "", PeerState::Connecting, 90}};
    peersB = {{282, "Desk", "", PeerState::Connected, 40}};
    keep();
    const auto records = settings->listSurfaces();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].portIn, 262);
    EXPECT_EQ(records[0].portOut, 262);
    EXPECT_EQ(icons.get(257), nullptr);
    EXPECT_NE(icons.get(262), nullptr);
    EXPECT_TRUE(appLog.contains("Named surface \"Desk\" moved port 257 -> 262 -- re-synced"));
}

// Told of a peer's arrival, the keeper moves the surface of its name there and wires it
// before it returns; no pass is needed, and a peer of another name moves nothing.
TEST_F(SurfaceRecordKeeperTest, AnArrivingPeerHasItsSurfaceWiredBeforeTheArrivalReturns) {
    settings->addSurface(257, 257, "rtp", "Desk");
    auto old = registered(257, -1, &rtpA);
    SurfaceServices s = services();
    s.servers = {&rtpA, &rtpB};
    s.peersOf = [this](MidiSendTarget& server) { return &server == &rtpA ? peersA : peersB; };
    SurfaceRecordKeeper keeper(s);

    // A peer of another name arriving on the record's own port leaves both the record and its
    // driver untouched.
    peersA = {{257, "Other", "", PeerState::Connected, 60}};
    keeper.rtpPeerArrived(257, "Other", -1);
    EXPECT_EQ(settings->listSurfaces().at(0).portIn, 257);
    EXPECT_EQ(icons.get(257), old);

    peersA.push_back({263, "Desk", "", PeerState::Connected, 70});
    keeper.rtpPeerArrived(263, "Desk", -1);
    EXPECT_EQ(settings->listSurfaces().at(0).portIn, 263);
    EXPECT_EQ(icons.get(257), nullptr) << "the peer now on its old port is not driven as the surface";
    ASSERT_NE(icons.get(263), nullptr) << "wired on the arrival's own thread";
    EXPECT_TRUE(icons.get(263)->snapshot().outputOpen);
}

// Both peers connected at 50; rtpB's peer comes after rtpA's in the server list, and it wins.
TEST_F(SurfaceRecordKeeperTest, EqualConnectTimesFollowTheLastListed) {
    settings->addSurface(257, 257, "rtp", "Desk");
    peersA = {{262, "Desk", "", PeerState::Connected, 50}};
    peersB = {{290, "Desk", "", PeerState::Connected, 50}};
    keep();
    EXPECT_EQ(settings->listSurfaces().at(0).portIn, 290);
}

TEST_F(SurfaceRecordKeeperTest, MovedRecordLeavesTheOldPortsDriverWhenItIsNotTheRecords) {
    settings->addSurface(257, 257, "rtp", "Desk");
    auto primary = registered(257, -1, &rtpA);
    peersA = {{262, "Desk", "", PeerState::Connected, 50}};
    // The primary port is 257, so the registry entry there belongs to the primary and must survive
    // the record's move.
    keep(-1, 257);  // the primary surface lives on the old port
    EXPECT_EQ(settings->listSurfaces().at(0).portIn, 262);
    EXPECT_EQ(icons.get(257), primary);
}

TEST_F(SurfaceRecordKeeperTest, NamedUsbRecordFollowsItsUnit) {
    // All six pairs share indexes, so Desk A sits at 5/5 while the record still says 2/2.
    for (const char* name : {"Keys", "Pads", "Drums", "Synth", "Bass", "Desk A"}) addPair(name);
    settings->addSurface(2, 2, "usb", "Desk A");
    auto old = registered(2, 2);
    keep();
    const auto records = settings->listSurfaces();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].portIn, 5);
    EXPECT_EQ(records[0].portOut, 5);
    EXPECT_EQ(icons.get(2), nullptr);
    EXPECT_NE(icons.get(5), nullptr);
    EXPECT_TRUE(appLog.contains("Named USB surface \"Desk A\" moved 2/2 -> 5/5 -- re-synced"));
}

TEST_F(SurfaceRecordKeeperTest, OnlyTheOutputMovedKeepsTheDriver) {
    addPair("Desk A");
    ports->addOutput("Spare");
    // Desk A is input 0 and output 0, and Spare is output 1, so the record's 0/1 is wrong only in
    // its output; the same driver object is expected to stay on input 0.
    settings->addSurface(0, 1, "usb", "Desk A");
    auto driver = registered(0, 0);
    keep();
    EXPECT_EQ(settings->listSurfaces().at(0).portOut, 0);
    EXPECT_EQ(icons.get(0), driver);
    EXPECT_TRUE(appLog.contains("Named USB surface \"Desk A\" moved 0/1 -> 0/0 -- re-synced"));
}

// Two named units that swap ports (plugged back in the other order, each keeping
// its identity), whichever is listed first: each ends up driven on its own device.
class NamedUnitsSwap : public SurfaceRecordKeeperTest, public ::testing::WithParamInterface<bool> {};

// The parameter only decides the order in which the two records are added.
TEST_P(NamedUnitsSwap, EachIsDrivenOnItsOwnDevice) {
    addPair("Desk A");
    addPair("Desk B");
    const std::vector<std::pair<std::string, int>> units = {{"Desk A", 0}, {"Desk B", 1}};
    for (int i = 0; i < 2; ++i) {
        const auto& [name, port] = units[GetParam() ? i : 1 - i];
        settings->addSurface(port, port, "usb", name);
    }
    keep();
    const std::vector<std::shared_ptr<IconControl>> before = {icons.get(0), icons.get(1)};
    ASSERT_TRUE(before[0] && before[1]);

    ports->moveDevice("Desk A", 1);  // B is at 0 and A at 1 now
    keep();
    const auto records = settings->listSurfaces();
    for (const auto& [name, oldPort] : units) {
        SCOPED_TRACE(name);
        const auto* record = find(records, name);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->portIn, 1 - oldPort);
        auto driver = icons.get(record->portIn);
        ASSERT_NE(driver, nullptr) << "every unit has a driver";
        // before[1 - oldPort] is the driver that drove the other unit on this port before the
        // swap, and this unit must not inherit it.
        EXPECT_TRUE(driver != before[1 - oldPort]) << "not the driver of the other unit";
        ports->clearSent();
        // Exactly one message must leave, and on this unit's own output.
        driver->setFader(0, 100);
        const auto sent = ports->sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].output, name) << "its strips drive its own device";
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, NamedUnitsSwap, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AListedFirst" : "BListedFirst"; });

TEST_F(SurfaceRecordKeeperTest, TwoUnitsSharingTheNameAreNotGuessedBetween) {
    addPair("Desk A");
    addPair("Desk A 2");
    settings->addSurface(0, 0, "usb", "Desk A");
    // Inserting Keys at index 0 moves the Desk A input away from 0, yet the record stays at 0:
    // "Desk A" and "Desk A 2" are counted as two ports sharing the name, so no guess is made
    // between them.
    ports->addInput("Keys", 0);
    keep();
    EXPECT_EQ(settings->listSurfaces().at(0).portIn, 0);
    EXPECT_TRUE(appLog.contains(Poco::Message::PRIO_WARNING,
                                "Named USB surface \"Desk A\": 2 USB ports share this name -- not re-syncing, give "
                                "the units distinct IDs"));
}

TEST_F(SurfaceRecordKeeperTest, RecordRoutedElsewhereIsBlankedAndUnwired) {
    addPair("Desk A");
    settings->addSurface(0, 0, "usb", "Desk A");
    settings->setSurfaceRouteTo(0, "No Routing", "usb", "Desk A");
    auto driver = registered(0, 0);
    // An LED is lit before the pass; the test expects unwiring to switch it off on the driver.
    driver->setLed(static_cast<IconControl::Btn>(0x10), true);
    keep();
    EXPECT_EQ(icons.get(0), nullptr);
    EXPECT_FALSE(driver->snapshot().leds[0x10]);
    EXPECT_TRUE(appLog.contains("Surface port 0 un-wired (No Routing)"));
    // A second pass finds nothing wired on 0, so the un-wire line is expected exactly once.
    keep();  // nothing left to un-wire
    int lines = 0;
    for (const auto& line : appLog.lines()) lines += line.text == "Surface port 0 un-wired (No Routing)";
    EXPECT_EQ(lines, 1);
}

TEST_F(SurfaceRecordKeeperTest, MapperRecordWhoseOpenFailedIsRetriedAfterTheHoldBack) {
    addPair("Desk A");
    settings->addSurface(0, 0, "usb", "Desk A");
    auto driver = registered(0, 0);
    driver->closeOutput();
    ports->failOutputOpens("Desk A", "busy");
    // Only one output open is counted across the first two passes, so the second pass held back
    // instead of trying again; 3000 ms on the manual clock is enough for the next pass to retry.
    keep();  // the reopen job fails
    keep();  // held back
    EXPECT_TRUE(appLog.contains("Surface port 0 not yet reopened (async attempt in progress) -- will retry"));
    EXPECT_EQ(ports->outputOpens("Desk A"), 1);
    ports->clearFailures();
    clock.advance(std::chrono::milliseconds(3000));
    keep();
    EXPECT_TRUE(driver->snapshot().outputOpen);
    EXPECT_TRUE(serviceLog.contains("Surface port 0 reopened after send failure"));
}

}  // namespace
