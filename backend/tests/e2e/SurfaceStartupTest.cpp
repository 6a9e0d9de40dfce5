#include "support/HexBytes.h"
#include "support/JackServer.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"

#include "midi/ports/RtMidiPortLayer.h"

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;

// A surface present when the service starts is opened after the start-up wait
// and gets the initialisation and the idle picture, in that order.
TEST(SurfaceStartup, SurfaceFoundByNameIsInitialisedAfterTheWait) {
    JackServer jack;  // the service inherits its name as the default server
    if (!jack.running()) GTEST_SKIP() << "JACK server unavailable: " << jack.failure();
    JackVirtualDevice device("iCON P1-M");

    TempDir library;
    PrivateNamespace ns(library.path());
    const auto started = std::chrono::steady_clock::now();
    ChildProcess svc(serviceCommand(ns));

    constexpr std::size_t kInit = 10, kIdle = 86 + 16 + 4 + 9 + 8 + 1;
    const auto got = device.waitReceived(kInit + kIdle, 30s);
    ASSERT_EQ(got.size(), kInit + kIdle) << svc.stderrText();
    const auto times = device.arrivalTimes();
    EXPECT_GE(times.front() - started, 5s) << "nothing is sent to the surface before the wait ends";
    EXPECT_EQ(toHex(got[0]), "F0 00 00 66 14 00 F7");
    for (std::size_t i = 1; i <= 8; ++i)
        EXPECT_EQ(toHex(got[i]), "F0 00 00 66 14 20 0" + std::to_string(i - 1) + " 07 F7");
    EXPECT_EQ(got[9].size(), 64u);
    EXPECT_EQ(toHex(got[kInit]), "90 00 00") << "the idle picture follows the initialisation";
    EXPECT_EQ(toHex(got.back()).substr(0, 17), "F0 00 02 4E 16 14");

    ASSERT_TRUE(svc.waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc.stderrText();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(30s), 0);
}

// A surface whose own output is not listed: its input is found by name, and
// the output at the same index belongs to another device, which must receive
// none of the surface's initialisation.
TEST(SurfaceStartup, SurfaceFoundByItsInputAloneSendsNothingToAnotherDevice) {
    JackServer jack;
    if (!jack.running()) GTEST_SKIP() << "JACK server unavailable: " << jack.failure();
    RtMidiOut surfaceInput(RtMidi::UNIX_JACK, "iCON P1-M");
    surfaceInput.openVirtualPort("iCON P1-M");
    JackVirtualDevice synth("Synth");
    RtMidiPortLayer ports(RtMidiPortLayer::Api::jack);
    ASSERT_EQ(ports.inputNames(), (std::vector<std::string>{"iCON P1-M", "Synth"}));
    ASSERT_EQ(ports.outputNames(), (std::vector<std::string>{"Synth"}));

    TempDir library;
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    // The start-up surface is handled before this line is written.
    ASSERT_TRUE(svc.waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc.stderrText();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(synth.received().empty()) << synth.received().size() << " messages reached the other device";

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(30s), 0);
}
