/*
 * Tests MidiRouter against in-memory ports holding eight devices, Dev0 to Dev7, plus fake surfaces
 * and fake RTP targets that log every delivery into one shared Trace. The fixture hands the same
 * ports to a MidiUsb and to the router, so routed bytes show up as sends on the memory outputs.
 * Each test sets routes, echo, surfaces or targets, pushes a message in from a USB or virtual
 * port, and then checks outputs hit, trace entries, log lines, recorded errors and drop counts.
 * Failure tests inject errors with failSends or failOutputOpens and call retryFailedOutputsAsync
 * on a MidiIoWorker; they stop the worker before asserting on the reopened state.
 */
#include "midi/MidiRouter.h"

#include "core/MidiIoWorker.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "core/MidiEventBus.h"
#include "support/BusLines.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

// One log of everything that reached any endpoint, in order.
struct Trace {
    // The mutex lets add and take be called from different threads without losing or tearing
    // entries.
    std::mutex mutex;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Hands back the log and leaves it empty, so each check sees only what happened since the
        // previous take.
        return std::exchange(events, {});
    }
};

// Stands in for a control surface: feeding and sending are logged under its name, sent bytes are
// kept, and the fader positions are fixed.
class FakeSurface : public MidiSurface {
public:
    FakeSurface(Trace& trace, std::string name) : trace(trace), name(std::move(name)) {}
    void feedMidi(const std::vector<unsigned char>&) override { trace.add(name + ".feed"); }
    void sendVec(const std::vector<unsigned char>& bytes) override {
        trace.add(name + ".send");
        sent.push_back(bytes);
    }
    std::array<int, kFaders> faderPositions() override { return positions; }

    Trace& trace;
    std::string name;
    std::vector<MidiBytes> sent;
    // Covers zero, one, the 7-bit edge at 127 and 128, the centre 8192 and the 14-bit maximum
    // 16383, so the pitch-bend split in the sync test can be checked.
    std::array<int, kFaders> positions{0, 1, 127, 128, 8192, 16383, 300, 4000, 16000};
};

// Stands in for an RTP session that owns virtual ports from base upward; setting throwText makes
// sendMidi throw before anything is logged.
class FakeTarget : public MidiSendTarget {
public:
    FakeTarget(Trace& trace, int base) : trace(trace), base(base) {}
    int virtBase() const override { return base; }
    void sendMidi(int port, const std::vector<unsigned char>& bytes) override {
        if (throwText) throw std::runtime_error(throwText);
        trace.add("rtp" + std::to_string(base) + "." + std::to_string(port));
        sent.push_back(bytes);
    }
    Trace& trace;
    int base;
    const char* throwText = nullptr;
    std::vector<MidiBytes> sent;
};

class MidiRouterTest : public ::testing::Test {
protected:
    // Input and output n are both Dev n, so USB port n and Dev n start out at the same index;
    // setUsb gives the router its path to the outputs.
    MidiRouterTest() {
        for (const char* n : {"Dev0", "Dev1", "Dev2", "Dev3", "Dev4", "Dev5", "Dev6", "Dev7"}) {
            ports->addInput(n);
            ports->addOutput(n);
        }
        router.setUsb(&usb);
    }
    // What reached the memory outputs, as "OUT:<name>" entries.
    std::vector<std::string> outputsHit() {
        std::vector<std::string> hits;
        for (const auto& s : ports->sent()) hits.push_back("OUT:" + s.output);
        ports->clearSent();
        return hits;
    }

    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    MidiUsb usb{ports};
    MidiRouter router{ports};
    Trace trace;
    const MidiBytes note{0x90, 0x10, 0x7F};
};

TEST_F(MidiRouterTest, DeliveryOrderIsSurfaceThenPartnerThenEcho) {
    FakeTarget rtp(trace, 256);
    router.setSendTargets({&rtp});
    router.setIconControl(std::make_shared<FakeSurface>(trace, "surface"), 1);
    router.setRoute(1, 260);
    router.setMotorFaderEcho(1, true);
    // Attaching the surface while port 1 has a route already sends fader sync to the partner;
    // clearing the trace leaves only the routed message.
    trace.take();
    router.routeUsb(1, note);
    // The echo goes out through the surface's own output.
    EXPECT_EQ(trace.take(), (std::vector<std::string>{"surface.feed", "rtp256.260", "surface.send"}));
}

