/*
 * Checks MidiUsb end to end over in-memory ports: a message injected on an input is published on
 * the event bus as a JSON line, kept in that port's recent history and handed to the callback
 * given to start. The fixture sets up two inputs and one output, points MidiUsb at the bus and at
 * a manual clock that supplies the "ms" stamp, and records every callback delivery under a mutex
 * because delivery runs on whichever thread injects. Later tests cover the history limits, cut
 * SysEx counting, stop, the restart paths, output online lookup, port enumeration and the text
 * form of the backend kind.
 */
#include "midi/MidiUsb.h"

#include "core/MidiEventBus.h"
#include "core/MidiIoWorker.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "support/ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace {

// One callback delivery: the input index MidiUsb reported and the bytes it handed on.
struct Received {
    int port;
    MidiBytes bytes;
};

// Each test gets fresh ports, bus and MidiUsb, so no history, subscription or open input carries
// over between tests.
class MidiUsbTest : public ::testing::Test {
protected:
    // The second input's name holds a quote and a backslash so that the JSON line in the first
    // test shows both escaped.
    MidiUsbTest() {
        ports->addInput("Desk A");
        ports->addInput("iCON P1-M \"x\\y\"");
        ports->addOutput("Desk A");
        usb.setBus(&bus);
        // Every event stamped before a test moves the clock carries ms 1000, which the expected
        // JSON lines rely on.
        clock.setWallMs(1000);
        usb.setClock(clock);
    }

    // The callback captures this, so it may only run while the fixture's mutex and vector are
    // alive.
    MidiInputCallback recorder() {
        return [this](int port, const std::vector<unsigned char>& bytes) {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back({port, bytes});
        };
    }
    // Returns a copy taken under the lock, so a test can index it while deliveries keep arriving.
    std::vector<Received> got() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    // Shared so that tests can add, remove, fail and inject on the same ports MidiUsb reads.
    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    MidiEventBus bus;
    // Subscribed before MidiUsb starts, so the subscription sees every line published in the test.
    std::shared_ptr<MidiEventBus::Sub> sub = bus.subscribe();
    // Declared after ports, bus and sub so that its constructor sees them already built.
    MidiUsb usb{ports};
    ManualClock clock;
    std::mutex mutex;
    std::vector<Received> received;
};

TEST_F(MidiUsbTest, MessageIsRecordedPublishedAndHandedOn) {
    usb.start(recorder());
    // inject reports 1 here; the published line, the callback record and the history are checked
    // next.
    ASSERT_EQ(ports->inject("iCON P1-M \"x\\y\"", {144, 32, 127}), 1);
    // pop waits up to 100 for a line, and an absent result fails the test at once.
    const auto line = sub->pop(100);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"ms":1000,"port":1,"name":"iCON P1-M \"x\\y\"","bytes":[144,32,127]})");
    ASSERT_EQ(got().size(), 1u);
    EXPECT_EQ(got()[0].port, 1);
    EXPECT_EQ(got()[0].bytes, (MidiBytes{144, 32, 127}));
    // recentEvents(1, 0) reads input 1 with since 0, so every kept event counts.
    const auto events = usb.recentEvents(1, 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "iCON P1-M \"x\\y\"");
    // Start opened the other input exactly once, even though only input 1 got traffic.
    EXPECT_EQ(ports->openInputs("Desk A"), 1);
}

