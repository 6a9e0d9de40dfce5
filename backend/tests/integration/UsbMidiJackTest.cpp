#include "core/MidiEventBus.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/JackMidiClient.h"
#include "midi/ports/JackMidiPorts.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/JackServer.h"
#include "support/JackUsbRouter.h"
#include "support/LogCapture.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <jack/jack.h>
#include <thread>

// Every port removed from a JACK client in this process, whoever removes it: a
// definition in the program takes the place of libjack's for every library.
std::atomic<int> unregisteredPorts{0};

extern "C" int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
    ++unregisteredPorts;
    using Unregister = int (*)(jack_client_t*, jack_port_t*);
    static const auto libjack = reinterpret_cast<Unregister>(::dlsym(RTLD_NEXT, "jack_port_unregister"));
    return libjack(client, port);
}

// What the service's JACK cycle does that it must not: allocate, take a lock. Counted
// by definitions in the program that take the place of the library's for every
// caller; the buffer calls show the cycle was watched at all.
std::atomic<int> cycleAllocations{0};
std::atomic<int> cycleLocks{0};
std::atomic<int> cycleBufferCalls{0};

namespace {
// The library's definition, looked up once; no guarded static, whose guard may take a lock.
template <class Fn>
Fn next(Fn& cached, const char* name) {
    if (!cached) cached = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    return cached;
}
void* (*libNew)(std::size_t) = nullptr;
void* (*libNewArray)(std::size_t) = nullptr;
int (*libLock)(pthread_mutex_t*) = nullptr;
int (*libTryLock)(pthread_mutex_t*) = nullptr;
void* (*libBuffer)(jack_port_t*, jack_nframes_t) = nullptr;
}  // namespace

void* operator new(std::size_t size) {
    if (JackMidiClient::onCycle()) ++cycleAllocations;
    return next(libNew, "_Znwm")(size);
}

void* operator new[](std::size_t size) {
    if (JackMidiClient::onCycle()) ++cycleAllocations;
    return next(libNewArray, "_Znam")(size);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (JackMidiClient::onCycle()) ++cycleLocks;
    return next(libLock, "pthread_mutex_lock")(mutex);
}

extern "C" int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    if (JackMidiClient::onCycle()) ++cycleLocks;
    return next(libTryLock, "pthread_mutex_trylock")(mutex);
}

extern "C" void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t frames) {
    if (JackMidiClient::onCycle()) ++cycleBufferCalls;
    return next(libBuffer, "jack_port_get_buffer")(port, frames);
}

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

class RecordingSurface : public MidiSurface {
public:
    void feedMidi(const std::vector<unsigned char>& bytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        fed.push_back(bytes);
    }
    void sendVec(const std::vector<unsigned char>&) override {}
    std::array<int, kFaders> faderPositions() override { return {}; }
    std::vector<Bytes> got() {
        std::lock_guard<std::mutex> lock(mutex);
        return fed;
    }
    std::mutex mutex;
    std::vector<Bytes> fed;
};

// A second listener on a device's output, beside the service's input: what it
// hears reached the service's input port in the same JACK cycle.
class Listener {
public:
    explicit Listener(const std::string& deviceName) : in("Listener", "listener", [this](const MidiBytes&) { ++count; }) {
        for (const auto& source : in.sources())
            if (RtMidiPortLayer::stableName(source, true) == deviceName) {
                EXPECT_EQ(in.connectFrom(source), "");
            }
    }
    std::atomic<std::size_t> count{0};

private:
    JackMidiInput in;  // last: closed first, before the count it writes goes
};