// A single route joins 2 and 3 in both directions, and echo alone is enough for port 4 to get its
// own message back.
TEST_F(MidiRouterTest, RoutesJoinBothWaysAndEchoUsesThePreOpenedOutput) {
    router.setRoute(2, 3);
    router.routeUsb(2, note);
    router.routeUsb(3, note);
    EXPECT_EQ(outputsHit(), (std::vector<std::string>{"OUT:Dev3", "OUT:Dev2"}));
    router.setMotorFaderEcho(4, true);
    router.routeUsb(4, note);
    EXPECT_EQ(outputsHit(), (std::vector<std::string>{"OUT:Dev4"}));
    EXPECT_TRUE(router.motorFaderEchoEnabled(4));
    router.setMotorFaderEcho(4, false);
    router.routeUsb(4, note);
    EXPECT_TRUE(outputsHit().empty());
}

// With a self-route the partner and the source are one output, so echo adds a second send to Dev5.
TEST_F(MidiRouterTest, SelfRouteSendsBackOnceAndTwiceWithEcho) {
    router.setRoute(5, 5);
    router.routeUsb(5, note);
    EXPECT_EQ(outputsHit().size(), 1u);
    router.setMotorFaderEcho(5, true);
    router.routeUsb(5, note);
    EXPECT_EQ(outputsHit().size(), 2u);
}

// A port holds one route: the route to 300 is replaced, not added to.
TEST_F(MidiRouterTest, RouteTableRules) {
    router.setRoute(1, 300);
    router.setRoute(1, 2);
    EXPECT_EQ(router.getRoutes(), (std::vector<std::pair<int, int>>{{1, 2}}));
    router.setRoute(4, 5);
    router.setRoute(3, -1);  // only clears the routes of 3
    EXPECT_EQ(router.getRoutes().size(), 2u);
    // A negative source clears every route that ends at 2, which removes 1 to 2 and keeps 4 to 5.
    router.setRoute(-1, 2);
    EXPECT_EQ(router.getRoutes(), (std::vector<std::pair<int, int>>{{4, 5}}));
    LogCapture log("MidiRouter");
    // Port 9 has no route, yet clearing it still logs at information level.
    router.clearRoute(9);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "Route cleared for port 9"));
}

// Empty payloads, unowned virtual ports, USB ports with no open output and negative ports are all
// dropped with no log line and no recorded error.
TEST_F(MidiRouterTest, EmptyMessagesAndUnknownPortsAreDroppedSilently) {
    router.setRoute(1, 2);
    router.routeUsb(1, {});
    router.routeFromVirt(1, {});
    LogCapture log("MidiRouter");
    router.forwardToPort(300, note);  // no owner
    router.forwardToPort(6, note);    // USB port without an output
    router.forwardToPort(-3, note);
    EXPECT_TRUE(outputsHit().empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(router.outputError(6), "");
}

struct OwnershipCase {
    int port;
    std::string expected;  // the trace entry, or "" when nobody owns the port
};
// Lets gtest show each case by its port number alone.
void PrintTo(const OwnershipCase& c, std::ostream* os) { *os << c.port; }

class RouterOwnership : public MidiRouterTest, public ::testing::WithParamInterface<OwnershipCase> {};

TEST_P(RouterOwnership, VirtualPortReachesOnlyItsOwner) {
    FakeTarget first(trace, 256), third(trace, 306);
    // A null entry is allowed in the target list. From the cases below, a target owns its base and
    // the next 24 ports, so 281 to 305 lie between the two targets and belong to neither.
    router.setSendTargets({nullptr, &first, &third});
    router.forwardToPort(GetParam().port, note);
    const auto events = trace.take();
    if (GetParam().expected.empty()) EXPECT_TRUE(events.empty());
    else EXPECT_EQ(events, std::vector<std::string>{GetParam().expected});
}

INSTANTIATE_TEST_SUITE_P(Boundaries, RouterOwnership,
                         ::testing::Values(OwnershipCase{255, ""}, OwnershipCase{256, "rtp256.256"},
                                           OwnershipCase{280, "rtp256.280"}, OwnershipCase{281, ""},
                                           OwnershipCase{305, ""}, OwnershipCase{306, "rtp306.306"},
                                           OwnershipCase{330, "rtp306.330"}, OwnershipCase{331, ""}));

// An RTP target that throws is logged as a warning, and the echo back to Dev1 still goes out
// afterwards.
TEST_F(MidiRouterTest, RtpSendFailureIsLoggedAndDeliveryGoesOn) {
    FakeTarget rtp(trace, 256);
    rtp.throwText = "peer gone";
    router.setSendTargets({&rtp});
    router.setRoute(1, 256);
    router.setMotorFaderEcho(1, true);
    LogCapture log("MidiRouter");
    router.routeUsb(1, note);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "route: RTP send to port 256 failed: peer gone"));
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"OUT:Dev1"});
}

