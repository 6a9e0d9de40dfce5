/*
 * Tests the wiring between MidiRouter and an IconControl driver. The fixture shares one
 * MemoryMidiPorts between the router and MidiUsb, gives the router a RecordingTarget as send
 * target, and starts USB input so injected bytes reach routeUsb; TearDown stops USB before the
 * router. One test attaches a driver to USB port 0 and checks fader input and its echo. The other
 * attaches one to virtual port 260 and checks that both its own output and traffic forwarded to
 * that port go through the target.
 */
#include "core/MidiEventBus.h"
#include "midi/IconControl.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <mutex>

namespace {

using Bytes = std::vector<unsigned char>;

// Records each send as "port: HEX" under a lock so the test can read the list while sends arrive;
// got() returns a copy.
class RecordingTarget : public MidiSendTarget {
public:
    int virtBase() const override { return 256; }
    void sendMidi(int port, const Bytes& bytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(std::to_string(port) + ": " + toHex(bytes));
    }
    std::vector<std::string> got() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

private:
    std::mutex mutex;
    std::vector<std::string> sent;
};

// A surface driver attached to the router, on a USB port of the in-memory
// platform and on an RTP virtual port reached through a send target.
class IconControlRouting : public ::testing::Test {
protected:
    void SetUp() override {
        ports->addInput("iCON P1-M");
        ports->addOutput("iCON P1-M");
        router->setUsb(usb.get());
        router->setSendTargets({&target});
        router->start();
        MidiRouter* r = router.get();
        // USB input starts last, once the router is wired and running, and hands every delivery to
        // routeUsb.
        usb->start([r](int port, const Bytes& bytes) { r->routeUsb(port, bytes); });
    }
    void TearDown() override {
        usb->stop();
        router->stop();
    }

    // The callback is set under stateMutex; each fader move is recorded as "fader=value".
    void recordFaders(IconControl& icon) {
        std::lock_guard<std::mutex> lock(icon.stateMutex);
        icon.onFader = [this](int f, int v) { faders.push_back(std::to_string(f) + "=" + std::to_string(v)); };
    }

    std::shared_ptr<MemoryMidiPorts> ports = std::make_shared<MemoryMidiPorts>();
    std::unique_ptr<MidiRouter> router = std::make_unique<MidiRouter>(ports);
    std::unique_ptr<MidiUsb> usb = std::make_unique<MidiUsb>(ports);
    RecordingTarget target;
    std::vector<std::string> faders;
};

TEST_F(IconControlRouting, UsbInputReachesTheFaderCallbackAndEchoGoesOutOnItsOwnOutput) {
    auto icon = std::make_shared<IconControl>(0, ports);
    recordFaders(*icon);
    router->setIconControl(icon, 0);
    ASSERT_TRUE(icon->openOutput());
    router->setMotorFaderEcho(0, true);

    // E3 05 40 is fader 3 with value 0x40 * 128 + 0x05 = 8197; with echo on for port 0 the same
    // bytes go back out.
    ASSERT_EQ(ports->inject("iCON P1-M", hexBytes("E3 05 40")), 1);
    EXPECT_EQ(faders, std::vector<std::string>{"3=8197"});
    EXPECT_EQ(icon->snapshot().faders[3], 8197);
    const auto sent = ports->sent();
    ASSERT_EQ(sent.size(), 1u) << "the echo went through the driver's own output";
    EXPECT_EQ(sent[0].output, "iCON P1-M");
    EXPECT_EQ(toHex(sent[0].bytes), "E3 05 40");
}

TEST_F(IconControlRouting, RtpSurfaceIsFedFromItsVirtualPortAndSendsThroughTheTarget) {
    // Index -1 leaves USB out: the driver sends through the target on port 260, and the router
    // feeds it from virtual port 260.
    auto icon = std::make_shared<IconControl>(-1, ports);
    recordFaders(*icon);
    icon->setRtpOutput(&target, 260);
    router->setIconControl(icon, 260);
    ASSERT_TRUE(icon->openOutput());

    // Fader 8 at 0x7F * 128 + 0x7F = 16383.
    router->routeFromVirt(260, hexBytes("E8 7F 7F"));
    EXPECT_EQ(faders, std::vector<std::string>{"8=16383"});

    icon->setLed(IconControl::Btn{0x5E}, true);
    router->forwardToPort(260, hexBytes("B0 30 06"));  // routed traffic for the port goes through the driver
    // The LED message and the forwarded bytes both reached the target, in the order they were
    // sent.
    EXPECT_EQ(target.got(), (std::vector<std::string>{"260: 90 5E 7F", "260: B0 30 06"}));
    EXPECT_TRUE(ports->sent().empty()) << "nothing went to USB";
}

}  // namespace
