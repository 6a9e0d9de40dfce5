#include "core/MidiIoWorker.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/JackMidiClient.h"
#include "midi/ports/JackMidiPorts.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/DrainWorker.h"
#include "support/HexBytes.h"
#include "support/JackServer.h"
#include "support/JackUsbRouter.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"
#include "surfaces/IconHolderMap.h"
#include "surfaces/SurfaceWatchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

// A device whose source and sink register and go each on their own, as a bridge
// re-enumerating a synth or an instrument restarted does.
class PluggedDevice {
public:
    explicit PluggedDevice(std::string deviceName) : name(std::move(deviceName)) {
        plugSource();
        plugSink();
    }
    ~PluggedDevice() {
        sink.reset();
        source.reset();
    }

    void plugSource() { source = std::make_unique<JackMidiOutput>(name, name); }
    void unplugSource() { source.reset(); }
    void plugSink() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            messages.clear();
        }
        sink = std::make_unique<JackMidiInput>(name, name, [this](const MidiBytes& m) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.push_back(m);
        });
    }
    void unplugSink() { sink.reset(); }

    void send(const Bytes& message) { source->send(message); }
    // What the sink heard since it was plugged in last.
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    std::vector<Bytes> waitReceived(std::size_t n) {
        waitUntil([&] { return received().size() >= n; });
        return received();
    }
    bool heard(const Bytes& message) {
        const auto got = received();
        return std::find(got.begin(), got.end(), message) != got.end();
    }

private:
    std::string name;
    std::mutex mutex;
    std::vector<Bytes> messages;
    std::unique_ptr<JackMidiOutput> source;
    std::unique_ptr<JackMidiInput> sink;  // last: closed first, before what it writes goes
};

Bytes note(std::size_t round, std::size_t n) {
    return {0x90, static_cast<unsigned char>(round % 128), static_cast<unsigned char>(n % 128)};
}

std::vector<Bytes> notes(std::size_t round, std::size_t count) {
    std::vector<Bytes> all;
    for (std::size_t n = 0; n < count; ++n) all.push_back(note(round, n));
    return all;
}

Bytes sysex(std::size_t size, unsigned char fill = 0x41) {
    Bytes message(size, fill);
    message.front() = 0xF0;
    message.back() = 0xF7;
    return message;
}

// Where a long run of messages first differs from what was expected, readable where
// the whole of both is not: "" when they are the same.
std::string firstDifference(const std::vector<Bytes>& got, const std::vector<Bytes>& expected) {
    const auto show = [](const std::vector<Bytes>& run, std::size_t at) {
        return at < run.size() ? toHex(run[at]) : std::string("nothing");
    };
    const auto at = static_cast<std::size_t>(
        std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin());
    if (at == got.size() && at == expected.size()) return {};
    return std::to_string(got.size()) + " heard, " + std::to_string(expected.size()) + " sent; message " +
           std::to_string(at) + " is " + show(got, at) + " where " + show(expected, at) + " was sent";
}

int indexOf(const std::vector<std::string>& names, const std::string& name) {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

// A route between two devices of a real JACK server, through the endpoint and router
// the way start-up wires them.
class UsbRouteJack : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(jack.unavailable());
        keys.emplace("Keys");
        synth.emplace("Synth");
        midi.start();
        usb = midi.usb.get();
        router = midi.router.get();
        keysIn = indexOf(usb->inputNames(), "Keys");
        synthIn = indexOf(usb->inputNames(), "Synth");
        ASSERT_GE(keysIn, 0);
        ASSERT_GE(synthIn, 0);
        router->setRoute(keysIn, synthIn);
        ASSERT_EQ(router->outputError(synthIn), "");
        ASSERT_EQ(router->outputError(keysIn), "");
    }
    void TearDown() override { midi.stop(); }

    // Sends until one arrives: the way from `from` to `to` is joined.
    bool carries(PluggedDevice& from, PluggedDevice& to) {
        const Bytes probe{0xB0, 0x7F, static_cast<unsigned char>(++probes % 128)};
        return waitUntil([&] {
            from.send(probe);
            std::this_thread::sleep_for(20ms);
            return to.heard(probe);
        });
    }
    // The notes a device heard, without the probes.
    static std::vector<Bytes> notesIn(const std::vector<Bytes>& messages) {
        std::vector<Bytes> found;
        for (const auto& m : messages)
            if (m[0] == 0x90) found.push_back(m);
        return found;
    }

    JackServer jack;
    std::optional<PluggedDevice> keys, synth;
    JackUsbRouter midi;
    MidiUsb* usb = nullptr;
    MidiRouter* router = nullptr;
    int keysIn = -1, synthIn = -1;
    int probes = 0;
};