// Traffic from virtual port 300 heads back to USB port 5; because a surface is attached there, the
// surface's sendVec gets the bytes and Dev5 gets nothing.
TEST_F(MidiRouterTest, SurfaceTakesPrecedenceOverThePreOpenedOutput) {
    router.setRoute(5, 300);
    auto surface = std::make_shared<FakeSurface>(trace, "s5");
    router.setIconControl(surface, 5);
    router.routeFromVirt(300, note);
    EXPECT_TRUE(outputsHit().empty());
    ASSERT_FALSE(surface->sent.empty());
    EXPECT_EQ(surface->sent.back(), note);
}

// A route partner gets only what its other end plays, and a surface driver's
// fader positions when the driver or the route is set, which the monitor shows as
// sent by the service.
TEST_F(MidiRouterTest, AttachingASurfaceSyncsItsFadersToThePartner) {
    auto bus = std::make_shared<MidiEventBus>();
    BusLines lines(bus);
    router.setEventBus(bus.get());
    FakeTarget rtp(trace, 256);
    router.setSendTargets({&rtp});
    router.setRoute(7, 260);
    // Neither route sends anything yet, because no driver is attached on port 7 or on port 3.
    router.setRoute(3, 261);  // a surface without a driver: nothing to tell
    EXPECT_TRUE(rtp.sent.empty());
    EXPECT_TRUE(lines.drain().empty());
    // Attaching the driver on 7 sends one pitch-bend message per fader to partner 260, and the
    // event bus shows each one as outgoing.
    router.setIconControl(std::make_shared<FakeSurface>(trace, "s7"), 7);
    ASSERT_EQ(rtp.sent.size(), 9u);
    const auto shown = lines.drain();
    ASSERT_EQ(shown.size(), 9u);
    EXPECT_NE(shown[0].find("\"dir\":\"out\""), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("\"port\":260"), std::string::npos) << shown[0];
    // Fader 0 sits at 0, so status 0xE0 carries LSB 0 and MSB 0.
    EXPECT_EQ(rtp.sent[0], (MidiBytes{0xE0, 0, 0}));
    // Fader 3 sits at 128, and 128 splits into LSB 0 and MSB 1.
    EXPECT_EQ(rtp.sent[3], (MidiBytes{0xE3, 0, 1}));
    EXPECT_EQ(rtp.sent[5], (MidiBytes{0xE5, 0x7F, 0x7F}));
    // Fader 8 sits at 16000, which is 125 times 128, so the LSB is 0 and the MSB is 125.
    EXPECT_EQ(rtp.sent[8], (MidiBytes{0xE8, 16000 & 0x7F, 16000 >> 7}));
    router.setIconControl(std::make_shared<FakeSurface>(trace, "s1"), 1);
    router.setIconControl(nullptr, -1);  // detaches every driver
    trace.take();
    // After detaching, port 7 no longer feeds a surface and only reaches its partner, while port 1
    // has no route at all, so it reaches nothing.
    router.routeUsb(7, note);
    router.routeUsb(1, note);
    EXPECT_EQ(trace.take(), std::vector<std::string>{"rtp256.260"});
}

// A send that fails once is tried again inside the same routing call; when the retry works,
// nothing is recorded as failed.
TEST_F(MidiRouterTest, SendFailingOnceIsRetriedWithoutARecord) {
    router.setRoute(1, 2);
    ports->failSends("Dev2", "busy", 1);
    router.routeUsb(1, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"OUT:Dev2"});
    EXPECT_EQ(router.outputError(2), "");
    EXPECT_TRUE(router.failedOutputPorts().empty());
}

// A full port or a message that is too large drops that message for good and adds to the port's
// drop count, while the output stays open and error-free.
TEST_F(MidiRouterTest, NoRoomDropsAndCountsTheMessageAndKeepsTheRoute) {
    router.setRoute(1, 2);
    ports->failSends("Dev2", MidiOutputPort::kFull, 1);
    LogCapture log("MidiRouter");
    router.routeUsb(1, note);
    ports->failSends("Dev2", MidiOutputPort::kTooLarge, 1);
    router.routeUsb(1, note);
    EXPECT_EQ(router.droppedMessages(2), 2u);
    EXPECT_TRUE(outputsHit().empty()) << "no second try";
    // One line for a run of drops, not one per message.
    std::size_t lines = 0;
    for (const auto& line : log.lines()) lines += line.text.find("messages dropped") != std::string::npos;
    EXPECT_EQ(lines, 1u) << log.dump();
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "route: USB OUT 2: 1 messages dropped (" +
                                                              std::string(MidiOutputPort::kFull) + ")"))
        << log.dump();
    EXPECT_TRUE(router.hasPreOpenedOutput(2));
    EXPECT_EQ(router.outputError(2), "");
    EXPECT_TRUE(router.failedOutputPorts().empty());
    // The next send works normally, and the drop count stays at 2.
    router.routeUsb(1, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"OUT:Dev2"});
    EXPECT_EQ(router.droppedMessages(2), 2u);
}