// Sends a timing clock from the device every 0.2 ms until destroyed.
class Flood {
public:
    explicit Flood(JackVirtualDevice& device)
        : thread([this, &device] {
              while (!done) {
                  device.send({0xF8});
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~Flood() {
        done = true;
        thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

int indexOf(const std::vector<std::string>& names, const std::string& name) {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// Every USB input of a real JACK server opened by the endpoint, its messages
// reaching the global bus and the router, and a route delivering to a real port.
class UsbMidiJack : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(jack.unavailable());
        surface = std::make_unique<JackVirtualDevice>("iCON P1-M");
        desk = std::make_unique<JackVirtualDevice>("Desk A");
        midi.start(&bus);
        usb = midi.usb.get();
        router = midi.router.get();
        inputs = usb->inputNames();
        iconIn = indexOf(inputs, "iCON P1-M");
        deskIn = indexOf(inputs, "Desk A");
    }
    void TearDown() override { midi.stop(); }

    // The next event line on the bus whose name is the given one.
    Poco::JSON::Object::Ptr nextLineFrom(const std::string& name) {
        Poco::JSON::Object::Ptr found;
        waitUntil([&] {
            auto line = sub->pop(100);
            if (!line || line->empty()) return false;
            auto obj = Poco::JSON::Parser().parse(*line).extract<Poco::JSON::Object::Ptr>();
            if (obj->getValue<std::string>("name") != name) return false;
            found = obj;
            return true;
        });
        return found;
    }

    JackServer jack;
    std::unique_ptr<JackVirtualDevice> surface, desk;
    MidiEventBus bus;
    std::shared_ptr<MidiEventBus::Sub> sub = bus.subscribe();
    JackUsbRouter midi;
    MidiUsb* usb = nullptr;
    MidiRouter* router = nullptr;
    std::vector<std::string> inputs;
    int iconIn = -1, deskIn = -1;
};

TEST_F(UsbMidiJack, SeesDevicesByTheirOwnNamesAndHidesItsOwnPorts) {
    ASSERT_GE(iconIn, 0) << ::testing::PrintToString(inputs);
    ASSERT_GE(deskIn, 0);
    router->setRoute(iconIn, deskIn);  // opens an output of the service's own
    for (const auto& list : {usb->inputNames(), usb->outputNames()}) {
        EXPECT_EQ(list.size(), 2u) << ::testing::PrintToString(list);
        for (const auto& n : list) EXPECT_EQ(n.find(RtMidiPortLayer::kClientName), std::string::npos) << n;
    }
    EXPECT_GE(indexOf(usb->outputNames(), "iCON P1-M"), 0);
}

// A device unplugged and plugged in again under the same name: an output opened
// before knows its device went away meanwhile, and is joined to it again like a fresh one.
TEST_F(UsbMidiJack, AnOutputKnowsItsDeviceWentAwayThoughOneOfTheSameNameCameBack) {
    RtMidiPortLayer& ports = *midi.ports;
    auto toDesk = ports.openOutput(static_cast<unsigned>(indexOf(ports.outputNames(), "Desk A")), "Test");
    auto toSurface = ports.openOutput(static_cast<unsigned>(indexOf(ports.outputNames(), "iCON P1-M")), "Test");
    ASSERT_TRUE(toDesk.port && toSurface.port) << toDesk.error << toSurface.error;
    const auto before = ports.departures();
    {
        auto own = ports.openOutput(0, "Passing");
        ASSERT_TRUE(own.port);
    }  // the service's own ports coming and going are no departure
    EXPECT_TRUE(waitUntil([&] { return ports.departures() == before; }));
    EXPECT_FALSE(toDesk.port->lost());

    desk.reset();
    desk = std::make_unique<JackVirtualDevice>("Desk A");
    EXPECT_TRUE(waitUntil([&] { return toDesk.port->lost(); }));
    EXPECT_GT(ports.departures(), before);
    ASSERT_TRUE(waitUntil([&] { return toDesk.port->joined(); })) << "joined to the device again";
    EXPECT_EQ(toDesk.port->send({0x90, 0x3D, 0x7F}), "");
    EXPECT_EQ(desk->waitReceived(1, kWaitDeadline), (std::vector<Bytes>{{0x90, 0x3D, 0x7F}}));
    EXPECT_FALSE(toSurface.port->lost());
    EXPECT_EQ(toSurface.port->send({0x90, 0x3C, 0x7F}), "");

    auto again = ports.openOutput(static_cast<unsigned>(indexOf(ports.outputNames(), "Desk A")), "Test");
    ASSERT_TRUE(again.port) << again.error;
    EXPECT_FALSE(again.port->lost());
    // Open means connected in the graph JACK runs: the first message arrives.
    EXPECT_EQ(again.port->send({0x90, 0x3C, 0x7F}), "");
    EXPECT_EQ(desk->waitReceived(2, kWaitDeadline).size(), 2u);
}

TEST_F(UsbMidiJack, InputArrivesAsEventLineAndAtTheRouter) {
    ASSERT_GE(iconIn, 0) << ::testing::PrintToString(inputs);
    auto recorder = std::make_shared<RecordingSurface>();
    router->setIconControl(recorder, iconIn);
    surface->send({0xE0, 0x00, 0x40});
    auto line = nextLineFrom("iCON P1-M");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->getValue<int>("port"), iconIn);
    auto bytes = line->getArray("bytes");
    ASSERT_EQ(bytes->size(), 3u);
    EXPECT_EQ(bytes->getElement<int>(0), 0xE0);
    EXPECT_EQ(bytes->getElement<int>(2), 0x40);
    // The line is published before the router is called: wait for the router.
    ASSERT_TRUE(waitUntil([&] { return !recorder->got().empty(); }));
    EXPECT_EQ(recorder->got(), (std::vector<Bytes>{{0xE0, 0x00, 0x40}}));
    EXPECT_EQ(usb->recentEvents(iconIn, 0).size(), 1u);
}

TEST_F(UsbMidiJack, SysExSplitOverEventsArrivesWhole) {
    ASSERT_GE(iconIn, 0) << ::testing::PrintToString(inputs);
    surface->send({0xF0, 0x00, 0x00, 0x66});
    surface->send({0x14, 0x01});
    surface->send({0x02, 0xF7});
    surface->send({0x90, 0x10, 0x7F});
    ASSERT_TRUE(waitUntil([&] { return usb->recentEvents(iconIn, 0).size() >= 2; }));
    const auto events = usb->recentEvents(iconIn, 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].bytes, (Bytes{0xF0, 0x00, 0x00, 0x66, 0x14, 0x01, 0x02, 0xF7}));
    EXPECT_EQ(events[1].bytes, (Bytes{0x90, 0x10, 0x7F}));
}

TEST_F(UsbMidiJack, RouteDeliversEveryKindOfMessageToTheOtherPort) {
    ASSERT_GE(iconIn, 0) << ::testing::PrintToString(inputs);
    ASSERT_GE(deskIn, 0);
    router->setRoute(iconIn, deskIn);
    ASSERT_EQ(router->outputError(deskIn), "");
    const std::vector<Bytes> messages{{0x90, 0x20, 0x7F}, {0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7}, {0xF8}, {0xFE}};
    for (const auto& m : messages) surface->send(m);
    EXPECT_EQ(desk->waitReceived(messages.size(), kWaitDeadline), messages);
    // And back the other way.
    desk->send({0xB0, 0x10, 0x41});
    EXPECT_EQ(surface->waitReceived(1, kWaitDeadline), (std::vector<Bytes>{{0xB0, 0x10, 0x41}}));
}

TEST_F(UsbMidiJack, NoInputIsDeliveredAfterStopReturns) {
    ASSERT_GE(iconIn, 0);
    auto recorder = std::make_shared<RecordingSurface>();
    router->setIconControl(recorder, iconIn);
    Listener witness("iCON P1-M");
    Flood flood(*surface);
    ASSERT_TRUE(waitUntil([&] { return !recorder->got().empty(); }));
    usb->stop();
    const auto atStop = recorder->got().size();
    // Whatever the witness hears from now on reached the service's closed input too.
    const auto heard = witness.count.load();
    ASSERT_TRUE(waitUntil([&] { return witness.count >= heard + 200; }));
    EXPECT_EQ(recorder->got().size(), atStop);
}

// Inputs opened and closed over and over while a device floods them: a close
// racing a delivery must neither crash nor let a delivery through afterwards.
TEST_F(UsbMidiJack, RestartsUnderTrafficNeverDeliverAfterStop) {
    ASSERT_GE(iconIn, 0);
    std::atomic<std::size_t> delivered{0};
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> afterStop{0};
    midi.stop();
    MidiUsb endpoint(midi.ports);
    endpoint.setBus(&bus);
    const auto start = [&] {
        stopped = false;
        endpoint.start([&](int, const std::vector<unsigned char>&) {
            ++delivered;
            if (stopped) ++afterStop;
        });
    };
    Listener witness("iCON P1-M");
    Flood flood(*surface);
    for (int round = 0; round < 30; ++round) {
        start();
        const auto before = delivered.load();
        ASSERT_TRUE(waitUntil([&] { return delivered > before; })) << "round " << round;
        endpoint.stop();
        stopped = true;
    }
    const auto heard = witness.count.load();
    ASSERT_TRUE(waitUntil([&] { return witness.count >= heard + 200; }));
    EXPECT_EQ(afterStop.load(), 0u);
}

// libjack walks a client's port list without a lock while it answers the
// server, so removing a port from a client that is still active can crash the
// process: the service's ports go only with their clients.
TEST_F(UsbMidiJack, ClosedPortsGoWithTheirClients) {
    ASSERT_GE(deskIn, 0);
    const int before = unregisteredPorts;
    router->setRoute(iconIn, deskIn);  // an output of the service's own
    ASSERT_EQ(router->outputError(deskIn), "");
    midi.stop();  // every input and output closed
    EXPECT_EQ(unregisteredPorts - before, 0);
}

// Notes with a running number, so a lost or repeated one shows.
Bytes numbered(std::size_t n) { return {0x90, static_cast<unsigned char>(n % 128), static_cast<unsigned char>(n / 128 % 128)}; }

// Sends numbered notes from a device, a few per JACK period, until destroyed.
class Traffic {
public:
    explicit Traffic(JackVirtualDevice& device)
        : thread([this, &device] {
              while (!done) {
                  device.send(numbered(sent));
                  ++sent;
                  std::this_thread::sleep_for(std::chrono::microseconds(300));
              }
          }) {}
    ~Traffic() { stop(); }
    // How many were sent.
    std::size_t stop() {
        done = true;
        if (thread.joinable()) thread.join();
        return sent;
    }

private:
    std::atomic<bool> done{false};
    std::atomic<std::size_t> sent{0};
    std::thread thread;
};

std::vector<Bytes> expectedNotes(std::size_t count) {
    std::vector<Bytes> notes;
    for (std::size_t n = 0; n < count; ++n) notes.push_back(numbered(n));
    return notes;
}

// Closing an output waits for the JACK cycle to send what it holds: whatever else
// the service does to one output meanwhile, a route between two others loses nothing.
TEST_F(UsbMidiJack, AnOutputReleasedReopenedAndLosingItsDeviceCostsAnotherRouteNothing) {
    ASSERT_GE(iconIn, 0);
    ASSERT_GE(deskIn, 0);
    router->setRoute(iconIn, deskIn);
    ASSERT_EQ(router->outputError(deskIn), "");
    auto booth = std::make_unique<JackVirtualDevice>("Booth B");
    Traffic traffic(*surface);
    for (int round = 0; round < 6; ++round) {
        const int boothIn = indexOf(usb->inputNames(), "Booth B");
        ASSERT_GE(boothIn, 0) << "round " << round;
        router->preOpenUsbOutput(boothIn);
        ASSERT_TRUE(router->hasPreOpenedOutput(boothIn)) << router->outputError(boothIn);
        router->forwardToPort(boothIn, {0xB0, 1, 2});
        router->releasePreOpenedOutput(boothIn);
        router->preOpenUsbOutput(boothIn);
        ASSERT_TRUE(router->hasPreOpenedOutput(boothIn)) << router->outputError(boothIn);
        // The device goes away: its output says so and refuses with a count, bound to the
        // device until it comes back.
        booth.reset();
        EXPECT_TRUE(waitUntil([&] { return router->outputError(boothIn) == MidiOutputPort::kNotJoined; }))
            << "round " << round;
        const std::uint64_t dropped = router->droppedMessages(boothIn);
        router->forwardToPort(boothIn, {0xB0, 1, 3});
        EXPECT_EQ(router->droppedMessages(boothIn), dropped + 1) << "round " << round;
        EXPECT_TRUE(router->hasPreOpenedOutput(boothIn));
        booth = std::make_unique<JackVirtualDevice>("Booth B");
        EXPECT_TRUE(waitUntil([&] { return router->outputError(boothIn).empty(); })) << "round " << round;
    }
    const std::size_t sent = traffic.stop();
    EXPECT_EQ(desk->waitReceived(sent, kWaitDeadline), expectedNotes(sent));
}

// Another program's port coming (the watchdog then opens what is listed afresh)
// costs a running route nothing: inputs still on their devices stay open.
TEST_F(UsbMidiJack, APortComingElsewhereCostsARunningRouteNothing) {
    ASSERT_GE(iconIn, 0);
    ASSERT_GE(deskIn, 0);
    router->setRoute(iconIn, deskIn);
    Traffic traffic(*surface);
    ASSERT_TRUE(waitUntil([&] { return desk->received().size() >= 100; }));
    JackVirtualDevice extra("Studio C");
    ASSERT_TRUE(usb->restart());
    const int extraIn = indexOf(usb->inputNames(), "Studio C");
    ASSERT_GE(extraIn, 0);
    extra.send({0x90, 0x11, 0x22});
    EXPECT_TRUE(waitUntil([&] { return !usb->recentEvents(extraIn, 0).empty(); })) << "the new port is heard";
    const std::size_t sent = traffic.stop();
    EXPECT_EQ(desk->waitReceived(sent, kWaitDeadline), expectedNotes(sent));
}

// A surface driver that holds the thread delivering to it until let go.
class HeldSurface : public MidiSurface {
public:
    void feedMidi(const std::vector<unsigned char>& bytes) override {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return released; });
        last = bytes;
    }
    void sendVec(const std::vector<unsigned char>&) override {}
    std::array<int, kFaders> faderPositions() override { return {}; }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cv.notify_all();
    }
    Bytes lastFed() {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    Bytes last;
};

