// The JACK side of the port layer: one client of the service carries every port it
// opens, in a real JACK server with virtual devices.
#include "midi/ports/JackMidiPorts.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/BusLines.h"
#include "support/JackServer.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

unsigned indexOf(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<unsigned>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The clients that own the server's ports whose names start with the service's client name.
std::set<std::string> serviceClients() {
    std::set<std::string> clients;
    jack_client_t* look = jack_client_open("qvtest-look", JackNoStartServer, nullptr);
    if (!look) return clients;
    const char** ports = jack_get_ports(look, nullptr, nullptr, 0);
    for (const char** p = ports; p && *p; ++p)
        if (RtMidiPortLayer::isOwnPort(*p)) clients.insert(std::string(*p).substr(0, std::string(*p).find(':')));
    if (ports) jack_free(ports);
    jack_client_close(look);
    return clients;
}

class JackMidiClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(jack.unavailable());
        desk = std::make_unique<JackVirtualDevice>("Desk A");
        booth = std::make_unique<JackVirtualDevice>("Booth B");
    }

    std::unique_ptr<MidiInputPort> openInput(const std::string& name, MidiPortLayer::InputHandler handler) {
        auto opened = ports.openInput(indexOf(ports.inputNames(), name), name, std::move(handler));
        EXPECT_TRUE(opened.port) << opened.error;
        return std::move(opened.port);
    }
    std::unique_ptr<MidiOutputPort> openOutput(const std::string& name) {
        auto opened = ports.openOutput(indexOf(ports.outputNames(), name), name);
        EXPECT_TRUE(opened.port) << opened.error;
        return std::move(opened.port);
    }

    JackServer jack;
    std::unique_ptr<JackVirtualDevice> desk, booth;
    RtMidiPortLayer ports{RtMidiPortLayer::Api::jack};
};

TEST_F(JackMidiClientTest, EveryPortOfTheServiceIsOnOneClient) {
    std::atomic<int> heard{0};
    auto deskIn = openInput("Desk A", [&](const Bytes&) { ++heard; });
    auto boothIn = openInput("Booth B", [&](const Bytes&) { ++heard; });
    auto deskOut = openOutput("Desk A");
    auto boothOut = openOutput("Booth B");
    // The same device twice: a second port of the same client.
    auto deskAgain = openOutput("Desk A");
    EXPECT_EQ(serviceClients().size(), 1u) << "one JACK client, woken once a period for all ports";
    EXPECT_EQ(ports.inputNames(), (std::vector<std::string>{"Desk A", "Booth B"})) << "its own ports stay hidden";

    desk->send({0x90, 1, 2});
    booth->send({0x90, 3, 4});
    EXPECT_TRUE(waitUntil([&] { return heard == 2; }));
    EXPECT_EQ(deskOut->send({0xB0, 7, 100}), "");
    EXPECT_EQ(deskAgain->send({0xB0, 7, 101}), "");
    EXPECT_TRUE(waitUntil([&] { return desk->received().size() == 2; }));
}

TEST_F(JackMidiClientTest, WhatWasSentBeforeCloseStillGoesOut) {
    auto out = openOutput("Booth B");
    for (unsigned char i = 0; i < 100; ++i) ASSERT_EQ(out->send({0x90, i, 64}), "");
    // A long SysEx, as a surface's display text is sent.
    Bytes text(200, 0x41);
    text.front() = 0xF0;
    text.back() = 0xF7;
    ASSERT_EQ(out->send(text), "");
    out->close();
    ASSERT_TRUE(waitUntil([&] { return booth->received().size() == 101; })) << booth->received().size();
    EXPECT_EQ(booth->received().back(), text);
    EXPECT_EQ(out->send({0x90, 1, 1}), "port closed");
}

TEST_F(JackMidiClientTest, AHandlerMayCloseItsOwnInput) {
    std::unique_ptr<MidiInputPort> in;
    std::atomic<int> heard{0};
    std::atomic<bool> closedByHandler{false};
    in = openInput("Desk A", [&](const Bytes&) {
        ++heard;
        in->close();  // on the thread that delivers, which must not wait for itself
        closedByHandler = true;
    });
    // A second listener on the device: once it heard a message sent after the one
    // that came after close, that one's cycle has ended for the service's input too.
    std::atomic<int> witnessed{0};
    JackMidiInput witness("Witness", "witness", [&](const Bytes&) { ++witnessed; });
    for (const auto& source : witness.sources()) {
        if (RtMidiPortLayer::stableName(source, true) == "Desk A") {
            ASSERT_EQ(witness.connectFrom(source), "");
        }
    }
    desk->send({0x90, 1, 1});
    ASSERT_TRUE(waitUntil([&] { return closedByHandler.load(); }));
    desk->send({0x90, 2, 2});
    ASSERT_TRUE(waitUntil([&] { return witnessed == 2; }));
    desk->send({0x90, 2, 3});
    ASSERT_TRUE(waitUntil([&] { return witnessed == 3; }));
    EXPECT_EQ(heard, 1) << "nothing after close";

    // The port is let go of later, off the JACK thread; the client goes on serving.
    std::atomic<int> again{0};
    auto next = openInput("Desk A", [&](const Bytes&) { ++again; });
    desk->send({0x90, 3, 3});
    EXPECT_TRUE(waitUntil([&] { return again == 1; }));
}