struct SendFailureCase {
    bool throws;
    std::string text;
};
// Names each case after how the failure shows up, either a thrown exception or a reported error.
void PrintTo(const SendFailureCase& c, std::ostream* os) { *os << (c.throws ? "throws" : "reports"); }

class RouterSendFailure : public MidiRouterTest, public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(RouterSendFailure, ClosesRecordsAndRetriesOnTheNextCycle) {
    router.setRoute(1, 2);
    // A reported failure has to occur twice to get past the in-call retry, whereas a single throw
    // is enough to close the output.
    ports->failSends("Dev2", "cable pulled", GetParam().throws ? 1 : 2, GetParam().throws);
    LogCapture log("MidiRouter");
    router.routeUsb(1, note);
    EXPECT_EQ(router.outputError(2), GetParam().text);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "route: " + GetParam().text));
    EXPECT_EQ(router.failedOutputPorts(), std::set<int>{2});
    EXPECT_FALSE(router.hasPreOpenedOutput(2));
    EXPECT_EQ(ports->openOutputs("Dev2"), 0);
    // Once the output is closed and recorded, later messages for it are dropped without any
    // attempt to send.
    router.routeUsb(1, note);  // dropped at once while the output is closed
    EXPECT_TRUE(outputsHit().empty());

    MidiIoWorker worker;
    // The retry job reopens Dev2 by name and clears its record; stopping the worker comes before
    // the checks.
    router.retryFailedOutputsAsync(worker);
    worker.stop();
    EXPECT_TRUE(router.hasPreOpenedOutput(2));
    EXPECT_EQ(router.outputError(2), "");
    EXPECT_TRUE(router.failedOutputPorts().empty());
    router.routeUsb(1, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"OUT:Dev2"});
}

INSTANTIATE_TEST_SUITE_P(Kinds, RouterSendFailure,
                         ::testing::Values(SendFailureCase{false, "send to USB OUT 2 failed: cable pulled"},
                                           SendFailureCase{true, "send to USB OUT 2 exception: cable pulled"}));

TEST_F(MidiRouterTest, FailedOpenIsRecordedAndRetriedUntilItSucceeds) {
    // The open fails once at setRoute and once more on the first retry, then succeeds on the
    // second retry, which is why exactly one successful open is counted.
    ports->failOutputOpens("Dev3", "in use", 2);
    router.setRoute(1, 3);
    EXPECT_EQ(router.outputError(3), "open USB OUT 3 failed: in use");
    MidiIoWorker worker;
    router.retryFailedOutputsAsync(worker);  // fails again, stays in the set
    router.retryFailedOutputsAsync(worker);
    worker.stop();
    EXPECT_TRUE(router.hasPreOpenedOutput(3));
    EXPECT_EQ(router.outputError(3), "");
    EXPECT_EQ(ports->outputOpens("Dev3"), 1);
}

TEST_F(MidiRouterTest, OutOfRangeOutputAndPortsOutsideUsbRange) {
    // Mapping input 4 to output index -1 turns the pre-open into a range error that names the
    // output count, and port 4 goes into the failed set.
    router.mapPortOut(4, -1);
    router.preOpenUsbOutput(4);
    EXPECT_EQ(router.outputError(4), "USB OUT -1 out of range (count=8)");
    EXPECT_EQ(router.failedOutputPorts(), std::set<int>{4});
    // Ports outside the USB range are ignored and no output is opened for them.
    router.preOpenUsbOutput(256);
    router.preOpenUsbOutput(-1);
    EXPECT_FALSE(router.hasPreOpenedOutput(256));
    EXPECT_FALSE(router.hasPreOpenedOutput(-1));
}

// Pre-opening an output that is already open does not reopen it and writes no log line.
TEST_F(MidiRouterTest, SecondPreOpenChangesNothingAndLogsNothing) {
    router.preOpenUsbOutput(2);
    LogCapture log("MidiRouter");
    router.preOpenUsbOutput(2);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(ports->outputOpens("Dev2"), 1);
}