// An input whose messages come faster than they are handed on: what the queue behind
// it has no room for is dropped and counted for that port alone, and the input stays open.
TEST_F(UsbMidiJack, AFullInputQueueCountsItsDropsForThePortThatHeardThem) {
    ASSERT_GE(iconIn, 0);
    ASSERT_GE(deskIn, 0);
    auto held = std::make_shared<HeldSurface>();
    router->setIconControl(held, deskIn);
    Bytes sysex(1024, 0x41);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    const bool dropped = waitUntil([&] {
        for (int n = 0; n < 20; ++n) desk->send(sysex);
        return usb->droppedMessages(deskIn) > 0;
    });
    held->release();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(usb->droppedMessages(iconIn), 0u);
    const Bytes note{0x90, 0x10, 0x7F};
    EXPECT_TRUE(waitUntil([&] {
        desk->send(note);
        return held->lastFed() == note;
    })) << "the input hears what comes after the flood";
    router->setIconControl(nullptr, deskIn);
}

// More than an output holds, sent at once: what has no room is dropped and counted
// for the port, logged, and the output stays open and carries what comes later; so
// for a route's output and for the output of a surface driver on the port.
struct Overfill {
    const char* name;
    std::size_t messages;
    std::size_t size;  // SysEx bytes each
    bool viaSurface;   // sent by a surface driver on the port, else by the router
};
void PrintTo(const Overfill& c, std::ostream* os) { *os << c.name; }

