#include "support/HexBytes.h"
#include "support/JackServer.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/SurfacePicture.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include "midi/ports/RtMidiPortLayer.h"

#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;

// A surface present when the service starts is opened after the start-up wait
// and gets the initialisation and then the whole idle picture, in that order.
// What the service sends later (a watchdog pass, an echo) may follow it.
TEST(SurfaceStartup, SurfaceFoundByNameIsInitialisedAfterTheWait) {
    JackServer jack;  // the service inherits its name as the default server
    QV_REQUIRE_PART(jack.unavailable());
    JackVirtualDevice device("iCON P1-M");
    const SurfacePicture picture = surfaceStartPicture();
    ASSERT_EQ(picture.initCount, 10u);
    ASSERT_EQ(picture.messages.size(), 10u + 86 + 16 + 4 + 9 + 8 + 1);

    TempDir library;
    PrivateNamespace ns(library.path());
    const auto started = std::chrono::steady_clock::now();
    ChildProcess svc(serviceCommand(ns));

    const auto got = device.waitReceived(picture.messages.size(), kWaitDeadline + 5s);
    ASSERT_GE(got.size(), picture.messages.size()) << svc.stderrText();
    EXPECT_GE(device.arrivalTimes().front() - started, 5s) << "nothing is sent to the surface before the wait ends";
    EXPECT_EQ(startsWith(got, picture.messages), "") << svc.stderrText();
    EXPECT_EQ(toHex(got[0]), "F0 00 00 66 14 00 F7") << "the initialisation comes first";
    EXPECT_EQ(toHex(got[picture.initCount]), "90 00 00") << "the idle picture follows it";
    EXPECT_EQ(toHex(got[picture.messages.size() - 1]).substr(0, 17), "F0 00 02 4E 16 14") << "the colours end it";

    ASSERT_TRUE(svc.waitForStdoutLine("Quorvanta MIDI v35.0924", kWaitDeadline)) << svc.stderrText();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0);
}

// A surface whose own output is not listed: its input is found by name, and
// the output at the same index belongs to another device, which must receive
// none of the surface's initialisation.
TEST(SurfaceStartup, SurfaceFoundByItsInputAloneSendsNothingToAnotherDevice) {
    JackServer jack;
    QV_REQUIRE_PART(jack.unavailable());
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
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0);
}