// A device's destination (and with it, its source) closes and registers again under
// the same name a moment later: the route joins it again at once, says so meanwhile,
// and the next notes arrive, in both directions.
struct Replug {
    const char* name;
    bool withSource;
};
void PrintTo(const Replug& c, std::ostream* os) { *os << c.name; }

class ReplugJack : public UsbRouteJack, public ::testing::WithParamInterface<Replug> {};

TEST_P(ReplugJack, TheNextNotesArriveEachRound) {
    const bool withSource = GetParam().withSource;
    for (std::size_t round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        synth->unplugSink();
        if (withSource) synth->unplugSource();
        ASSERT_TRUE(waitUntil([&] { return router->outputError(synthIn) == MidiOutputPort::kNotJoined; }))
            << "the port says it is not joined: \"" << router->outputError(synthIn) << "\"";
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + 80 * round));
        if (withSource) synth->plugSource();
        synth->plugSink();
        ASSERT_TRUE(waitUntil([&] { return router->outputError(synthIn).empty(); }));
        for (const auto& n : notes(round, 50)) keys->send(n);
        EXPECT_EQ(firstDifference(notesIn(synth->waitReceived(50)), notes(round, 50)), "");
        if (!withSource) continue;
        ASSERT_TRUE(carries(*synth, *keys)) << "the source is joined again";
        const std::size_t before = notesIn(keys->received()).size();
        for (const auto& n : notes(round, 50)) synth->send(n);
        ASSERT_TRUE(waitUntil([&] { return notesIn(keys->received()).size() >= before + 50; }));
        const auto heard = notesIn(keys->received());
        EXPECT_EQ(std::vector<Bytes>(heard.begin() + static_cast<long>(before), heard.end()), notes(round, 50));
    }
    EXPECT_EQ(router->droppedMessages(synthIn), 0u);
}