class OverfilledOutputJack : public UsbMidiJack, public ::testing::WithParamInterface<Overfill> {};

TEST_P(OverfilledOutputJack, DropsAreCountedAndTheOutputStaysOpen) {
    ASSERT_GE(iconIn, 0);
    ASSERT_GE(deskIn, 0);
    const Overfill& c = GetParam();
    // A surface driver takes the port's messages and sends them on its own output.
    const int port = c.viaSurface ? iconIn : deskIn;
    JackVirtualDevice& device = c.viaSurface ? *surface : *desk;
    std::shared_ptr<IconControl> driver;
    if (c.viaSurface) {
        driver = std::make_shared<IconControl>(indexOf(usb->outputNames(), "iCON P1-M"), midi.ports);
        ASSERT_TRUE(driver->openOutput());
        router->setIconControl(driver, iconIn);
    } else {
        router->setRoute(iconIn, deskIn);
        ASSERT_EQ(router->outputError(deskIn), "");
    }
    const std::size_t before = device.received().size();
    Bytes sysex(c.size, 0x41);
    sysex.front() = 0xF0;
    sysex.back() = 0xF7;
    LogCapture log(c.viaSurface ? "IconControl" : "MidiRouter");
    for (std::size_t n = 0; n < c.messages; ++n) router->forwardToPort(port, sysex);
    const std::uint64_t dropped = router->droppedMessages(port);
    EXPECT_GT(dropped, 0u);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "messages dropped")) << log.dump();
    if (c.viaSurface) {
        EXPECT_TRUE(driver->snapshot().outputOpen);
        EXPECT_EQ(driver->droppedMessages(), dropped);
    } else {
        EXPECT_EQ(router->outputError(deskIn), "");
        EXPECT_TRUE(router->hasPreOpenedOutput(deskIn));
    }
    // What fitted goes out, then what comes after the burst.
    router->forwardToPort(port, {0x90, 0x10, 0x7F});
    const std::size_t fitted = before + c.messages - dropped;
    const auto received = device.waitReceived(fitted + 1, kWaitDeadline);
    ASSERT_EQ(received.size(), fitted + 1);
    EXPECT_EQ(received.back(), (Bytes{0x90, 0x10, 0x7F}));
    EXPECT_EQ(router->droppedMessages(port), dropped);
    if (driver) router->setIconControl(nullptr, iconIn);
}

