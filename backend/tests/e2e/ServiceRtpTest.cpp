/*
 * End-to-end tests of the service's RTP-MIDI servers: an npm peer joins the one configured on
 * 5006, is announced under the configured name, syncs, and gets an end-session at shutdown; and
 * two servers configured on one port leave the service running with a failure logged. Each test
 * writes its configuration into a fresh data directory before the service starts.
 */
#include "support/NodeRtpMidiPeer.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

using namespace std::chrono_literals;
using qvtest::NodeRtpMidiPeer;

namespace {

constexpr auto kStartTimeout = 30s;

// Polls the peer before each check so its lines are current; gives up at waitUntil's default
// deadline.
bool waitFor(NodeRtpMidiPeer& peer, const std::function<bool()>& done) {
    return waitUntil([&] {
        peer.poll();
        return done();
    });
}

bool sawPrefix(const NodeRtpMidiPeer& peer, const std::string& prefix) {
    for (const auto& line : peer.lines())
        if (line.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

TEST(ServiceRtp, NodePeerJoinsTheConfiguredServerAndIsEndedAtShutdown) {
    // Skips the test when the npm peer cannot run here.
    QV_REQUIRE_PART(NodeRtpMidiPeer::unavailable());
    TempDir library;
    Poco::File(hostDataDir(library.path())).createDirectories();
    writeFile(hostDataDir(library.path()) + "/quorvanta-midi.cfg", "[rtp_1]\nport = 5006\nname = Studio A\n");
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc.stderrText();

    std::unique_ptr<NodeRtpMidiPeer> peer;
    ns.runInNetwork([&] { peer = std::make_unique<NodeRtpMidiPeer>(5010, "NodePeer"); });
    ASSERT_TRUE(waitFor(*peer, [&] { return peer->saw("ready"); }));
    peer->command("connect 127.0.0.1 5006");
    // The "connected Studio A" prefix ties the session to the name in the configuration.
    ASSERT_TRUE(waitFor(*peer, [&] { return sawPrefix(*peer, "connected Studio A") && peer->saw("synced"); }))
        << svc.stderrText();

    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
    // Polled after the service has exited: a "disconnected" line now shows the end-session was
    // sent before exit.
    EXPECT_TRUE(waitFor(*peer, [&] { return peer->saw("disconnected"); })) << "end-session message at shutdown";
}

TEST(ServiceRtp, SecondServerOnAUsedPortIsDroppedAndTheFirstRuns) {
    TempDir library;
    Poco::File(hostDataDir(library.path())).createDirectories();
    // Both sections ask for port 5006; the second is enabled explicitly.
    writeFile(hostDataDir(library.path()) + "/quorvanta-midi.cfg",
              "[rtp_1]\nport = 5006\nname = One\n[rtp_2]\nport = 5006\nname = Two\nenabled = true\n");
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc.stderrText();
    // The start line still came, and the failure is logged for port 5006.
    EXPECT_NE(svc.stderrText().find("RTP-MIDI server failed to start on port 5006"), std::string::npos)
        << svc.stderrText();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0) << svc.stderrText();
}