INSTANTIATE_TEST_SUITE_P(Jack, ReplugJack,
                         ::testing::Values(Replug{"DestinationAlone", false}, Replug{"DestinationAndSource", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a route's input hears in one period goes out in the order it came: the parts
// of a SysEx ahead of what follows them, real-time bytes between the parts on their own.
struct InOrder {
    const char* name;
    std::vector<Bytes> sent;      // events, in one period
    std::vector<Bytes> expected;  // as the destination joins them
};
void PrintTo(const InOrder& c, std::ostream* os) { *os << c.name; }

class InOrderJack : public UsbRouteJack, public ::testing::WithParamInterface<InOrder> {};

TEST_P(InOrderJack, TheDestinationHearsItAsItCame) {
    const InOrder& c = GetParam();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t before = synth->received().size();
        for (const auto& event : c.sent) keys->send(event);
        const auto got = synth->waitReceived(before + c.expected.size());
        EXPECT_EQ(std::vector<Bytes>(got.begin() + static_cast<long>(before), got.end()), c.expected);
    }
    // The service hears the real-time bytes on their own too, never inside a SysEx.
    for (const auto& e : usb->recentEvents(keysIn, 0)) {
        if (e.bytes.size() == 1) continue;
        EXPECT_EQ(std::count_if(e.bytes.begin(), e.bytes.end(), [](auto b) { return b >= 0xF8; }), 0);
    }
}

Bytes part(std::size_t size, unsigned char head, unsigned char tail) {
    Bytes bytes(size, 0x22);
    bytes.front() = head;
    bytes.back() = tail;
    return bytes;
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<Bytes> kParts{part(200, 0xF0, 0x22), part(200, 0x22, 0x22), part(200, 0x22, 0xF7)};

INSTANTIATE_TEST_SUITE_P(
    Jack, InOrderJack,
    ::testing::Values(InOrder{"SysExInPartsThenANote",
                              {kParts[0], kParts[1], kParts[2], {0x90, 0x40, 0x7F}},
                              {joined(kParts), {0x90, 0x40, 0x7F}}},
                      InOrder{"ClockBetweenSysExParts",
                              {kParts[0], {0xF8}, kParts[1], {0xFE}, kParts[2], {0x90, 0x41, 0x7F}},
                              {{0xF8}, {0xFE}, joined(kParts), {0x90, 0x41, 0x7F}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A SysEx of any size either reaches the destination whole or is counted on the port
// that could not carry it; sent on by the router, or heard on a route's input in parts.
struct LongSysEx {
    const char* name;
    std::size_t size;
    bool fromInput;  // heard on the input in parts, else sent by the router
    bool delivered;  // else counted
};
void PrintTo(const LongSysEx& c, std::ostream* os) { *os << c.name; }

class LongSysExJack : public UsbRouteJack, public ::testing::WithParamInterface<LongSysEx> {};

TEST_P(LongSysExJack, DeliveredOrCounted) {
    const LongSysEx& c = GetParam();
    const Bytes message = sysex(c.size);
    const Bytes after{0x90, 0x10, 0x7F};
    if (c.fromInput) {
        // As a bridge passes a long one on: parts that each fit a period.
        for (std::size_t at = 0; at < message.size(); at += 1000) {
            keys->send(Bytes(message.begin() + static_cast<long>(at),
                             message.begin() + static_cast<long>(std::min(message.size(), at + 1000))));
            std::this_thread::sleep_for(1ms);
        }
        keys->send(after);
    } else {
        router->forwardToPort(synthIn, message);
        router->forwardToPort(synthIn, after);
    }
    ASSERT_TRUE(waitUntil([&] { return synth->heard(after); }));
    if (c.delivered) {
        EXPECT_EQ(synth->received(), (std::vector<Bytes>{message, after}));
        EXPECT_EQ(router->droppedMessages(synthIn) + usb->droppedMessages(keysIn), 0u);
    } else if (c.fromInput) {
        // The note can be copied in the cycle before the delivery thread has joined the parts.
        EXPECT_TRUE(waitUntil([&] { return usb->droppedMessages(keysIn) >= 1u; }));
        EXPECT_EQ(usb->droppedMessages(keysIn), 1u) << "counted on the input that heard it";
    } else {
        EXPECT_EQ(synth->received(), (std::vector<Bytes>{after}));
        EXPECT_EQ(router->droppedMessages(synthIn), 1u) << "counted on the output";
    }
}

INSTANTIATE_TEST_SUITE_P(Jack, LongSysExJack,
                         ::testing::Values(LongSysEx{"SentOneKiB", 1024, false, true},
                                           LongSysEx{"Sent40000Bytes", 40000, false, true},
                                           LongSysEx{"Sent100KiB", 100 * 1024, false, false},
                                           LongSysEx{"Heard1KiB", 1024, true, true},
                                           LongSysEx{"Heard40000Bytes", 40000, true, true},
                                           LongSysEx{"Heard100KiB", 100 * 1024, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What waits in an output's ring over a period goes out whole, and what the route's input
// plays meanwhile after it: two SysEx longer than a period's buffer together, then notes
// heard while their rest still waits.
TEST_F(UsbRouteJack, WhatWaitsOverAPeriodGoesOutWholeBeforeWhatIsPlayedMeanwhile) {
    const Bytes first = sysex(17000, 0x41), second = sysex(17000, 0x42);
    for (std::size_t round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t before = synth->received().size();
        router->forwardToPort(synthIn, first);
        router->forwardToPort(synthIn, second);
        std::vector<Bytes> expected{first, second};
        for (const auto& n : notes(round, 12)) {
            keys->send(n);
            expected.push_back(n);
        }
        const auto got = synth->waitReceived(before + expected.size());
        EXPECT_EQ(firstDifference(std::vector<Bytes>(got.begin() + static_cast<long>(before), got.end()), expected), "");
    }
    EXPECT_EQ(router->droppedMessages(synthIn), 0u);
    EXPECT_EQ(usb->cutSysEx(keysIn), 0u);
}

// A SysEx the route copies in parts, as its input hears them over several periods, goes
// out whole: what is sent to the same output meanwhile (an echo, a surface's picture)
// goes before its start or after its end, never inside it.
TEST_F(UsbRouteJack, WhatIsSentWhileACopiedSysExIsOpenNeverEntersIt) {
    for (std::size_t round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::size_t before = synth->received().size();
        const Bytes sent = note(round, 1);
        for (const auto& p : kParts) {
            keys->send(p);
            // A few periods apart, as a slow device sends a long one.
            std::this_thread::sleep_for(20ms);
            if (&p == &kParts[0]) router->forwardToPort(synthIn, sent);
        }
        const auto got = synth->waitReceived(before + 2);
        std::vector<Bytes> heard(got.begin() + static_cast<long>(before), got.end());
        std::sort(heard.begin(), heard.end());
        std::vector<Bytes> expected{joined(kParts), sent};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(firstDifference(heard, expected), "");
    }
    EXPECT_EQ(router->droppedMessages(synthIn), 0u);
}

// A route copies in the JACK cycle from its first message on, whatever opened it last:
// with the endpoint's deliveries held, every note still arrives.
struct CopyFromTheStart {
    const char* name;
    void (*open)(MidiRouter& router, MidiUsb& usb, int keysIn, int synthIn);
};
void PrintTo(const CopyFromTheStart& c, std::ostream* os) { *os << c.name; }

class CopyFromTheStartJack : public UsbRouteJack, public ::testing::WithParamInterface<CopyFromTheStart> {};

TEST_P(CopyFromTheStartJack, EveryNoteGoesWhileDeliveryIsHeld) {
    // Owned with the handler too: the endpoint goes on delivering what it queued
    // until TearDown stops it, after this body's locals are gone.
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
    };
    const auto hold = std::make_shared<Hold>();
    // Let go whatever happens, or stopping would wait for a held delivery.
    std::shared_ptr<void> releaseAtEnd(nullptr, [hold](void*) {
        {
            std::lock_guard<std::mutex> lock(hold->mutex);
            hold->released = true;
        }
        hold->cv.notify_all();
    });
    MidiRouter* r = router;
    usb->start([hold, r](int port, const Bytes& bytes) {
        {
            std::unique_lock<std::mutex> lock(hold->mutex);
            hold->cv.wait(lock, [&] { return hold->released; });
        }
        r->routeUsb(port, bytes);
    });
    PluggedDevice other("Other");
    GetParam().open(*router, *usb, keysIn, synthIn);
    ASSERT_EQ(router->outputError(synthIn), "");
    for (const auto& n : notes(3, 50)) keys->send(n);
    EXPECT_EQ(synth->waitReceived(50), notes(3, 50));
}

INSTANTIATE_TEST_SUITE_P(
    Jack, CopyFromTheStartJack,
    ::testing::Values(CopyFromTheStart{"InputsOpenedAtStart", [](MidiRouter&, MidiUsb&, int, int) {}},
                      CopyFromTheStart{"RouteSetAgain",
                                       [](MidiRouter& router, MidiUsb&, int keysIn, int synthIn) {
                                           router.clearRoute(keysIn);
                                           router.setRoute(keysIn, synthIn);
                                       }},
                      CopyFromTheStart{"InputsOpenedAgainForANewPort",
                                       [](MidiRouter&, MidiUsb& usb, int, int) { usb.restart(); }},
                      CopyFromTheStart{"OutputOpenedAgain",
                                       [](MidiRouter& router, MidiUsb&, int, int synthIn) {
                                           router.releasePreOpenedOutput(synthIn);
                                           router.preOpenUsbOutput(synthIn);
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

class NullSurface : public MidiSurface {
public:
    void feedMidi(const std::vector<unsigned char>&) override {}
    void sendVec(const std::vector<unsigned char>&) override {}
    std::array<int, kFaders> faderPositions() override { return {}; }
};

// Notes one a millisecond on a route while other devices come and go, their routes
// and surfaces change: the route loses none, as a direct connection beside it.
TEST_F(UsbRouteJack, ChangesElsewhereCostARunningRouteNothing) {
    std::atomic<std::size_t> direct{0};
    JackMidiInput listener("Listener", "listener", [&](const MidiBytes&) { ++direct; });
    for (const auto& source : listener.sources())
        if (RtMidiPortLayer::stableName(source, true) == "Keys") {
            ASSERT_EQ(listener.connectFrom(source), "");
        }
    std::atomic<bool> done{false};
    std::atomic<std::size_t> sent{0};
    std::thread traffic([&] {
        while (!done) {
            keys->send(note(sent / 128, sent % 128));
            ++sent;
            std::this_thread::sleep_for(1ms);
        }
    });
    auto surface = std::make_shared<NullSurface>();
    for (int round = 0; round < 4; ++round) {
        {
            PluggedDevice first("Other A"), second("Other B");
            usb->restart();
            const auto names = usb->inputNames();
            const int a = indexOf(names, "Other A"), b = indexOf(names, "Other B");
            router->setRoute(a, b);
            router->setIconControl(surface, a);
            router->setIconControl(nullptr, a);
            router->clearRoute(a);
        }
        usb->restart();
    }
    done = true;
    traffic.join();
    std::vector<Bytes> expected;
    for (std::size_t n = 0; n < sent; ++n) expected.push_back(note(n / 128, n % 128));
    ASSERT_TRUE(waitUntil([&] { return direct >= sent; })) << "the direct connection lost some";
    EXPECT_EQ(firstDifference(notesIn(synth->waitReceived(sent)), expected), "");
    EXPECT_EQ(router->droppedMessages(synthIn), 0u);
}

// A device registered at any moment after the endpoint opened its inputs (during the
// start-up wait, before the watchdog's first count, or after it) is heard, and its
// named route carries, after one watchdog pass.
struct LateDevice {
    const char* name;
    std::chrono::milliseconds delay;  // after the inputs opened
};
void PrintTo(const LateDevice& c, std::ostream* os) { *os << c.name; }

class LateDeviceJack : public ::testing::TestWithParam<LateDevice> {};

TEST_P(LateDeviceJack, ItsRouteCarriesAfterOnePass) {
    JackServer jack;
    QV_REQUIRE_PART(jack.unavailable());
    // The watchdog counts first as start-up does: after its wait, here 1.5 s.
    constexpr auto kFirstCount = 1500ms;
    PluggedDevice keys("Keys");
    JackUsbRouter midi;
    midi.start();
    midi.router->setNamedRoute({"usb", "Keys", "usb", "Synth"});
    MidiIoWorker worker;
    IconHolderMap icons(midi.router.get());
    SurfaceServices services;
    services.router = midi.router.get();
    services.usb = midi.usb.get();
    services.icons = &icons;
    services.io = &worker;
    SurfaceWatchdog watch(services, -1);
    const auto started = std::chrono::steady_clock::now();
    std::optional<PluggedDevice> synth;
    const auto plugAt = [&](std::chrono::milliseconds at) {
        std::this_thread::sleep_until(started + at);
        synth.emplace("Synth");
    };
    if (GetParam().delay < kFirstCount) plugAt(GetParam().delay);
    std::this_thread::sleep_until(started + kFirstCount);
    watch.begin();
    if (GetParam().delay >= kFirstCount) plugAt(GetParam().delay);
    // One pass, as the service runs it.
    midi.router->resyncNamedRoutesAsync(worker);
    midi.router->retryFailedOutputsAsync(worker);
    watch.pass();
    drainWorker(worker);
    // The watchdog may probe the new device for a surface: only the notes count.
    const auto notesOf = [](PluggedDevice& device) {
        std::vector<Bytes> found;
        for (const auto& m : device.received())
            if (m[0] == 0x90) found.push_back(m);
        return found;
    };
    for (const auto& n : notes(1, 20)) keys.send(n);
    waitUntil([&] { return notesOf(*synth).size() >= 20; });
    EXPECT_EQ(notesOf(*synth), notes(1, 20));
    for (const auto& n : notes(2, 20)) synth->send(n);
    waitUntil([&] { return notesOf(keys).size() >= 20; });
    EXPECT_EQ(notesOf(keys), notes(2, 20)) << "the late device is heard";
    worker.stop();
    midi.stop();
}

INSTANTIATE_TEST_SUITE_P(Jack, LateDeviceJack,
                         ::testing::Values(LateDevice{"AtOnce", 0ms}, LateDevice{"After1s", 1000ms},
                                           LateDevice{"JustBeforeTheFirstCount", 1400ms},
                                           LateDevice{"AfterTheFirstCount", 2500ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