INSTANTIATE_TEST_SUITE_P(
    Jack, OverfilledOutputJack,
    ::testing::Values(Overfill{"BurstOfSysEx", 1000, 1024, false},
                      Overfill{"SysExLargerThanTheRing", 1, JackMidiClient::kOutputRingBytes + 8, false},
                      Overfill{"SurfaceBurstOfSysEx", 1000, 1024, true},
                      Overfill{"SurfaceSysExLargerThanTheRing", 1, JackMidiClient::kOutputRingBytes + 8, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The cycle hands everything on through lock-free queues: while a route, the event
// lines and the recent list are busy, it neither allocates nor takes a lock.
TEST_F(UsbMidiJack, TheCycleTakesNoLockAndAllocatesNothing) {
    ASSERT_GE(iconIn, 0);
    ASSERT_GE(deskIn, 0);
    router->setRoute(iconIn, deskIn);
    ASSERT_EQ(router->outputError(deskIn), "");
    const int allocations = cycleAllocations, locks = cycleLocks, calls = cycleBufferCalls;
    Traffic traffic(*surface);
    ASSERT_TRUE(waitUntil([&] { return desk->received().size() >= 500; }));
    const std::size_t sent = traffic.stop();
    EXPECT_EQ(desk->waitReceived(sent, kWaitDeadline).size(), sent);
    EXPECT_GT(cycleBufferCalls - calls, 0) << "the cycle was not watched";
    EXPECT_EQ(cycleAllocations - allocations, 0);
    EXPECT_EQ(cycleLocks - locks, 0);
    EXPECT_FALSE(usb->recentEvents(iconIn, 0).empty());
}

// A plain route copies in the JACK cycle while the delivery thread still sees every
// message: each reaches the output once, and once a change of the route returns not
// one more reaches the old output.
struct RouteChange {
    const char* name;
    bool toOtherDesk;  // else cleared
};
void PrintTo(const RouteChange& c, std::ostream* os) { *os << c.name; }

class RouteChangeJack : public UsbMidiJack, public ::testing::WithParamInterface<RouteChange> {
protected:
    // Notes first..last from the surface, then a fence from it and a mark sent straight to the
    // device: once the fence was delivered, all the notes were routed, and a copy sent twice
    // would be in the output before the mark.
    std::vector<Bytes> notesAt(JackVirtualDevice& device, int port, std::size_t first, std::size_t last) {
        for (std::size_t n = first; n < last; ++n) {
            surface->send(numbered(n));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const Bytes fence{0xB0, 0x10, static_cast<unsigned char>(++fences)};
        surface->send(fence);
        EXPECT_TRUE(waitUntil([&] {
            const auto events = usb->recentEvents(icon, 0);
            return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.bytes == fence; });
        }));
        const Bytes mark{0xB0, 0x11, static_cast<unsigned char>(fences)};
        router->forwardToPort(port, mark);
        EXPECT_TRUE(waitUntil([&] {
            const auto got = device.received();
            return std::find(got.begin(), got.end(), mark) != got.end();
        }));
        std::vector<Bytes> notes;
        for (const auto& m : device.received())
            if (m[0] == 0x90) notes.push_back(m);
        return notes;
    }
    std::vector<Bytes> numberedFrom(std::size_t first, std::size_t last) {
        std::vector<Bytes> notes;
        for (std::size_t n = first; n < last; ++n) notes.push_back(numbered(n));
        return notes;
    }

    int icon = -1;
    int fences = 0;
};

TEST_P(RouteChangeJack, EachMessageGoesOnceAndNoneToTheOldOutputAfterTheChange) {
    auto other = std::make_unique<JackVirtualDevice>("Desk B");
    ASSERT_TRUE(usb->restart());
    const auto names = usb->inputNames();
    icon = indexOf(names, "iCON P1-M");
    const int deskA = indexOf(names, "Desk A"), deskB = indexOf(names, "Desk B");
    ASSERT_GE(icon, 0);
    ASSERT_GE(deskA, 0);
    ASSERT_GE(deskB, 0);
    router->setRoute(icon, deskA);
    router->preOpenUsbOutput(deskB);
    ASSERT_EQ(router->outputError(deskA), "");
    ASSERT_EQ(router->outputError(deskB), "");
    EXPECT_EQ(notesAt(*desk, deskA, 0, 150), numberedFrom(0, 150));

    if (GetParam().toOtherDesk) router->setRoute(icon, deskB);
    else router->clearRoute(icon);
    EXPECT_EQ(notesAt(*desk, deskA, 150, 300), numberedFrom(0, 150)) << "the old output after the change";
    EXPECT_EQ(notesAt(*other, deskB, 300, 450), GetParam().toOtherDesk ? numberedFrom(150, 450) : std::vector<Bytes>{});
    EXPECT_EQ(router->droppedMessages(deskA), 0u);
}

INSTANTIATE_TEST_SUITE_P(Jack, RouteChangeJack,
                         ::testing::Values(RouteChange{"Cleared", false}, RouteChange{"MovedToAnotherOutput", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtMidiWithoutServer, NoMidiSystemMeansZeroPorts) {
    ::setenv("JACK_DEFAULT_SERVER", "qvtest-nonexistent", 1);
    RtMidiPortLayer ports(RtMidiPortLayer::Api::jack);
    LogCapture log("MidiPorts");
    EXPECT_TRUE(ports.inputNames().empty());
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "no MIDI system")) << log.dump();
    EXPECT_TRUE(ports.outputNames().empty());
    auto opened = ports.openOutput(0, "x");
    EXPECT_FALSE(opened.port);
    EXPECT_FALSE(opened.error.empty());
}

// The service asks for the server at every watchdog pass: when none runs, the answer
// must come from its socket, not from libjack (which makes threads to find out).
TEST(JackServerProbe, AnswersFromTheServersSocket) {
    const std::string name = "qvtest-probe-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    EXPECT_FALSE(RtMidiPortLayer::jackServerListening()) << "no socket";

    // A socket file left behind by a server that is gone.
    const std::string path = "/dev/shm/jack_" + name + "_" + std::to_string(::geteuid()) + "_0";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
    EXPECT_FALSE(RtMidiPortLayer::jackServerListening()) << "a stale socket";
    ::unlink(path.c_str());

    JackServer jack;
    ASSERT_TRUE(jack.running()) << jack.failure();
    EXPECT_TRUE(RtMidiPortLayer::jackServerListening());
}

// Once a client of this process has seen its server go, libjack frees every client
// still open at the next one opened in the process. A device opened before the port
// layer lists again must find the layer's clients of the gone server closed, never
// leave the layer to close freed ones.
TEST(JackServerProbe, ADeviceOpenedHereBeforeTheLayerListsAgainCostsItNothing) {
    RtMidiPortLayer ports(RtMidiPortLayer::Api::jack);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto jack = std::make_unique<JackServer>();
        ASSERT_TRUE(jack->running()) << jack->failure();
        auto desk = std::make_unique<JackVirtualDevice>("Desk");
        ASSERT_TRUE(waitUntil([&] { return ports.outputNames() == std::vector<std::string>{"Desk"}; }));
        auto out = ports.openOutput(0, "Desk");
        ASSERT_TRUE(out.port) << out.error;
        ASSERT_EQ(out.port->send({0x90, 1, 1}), "");
        ASSERT_TRUE(waitUntil([&] { return !desk->received().empty(); }));
        desk.reset();
        jack.reset();
        // Only the output hears of it; the layer lists nothing until the next round's device is open.
        ASSERT_TRUE(waitUntil([&] { return !out.port->send({0x90, 2, 2}).empty(); }));
        out.port.reset();
    }
}

// Every core kept busy at the lowest priority until destroyed.
class BusyCores {
public:
    BusyCores() {
        for (unsigned n = std::max(1u, std::thread::hardware_concurrency()); n > 0; --n)
            threads.emplace_back([this] {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                while (!done) {
                }
            });
    }
    ~BusyCores() {
        done = true;
        for (auto& thread : threads) thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
};

// The port list follows the server: gone, then back with its devices, every time
// a studio restarts it, with the service's ports open and carrying messages while
// it goes, and the machine busy.
TEST(JackServerProbe, PortsComeBackWithANewServer) {
    RtMidiPortLayer ports(RtMidiPortLayer::Api::jack);
    LogCapture log("MidiPorts");
    // The first server, a new one with another device, then each device again on a server
    // after one where it was not: later rounds would only repeat these.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string name = round % 2 ? "Desk B" : "Desk A";
        // The machine is kept busy once the server runs (never while waiting for the turn of
        // this process's server), until the service has seen it go.
        auto jack = std::make_unique<JackServer>();
        ASSERT_TRUE(jack->running()) << jack->failure();
        BusyCores load;
        auto desk = std::make_unique<JackVirtualDevice>(name);
        ASSERT_TRUE(waitUntil([&] { return ports.inputNames() == std::vector<std::string>{name}; })) << log.dump();
        ASSERT_TRUE(waitUntil([&] { return ports.outputNames() == std::vector<std::string>{name}; })) << log.dump();
        std::atomic<int> heard{0};
        auto in = ports.openInput(0, name, [&](const MidiBytes&) { ++heard; });
        auto out = ports.openOutput(0, name);
        ASSERT_TRUE(in.port) << in.error;
        ASSERT_TRUE(out.port) << out.error;
        desk->send({0x90, 1, 1});
        ASSERT_EQ(out.port->send({0x90, 2, 2}), "");
        EXPECT_TRUE(waitUntil([&] { return heard > 0 && !desk->received().empty(); }));
        for (int n = 0; n < 50; ++n) out.port->send({0x90, 3, 3});
        // The server goes with the service's ports open.
        desk.reset();
        jack.reset();
        EXPECT_TRUE(waitUntil([&] { return ports.inputNames().empty(); }));
        EXPECT_TRUE(waitUntil([&] { return !out.port->send({0x90, 4, 4}).empty(); })) << "sends report the server gone";
        // Ports of a server that is gone close without it.
        in.port.reset();
        out.port.reset();
    }
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "no MIDI system")) << log.dump();
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "MIDI system available")) << log.dump();
}

}  // namespace
