/*
 * End-to-end tests that run the service as a child process in a private namespace over a temporary
 * library directory, then check its start line, standard error, status answer on the web port,
 * configuration file, and exit status. Each test waits for the start line, for the configuration
 * file or for the exit, acts, then signals the service and expects status 0; only the taken web
 * port expects status 1. Running builds its three members in declaration order, so the namespace
 * gets the library path and the process is started inside that namespace.
 */
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/TextPattern.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

// Start-up includes a fixed 5 s wait for surfaces.
constexpr auto kStartTimeout = 30s;

struct Running {
    TempDir library;
    PrivateNamespace ns;
    ChildProcess svc;
    // Options pass straight to the namespace; the test that expects "data dir create failed: "
    // sets its first field to true.
    explicit Running(PrivateNamespace::Options options = {})
        : ns(library.path(), options), svc(serviceCommand(ns)) {}
};

// Standard error without the warnings a machine without MIDI ports gives.
std::string withoutNoMidiWarnings(const std::string& text) {
    // Each newline-ended line is kept with its newline unless it is exactly "No MIDI input ports
    // found" or begins with "no MIDI system (". Example: "No MIDI input ports found\nX\n" gives
    // "X\n".
    std::string rest;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = text.substr(start, nl - start);
        if (line == "No MIDI input ports found" || line.rfind("no MIDI system (", 0) == 0) continue;
        rest += line + "\n";
    }
    // Text after the last newline is appended unfiltered, even if it would match a dropped line.
    return rest + text.substr(start);
}

}  // namespace

TEST(ServiceLifecycle, PrintsStartLineAndAnswersTheWebPort) {
    Running r;
    ASSERT_TRUE(r.svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << r.svc.stderrText();
    // Standard output must hold the start line and nothing more.
    EXPECT_EQ(r.svc.stdoutText(), kServiceStartLine + "\n");
    // Information lines stay hidden at the warning level; by default the control API runs
    // without a token, which is worth a warning.
    EXPECT_EQ(withoutNoMidiWarnings(r.svc.stderrText()),
              "control API enabled without a token: any host on the network can move faders\n");

    const HttpAnswer answer = httpGetInNamespace(r.ns, 9151, "/api/status");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    // A full match: "MIDI" and exactly 24 lowercase hex digits as serial, the version text, and no
    // other fields.
    EXPECT_TRUE(fullMatch(answer.body, R"(\{"serial":"MIDI[0-9a-f]{24}","version":"35\.0924"\})"))
        << answer.body;

    r.svc.signal(SIGTERM);
    EXPECT_EQ(r.svc.waitExit(kWaitDeadline), 0) << r.svc.stderrText();
}

TEST(ServiceLifecycle, WritesTheDefaultConfigByteForByte) {
    Running r;
    ASSERT_TRUE(r.svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << r.svc.stderrText();
    // Only loopback in the namespace, so the identity text is "Bridge".
    EXPECT_EQ(readFile(hostDataDir(r.library.path()) + "/quorvanta-midi.cfg"),
              readFile(std::string(QV_FIXTURE_DIR) + "/default-config-Bridge.cfg"));
    r.svc.signal(SIGTERM);
    EXPECT_EQ(r.svc.waitExit(kWaitDeadline), 0);
}

TEST(ServiceLifecycle, KeepsAnExistingConfig) {
    TempDir library;
    Poco::File(hostDataDir(library.path())).createDirectories();
    const std::string mine = "[rtp_1]\nport = 6000\nname = Studio\n";
    writeFile(hostDataDir(library.path()) + "/quorvanta-midi.cfg", mine);
    PrivateNamespace ns(library.path());
    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc.stderrText();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(kWaitDeadline), 0);
    EXPECT_EQ(readFile(hostDataDir(library.path()) + "/quorvanta-midi.cfg"), mine);
}

class ServiceSignal : public ::testing::TestWithParam<int> {};

TEST_P(ServiceSignal, EndsWithStatusZeroWithinSeconds) {
    Running r;
    ASSERT_TRUE(r.svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << r.svc.stderrText();
    // Timed from just before the signal, so the 5 s limit covers the whole shutdown.
    const auto t0 = std::chrono::steady_clock::now();
    r.svc.signal(GetParam());
    EXPECT_EQ(r.svc.waitExit(kWaitDeadline), 0) << r.svc.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServiceSignal, ::testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(ServiceLifecycle, TerminationDuringStartupWaitStillShutsDownInOrder) {
    Running r;
    // The configuration is written just before the 5 s surface wait begins.
    ASSERT_TRUE(waitUntil([&] { return Poco::File(hostDataDir(r.library.path()) + "/quorvanta-midi.cfg").exists(); }));
    // No start line yet, so the signal arrives during the surface wait.
    ASSERT_EQ(r.svc.stdoutText(), "") << "still in the wait";
    r.svc.signal(SIGTERM);
    EXPECT_EQ(r.svc.waitExit(kWaitDeadline), 0) << r.svc.stderrText();
}

TEST(ServiceLifecycle, WebPortTakenExitsWithStatusOne) {
    TempDir library;
    PrivateNamespace ns(library.path());
    std::unique_ptr<Poco::Net::ServerSocket> holder;
    ns.runInNetwork([&] {
        holder = std::make_unique<Poco::Net::ServerSocket>();
        // The holder listens on the web port inside the namespace before the service starts and
        // lives until the test ends, so the service's own bind meets a taken port.
        holder->bind(Poco::Net::SocketAddress("0.0.0.0", 9151), true, true);
        holder->listen(1);
    });
    ChildProcess svc(serviceCommand(ns));
    // No signal is sent: the service must end by itself, with status 1.
    EXPECT_EQ(svc.waitExit(kStartTimeout), 1) << svc.stderrText();
    EXPECT_NE(svc.stderrText().find("HTTP server start failed: "), std::string::npos) << svc.stderrText();
    EXPECT_EQ(svc.stdoutText(), "") << "no start line without a web server";
}

TEST(ServiceLifecycle, UnwritableDataDirectoryStillStarts) {
    Running r(PrivateNamespace::Options{true});
    ASSERT_TRUE(r.svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << r.svc.stderrText();
    EXPECT_NE(r.svc.stderrText().find("data dir create failed: "), std::string::npos) << r.svc.stderrText();
    r.svc.signal(SIGTERM);
    EXPECT_EQ(r.svc.waitExit(kWaitDeadline), 0);
}
