#include "support/HexBytes.h"
#include "support/JackServer.h"
#include "support/ServiceHarness.h"
#include "support/RequirePart.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <algorithm>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

using Bytes = std::vector<unsigned char>;

// A surface plugged in while the service runs is found by the watchdog,
// opened and initialised without a restart.
TEST(SurfaceHotplug, SurfacePluggedInWhileRunningIsInitialised) {
    JackServer jack;  // the service inherits its name as the default server
    QV_REQUIRE_PART(jack.unavailable());

    TempDir library;
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc.stderrText();

    JackVirtualDevice device("iCON P1-M");
    // Two watchdog passes of about 3 s: one opens the surface, the next adopts it.
    const auto got = device.waitReceived(1, kWaitDeadline + 10s);
    ASSERT_FALSE(got.empty()) << svc.stderrText();
    EXPECT_EQ(toHex(got[0]), "F0 00 00 66 14 00 F7");

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0);
}

// A surface set to "No Routing" stays as the user left it. Start-up opens the surface it
// finds and the watchdog's first pass un-wires it (the first reset); from then on the
// watchdog neither opens nor initialises nor resets it, pass after pass.
TEST(SurfaceHotplug, ANoRoutingRecordIsLeftAloneByTheWatchdog) {
    JackServer jack;
    QV_REQUIRE_PART(jack.unavailable());

    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    writeFile(data + "/settings.json",
              R"({"surfaces":[{"portIn":0,"portOut":0,"kind":"usb","name":"iCON P1-M","routeTo":"No Routing"}]})");
    JackVirtualDevice device("iCON P1-M");
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine("Quorvanta MIDI v35.0924", 30s)) << svc.stderrText();

    const auto isInit = [](const Bytes& m) { return toHex(m) == "F0 00 00 66 14 00 F7"; };
    // A reset sends every fader to the bottom, the first one first.
    const auto isReset = [](const Bytes& m) { return toHex(m) == "E0 00 00"; };
    const auto counts = [&] {
        const auto got = device.received();
        return std::pair{std::count_if(got.begin(), got.end(), isInit), std::count_if(got.begin(), got.end(), isReset)};
    };
    // Start-up's own reset, then the un-wiring's.
    ASSERT_TRUE(waitUntil([&] { return counts().second >= 2; }, kWaitDeadline + 10s)) << svc.stderrText();
    const auto before = counts();

    // Five watchdog passes.
    std::this_thread::sleep_for(15s);
    EXPECT_EQ(counts(), before) << "initialisations and resets after the first un-wiring";

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0);
}