// A device's SysEx cut short, as the platforms hand it on: the next message in a
// delivery of its own (JACK) or glued to the cut one (ALSA). The monitor, the recent
// events and the router each get what followed as itself, and the port counts the cut.
TEST_F(MidiUsbTest, WhatFollowsACutSysExReachesEveryReaderAsItselfAndTheCutIsCounted) {
    // The same cut SysEx followed by a note, once as two deliveries and once glued into one.
    const std::vector<std::vector<MidiBytes>> shapes{
        {{0xF0, 0x01, 0x02, 0x03}, {0x90, 0x3C, 0x64}},
        {{0xF0, 0x01, 0x02, 0x03, 0x90, 0x3C, 0x64}},
    };
    usb.start(recorder());
    std::uint64_t cut = 0;
    for (const auto& deliveries : shapes) {
        SCOPED_TRACE(::testing::PrintToString(deliveries));
        const std::size_t before = got().size();
        // Each delivery goes to input 0, "Desk A"; the note is the only message expected out of
        // either shape.
        for (const auto& delivery : deliveries) ports->inject("Desk A", delivery);
        const auto line = sub->pop(100);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, R"({"ms":1000,"port":0,"name":"Desk A","bytes":[144,60,100]})");
        ASSERT_EQ(got().size(), before + 1);
        EXPECT_EQ(got().back().bytes, (MidiBytes{0x90, 0x3C, 0x64}));
        EXPECT_EQ(usb.recentEvents(0, 0).back().bytes, (MidiBytes{0x90, 0x3C, 0x64}));
        // The cut counter belongs to the port and is never reset between shapes, so it reads 1
        // after the first shape and 2 after the second.
        EXPECT_EQ(usb.cutSysEx(0), ++cut);
    }
    // Only the two notes reached history; the cut SysEx bytes never became events.
    EXPECT_EQ(usb.recentEvents(0, 0).size(), shapes.size());
    // Input 1 saw no traffic, so its cut count stays 0.
    EXPECT_EQ(usb.cutSysEx(1), 0u);
}

// Message i is stamped 1000 + i, giving stamps 1001 to 1201 for 201 messages.
TEST_F(MidiUsbTest, RecentEventsKeepTheLast200AndSinceIsStrict) {
    usb.start(recorder());
    for (int i = 1; i <= 201; ++i) {
        clock.setWallMs(1000 + i);
        ports->inject("Desk A", {0x90, static_cast<unsigned char>(i % 128), 1});
    }
    // With a cap of 200 the oldest, stamped 1001, is gone, so the history runs from 1002 to 1201.
    auto events = usb.recentEvents(0, 0);
    ASSERT_EQ(events.size(), 200u);
    EXPECT_EQ(events.front().ms, 1002);  // the first message was dropped
    EXPECT_EQ(events.back().ms, 1201);
    events = usb.recentEvents(0, 1200);
    ASSERT_EQ(events.size(), 1u);  // the event at exactly 1200 is left out
    EXPECT_EQ(events[0].ms, 1201);
    // With two inputs, indexes -1 and 2 are out of range and give an empty list rather than an
    // error.
    EXPECT_TRUE(usb.recentEvents(-1, 0).empty());
    EXPECT_TRUE(usb.recentEvents(2, 0).empty());
}

// Input 0 gets stamps 30 then 20 in that arrival order, and input 1 gets 10.
TEST_F(MidiUsbTest, AllRecentEventsAreMergedInTimeOrder) {
    usb.start(recorder());
    clock.setWallMs(30);
    ports->inject("Desk A", {0xB0, 1, 1});
    clock.setWallMs(10);
    ports->inject("iCON P1-M \"x\\y\"", {0xB0, 1, 2});
    clock.setWallMs(20);
    ports->inject("Desk A", {0xB0, 1, 3});
    // Since is strict, so the event at 10 is left out; the other two come back sorted by stamp as
    // 20 then 30, not in the order they arrived.
    const auto events = usb.allRecentEvents(10);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].ms, 20);
    EXPECT_EQ(events[1].ms, 30);
}

// An empty delivery reaches neither the callback nor the history nor the bus.
TEST_F(MidiUsbTest, EmptyMessageIsDroppedEverywhere) {
    usb.start(recorder());
    ports->inject("Desk A", {});
    EXPECT_TRUE(got().empty());
    EXPECT_TRUE(usb.recentEvents(0, 0).empty());
    // With nothing published, pop(0) is expected to give an empty string, not an absent value.
    EXPECT_EQ(sub->pop(0), std::optional<std::string>(""));
}