TEST_F(MidiRouterTest, ReleaseGivesTheOutputUpButKeepsARetryPending) {
    router.preOpenUsbOutput(2);
    LogCapture log("MidiRouter");
    router.releasePreOpenedOutput(2);
    EXPECT_FALSE(router.hasPreOpenedOutput(2));
    EXPECT_EQ(ports->openOutputs("Dev2"), 0);
    EXPECT_TRUE(log.contains("route: released preOpened USB OUT for portIn=2 (surface is taking over this port)"));

    // A port whose open failed stays in the failed set after release, so a later retry is still
    // pending.
    ports->failOutputOpens("Dev3", "in use");
    router.preOpenUsbOutput(3);
    router.releasePreOpenedOutput(3);
    EXPECT_EQ(router.failedOutputPorts(), std::set<int>{3});
    EXPECT_EQ(router.outputError(3), "open USB OUT 3 failed: in use");
}

// With nothing failed, no job is posted, so only the test's own job runs and Dev0 is never opened.
TEST_F(MidiRouterTest, NoRetryJobWhenNothingFailed) {
    MidiIoWorker worker;
    std::atomic<int> ran{0};
    router.retryFailedOutputsAsync(worker);
    worker.post([&] { ++ran; });
    worker.stop();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(ports->outputOpens("Dev0"), 0);
}

// A pre-opened output stays with its device; when the ports shift, the
// router never sends to whatever device now sits at the old index.
TEST_F(MidiRouterTest, OutputFollowsItsDeviceWhenPortsShift) {
    // The route opens Dev3's output, and the router remembers it by device rather than by index.
    router.setRoute(0, 3);
    ports->removeOutput("Dev3");  // the device goes; Dev4's output moves to index 3
    ports->removeInput("Dev3");
    router.routeUsb(0, note);
    EXPECT_TRUE(outputsHit().empty());
    EXPECT_NE(router.outputError(3), "");

    // Dev3 comes back at input index 3, but its output is appended at the end of the list, so the
    // retry has to find it by name.
    ports->addInput("Dev3", 3);  // it comes back, as the last output
    ports->addOutput("Dev3");
    MidiIoWorker worker;
    router.retryFailedOutputsAsync(worker);
    worker.stop();
    router.routeUsb(0, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"OUT:Dev3"});
}

TEST_F(MidiRouterTest, AnotherDeviceAtTheInputIndexGetsItsOwnOutput) {
    // When Dev2 disappears, Dev3 moves to input index 2, and the retry opens Dev3's own output for
    // the route.
    router.setRoute(0, 2);
    ports->removeInput("Dev2");  // Dev3 now sits at input index 2
    ports->removeOutput("Dev2");
    MidiIoWorker worker;
    router.retryFailedOutputsAsync(worker);
    worker.stop();
    router.routeUsb(0, note);
    EXPECT_EQ(outputsHit(), std::vector<std::string>{"OUT:Dev3"});

    // With the route gone and index 2 empty, the retry closes that output instead of reopening it.
    router.clearRoute(0);
    ports->removeInput("Dev3");  // no route needs index 2 any more: its output is closed
    MidiIoWorker again;
    router.retryFailedOutputsAsync(again);
    again.stop();
    EXPECT_FALSE(router.hasPreOpenedOutput(2));
}

TEST_F(MidiRouterTest, ScanClaimsOnlyTheFirstReplyAcrossThreads) {
    // The five-byte message never matches, and the range check below shows the reply from the
    // virtual port is not claimed either; only the racing USB replies can win.
    router.startScan();
    router.routeUsb(1, {0xF0, 0x00, 0x00, 0x66, 0x14});  // five bytes never match
    router.routeFromVirt(300, {0xF0, 0x00, 0x00, 0x66, 0x14, 0x02, 0xF7});
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    // Six threads wait on go so that their replies arrive at about the same time; exactly one port
    // is claimed and later reads keep returning it.
    for (int p = 2; p < 8; ++p)
        threads.emplace_back([&, p] {
            while (!go) std::this_thread::yield();
            router.routeUsb(p, {0xF0, 0x00, 0x00, 0x66, 0x10, 0x02, 0xF7});
        });
    go = true;
    for (auto& t : threads) t.join();
    const int first = router.scanResult();
    EXPECT_GE(first, 2);
    EXPECT_LT(first, 8);
    EXPECT_EQ(router.scanResult(), first);
    // A reply that arrives after the scan has ended does not change the result, and a fresh
    // startScan resets it to -1.
    router.routeUsb(1, {0xF0, 0x00, 0x00, 0x66, 0x10, 0x02, 0xF7});  // scan over
    EXPECT_EQ(router.scanResult(), first);
    router.startScan();
    EXPECT_EQ(router.scanResult(), -1);
}

}  // namespace