// An input copied in the cycle to an output whose device is unplugged after a SysEx's
// start went to it: whatever else the input hears meanwhile, a clock byte among it, the
// device plugged in again never gets the rest of that SysEx without its start.
TEST_F(JackMidiClientTest, ADeviceBackMidSysExGetsNoTailWithoutItsStart) {
    auto in = openInput("Desk A", [](const Bytes&) {});
    auto out = openOutput("Booth B");
    ASSERT_TRUE(in && out);
    ASSERT_TRUE(in->copyInCycle(out.get()));
    // The device holds the start; the clock byte after it comes on its own.
    desk->send({0xF0, 0x00, 0x20});
    desk->send({0xF8});
    ASSERT_EQ(booth->waitReceived(1, 5s), (std::vector<Bytes>{{0xF8}})) << "the start went before it";

    booth.reset();
    ASSERT_TRUE(waitUntil([&] { return !out->joined(); }));
    const auto dropped = out->droppedInCycle();
    desk->send({0x41, 0x42});
    desk->send({0xF8});
    ASSERT_TRUE(waitUntil([&] { return out->droppedInCycle() == dropped + 2; })) << "both went nowhere";

    booth = std::make_unique<JackVirtualDevice>("Booth B");
    ASSERT_TRUE(waitUntil([&] { return out->joined(); }));
    desk->send({0x43, 0xF7});
    desk->send({0x90, 0x3C, 0x40});
    const auto got = booth->waitReceived(1, 5s);
    EXPECT_EQ(got, (std::vector<Bytes>{{0x90, 0x3C, 0x40}})) << "the note, and nothing of the SysEx before it";
}

// A copy begun while the delivery thread still holds what the input heard before it
// (a restart elsewhere withdrew the copy a moment) goes out after that, not ahead of it.
TEST_F(JackMidiClientTest, ACopyBegunWhileDeliveryIsBehindKeepsTheOrder) {
    std::unique_ptr<MidiOutputPort> out = openOutput("Booth B");
    std::mutex gate;
    std::atomic<bool> entered{false};
    // As a route forwards: what the cycle did not copy is sent on.
    auto in = openInput("Desk A", [&](const Bytes& message) {
        if (!entered.exchange(true)) std::lock_guard<std::mutex> wait(gate);
        if (!out->copiedInCycle()) out->send(message);
    });
    // Let go before the input closes, however the test ends.
    std::unique_lock<std::mutex> held(gate);
    ASSERT_TRUE(in && out);
    // It hears the desk and the booth's own source: what it heard from the booth, sent
    // once it heard the desk, came a period later, after the service's cycle of the desk's.
    std::atomic<int> witnessed{0};
    JackMidiInput witness("Witness", "witness", [&](const Bytes&) { ++witnessed; });
    for (const auto& source : witness.sources()) {
        const auto name = RtMidiPortLayer::stableName(source, true);
        if (name == "Desk A" || name == "Booth B") {
            ASSERT_EQ(witness.connectFrom(source), "");
        }
    }
    desk->send({0x90, 1, 1});
    ASSERT_TRUE(waitUntil([&] { return entered.load(); }));
    desk->send({0x90, 2, 2});
    ASSERT_TRUE(waitUntil([&] { return witnessed >= 2; })) << witnessed;
    booth->send({0xB0, 0x7F, 1});
    ASSERT_TRUE(waitUntil([&] { return witnessed >= 3; })) << witnessed;
    ASSERT_TRUE(in->copyInCycle(out.get()));
    desk->send({0x90, 3, 3});
    ASSERT_TRUE(waitUntil([&] { return witnessed >= 4; })) << witnessed;
    booth->send({0xB0, 0x7F, 2});
    ASSERT_TRUE(waitUntil([&] { return witnessed >= 5; })) << witnessed;
    held.unlock();
    desk->send({0x90, 4, 4});
    const std::vector<Bytes> expected{{0x90, 1, 1}, {0x90, 2, 2}, {0x90, 3, 3}, {0x90, 4, 4}};
    EXPECT_EQ(booth->waitReceived(4, 20s), expected);
    EXPECT_EQ(out->droppedInCycle(), 0u);
}

}  // namespace
