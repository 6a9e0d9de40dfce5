#include "support/FakeDhdConsole.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

constexpr auto kStartTimeout = 30s;

}  // namespace

// A console that sends a frame one byte every two seconds cannot keep the service from
// ending: SIGTERM while the client is inside that frame ends it within 5 s.
TEST(DhdShutdown, ServiceEndsWithinFiveSecondsWhileAConsoleTricklesAFrame) {
    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    PrivateNamespace ns(library.path());
    std::unique_ptr<FakeDhdConsole> console;
    ns.runInNetwork([&] { console = std::make_unique<FakeDhdConsole>(); });
    writeFile(data + "/settings.json", R"({"cores":[{"id":"desk","name":"Desk","host":")" + console->hostPort() +
                                           R"(","token":"","connMode":"dhd"}]})");

    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc.stderrText();
    ASSERT_TRUE(console->waitFor(
        [&] { return !console->requestsFor("get", "/general/_hardwareserial").empty(); }, 20s))
        << svc.stderrText();

    console->sendSlowly(R"({"method":"update","payload":{"1":{"label":")" + std::string(200, 'x') + R"("}}})", 2s);
    ASSERT_TRUE(console->waitFor([&] { return console->slowBytesSent() >= 2; }));

    const auto t0 = std::chrono::steady_clock::now();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(15s), 0) << svc.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}