// The feeder thread injects clock bytes without pause, so stop runs while deliveries are in
// flight.
TEST_F(MidiUsbTest, NoDeliveryOnceStopReturnsEvenWithInputFromAnotherThread) {
    usb.start(recorder());
    std::atomic<bool> done{false};
    std::atomic<long> injected{0};
    std::thread feeder([&] {
        while (!done) {
            ports->inject("Desk A", {0xF8});
            ++injected;
        }
    });
    EXPECT_TRUE(waitUntil([&] { return !got().empty(); }));  // no ASSERT: the feeder must be joined
    usb.stop();
    // Taken after stop returns; from here on no delivery may be added.
    const auto countAtStop = got().size();
    // Injection delivers on the feeder's thread: a thousand more had every chance to get through.
    const long atStop = injected;
    EXPECT_TRUE(waitUntil([&] { return injected >= atStop + 1000; }));
    done = true;
    feeder.join();
    EXPECT_EQ(got().size(), countAtStop);
    // Stop closed the input it had opened.
    EXPECT_EQ(ports->openInputs("Desk A"), 0);
}

// A MidiUsb with no inputs at all; it gets no bus, so only the log and the callback are checked.
TEST_F(MidiUsbTest, NoInputsLogsWarningAndKeepsCallbackForRestart) {
    auto empty = std::make_shared<MemoryMidiPorts>();
    MidiUsb lonely(empty);
    LogCapture log("MidiUsb");
    lonely.start(recorder());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "No MIDI input ports found"));
    empty->addInput("Late");
    // The callback given to the failed start is kept, so restart can open the late input and
    // deliver to the fixture's recorder.
    EXPECT_TRUE(lonely.restart());
    empty->inject("Late", {0xFE});
    EXPECT_EQ(got().size(), 1u);
}

// Both inputs fail to open; the warnings name each port by index and carry the failure text.
TEST_F(MidiUsbTest, RestartDoesNotCountFailedInputsAsOpened) {
    ports->failInputOpens("Desk A", "busy");
    ports->failInputOpens("iCON P1-M \"x\\y\"", "gone", -1, true);
    LogCapture log("MidiUsb");
    usb.start(recorder());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "Failed port 0: busy"));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "Failed port 1: gone"));
    // Restart reports false while no input opens, and true once opens succeed again.
    EXPECT_FALSE(usb.restart());
    ports->clearFailures();
    EXPECT_TRUE(usb.restart());
    // After the failed attempts, the successful restart leaves "Desk A" open exactly once.
    EXPECT_EQ(ports->openInputs("Desk A"), 1);
}

// Restart before any start has no callback, so it reports false and opens nothing.
TEST_F(MidiUsbTest, RestartWithoutCallbackLeavesInputsClosed) {
    EXPECT_FALSE(usb.restart());
    EXPECT_EQ(ports->openInputs("Desk A"), 0);
}

TEST_F(MidiUsbTest, RestartEmptiesHistoryAndFollowsShiftedPorts) {
    usb.start(recorder());
    ports->inject("Desk A", {0x90, 1, 1});
    // Adding "New" at index 0 pushes "Desk A" to index 1 without MidiUsb being told.
    ports->addInput("New", 0);  // Desk A moves to index 1
    EXPECT_TRUE(usb.restart());
    // Restart clears the history, so the event stamped before it is gone from input 0.
    EXPECT_TRUE(usb.recentEvents(0, 0).empty());
    ports->inject("Desk A", {0x90, 1, 2});
    ASSERT_EQ(got().size(), 2u);
    // After the restart the second message is reported with the new index 1.
    EXPECT_EQ(got()[1].port, 1);
}

