#include "support/HexBytes.h"
#include "support/JackServer.h"
#include "support/ServiceHarness.h"
#include "support/RequirePart.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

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
