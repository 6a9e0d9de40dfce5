#include "support/ServiceHarness.h"
#include "support/SilentNameServer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

// A studio whose name server is down cannot hold the service's stop: with a DHD and an
// Ember+ core named by host name, both lookups waiting, SIGTERM ends it within 2 s.
TEST(NameServerShutdown, ServiceEndsWithinTwoSecondsWhileHostNameLookupsGoUnanswered) {
    TempDir library;
    TempDir scratch;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    PrivateNamespace ns(library.path());
    SilentNameServer names(ns, scratch.path());
    writeFile(data + "/settings.json",
              R"({"cores":[{"id":"desk","name":"Desk","host":"desk.studio.example:80","token":"","connMode":"dhd"},)"
              R"({"id":"studio2","name":"Studio 2","host":"provider.studio.example:9000","connMode":"ember"}]})");

    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, 30s)) << svc.stderrText();
    // Both clients ask, and wait.
    ASSERT_TRUE(waitUntil([&] { return names.asked("desk.studio.example") && names.asked("provider.studio.example"); },
                          10s))
        << names.queries();

    const auto t0 = std::chrono::steady_clock::now();
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(30s), 0) << svc.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}