// The first job blocks the worker until release is set, so both restart requests are made while it
// is still waiting.
TEST_F(MidiUsbTest, TwoRestartRequestsBeforeTheJobRunPostOneJob) {
    usb.start(recorder());
    MidiIoWorker worker;
    std::mutex gateMutex;
    std::condition_variable cv;
    bool release = false;
    worker.post([&] {
        std::unique_lock<std::mutex> lock(gateMutex);
        cv.wait(lock, [&] { return release; });
    });
    LogCapture log("MidiUsb");
    // Two requests while the worker is blocked; the log count below shows they ran as a single
    // restart.
    usb.restartAsync(worker);
    usb.restartAsync(worker);
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        release = true;
    }
    cv.notify_all();
    // The log is read after worker.stop().
    worker.stop();
    int opens = 0;
    for (const auto& l : log.lines())
        if (l.text.rfind("Opened MIDI IN 0", 0) == 0) ++opens;
    EXPECT_EQ(opens, 1);
}

// Matching ignores case but not whitespace: a trailing space, like an empty string, falls back to
// winmm.
TEST(MidiBackendKindTest, TextConversion) {
    EXPECT_EQ(midiBackendFromString("WinUWP"), MidiBackendKind::winuwp);
    EXPECT_EQ(midiBackendFromString("winuwp"), MidiBackendKind::winuwp);
    EXPECT_EQ(midiBackendFromString(""), MidiBackendKind::winmm);
    EXPECT_EQ(midiBackendFromString("winuwp "), MidiBackendKind::winmm);
    EXPECT_EQ(midiBackendToString(MidiBackendKind::winuwp), "winuwp");
    EXPECT_EQ(midiBackendToString(MidiBackendKind::winmm), "winmm");
    setMidiBackend(MidiBackendKind::winuwp);
    EXPECT_EQ(currentMidiBackend(), MidiBackendKind::winuwp);
    // Leaves the global backend setting at winmm after the test changes it.
    setMidiBackend(MidiBackendKind::winmm);
}

TEST(MidiUsbOnline, FirstMatchingOutputDecides) {
    auto ports = std::make_shared<MemoryMidiPorts>();
    MidiUsb usb(ports);
    // With no outputs at all any name is reported offline.
    EXPECT_FALSE(usb.isOutputPortOnline("Desk"));
    ports->addOutput("Desk A");
    ports->addOutput("Desk A 2");
    ports->setOutputOnline("Desk A", false);
    // A name matches an output when either one contains the other, and only the first matching
    // output in port order counts; here "Desk A" is first, so "Desk A 2" reads as offline although
    // "Desk A 2" is online.
    EXPECT_FALSE(usb.isOutputPortOnline("Desk A 2"));  // "Desk A" occurs in it and comes first
    EXPECT_FALSE(usb.isOutputPortOnline("Desk"));
    ports->setOutputOnline("Desk A", true);
    // "k A" occurs inside "Desk A", which is online again.
    EXPECT_TRUE(usb.isOutputPortOnline("k A"));
    EXPECT_FALSE(usb.isOutputPortOnline("Keys"));
}

// Counts and names are read from the ports on each call, not cached when MidiUsb was built.
TEST(MidiUsbEnumeration, NamesAndCountsAreFresh) {
    auto ports = std::make_shared<MemoryMidiPorts>();
    MidiUsb usb(ports);
    ports->addInput("A");
    ports->addOutput("B");
    EXPECT_EQ(usb.portCount(), 1u);
    EXPECT_EQ(usb.portName(0), "A");
    // An index past the last port gives an empty name for inputs and outputs alike.
    EXPECT_EQ(usb.portName(1), "");
    EXPECT_EQ(usb.outputPortCount(), 1u);
    EXPECT_EQ(usb.outputPortName(0), "B");
    EXPECT_EQ(usb.outputPortName(7), "");
    ports->removeInput("A");
    EXPECT_EQ(usb.portCount(), 0u);
}

}  // namespace
