#include "support/FakeDhdConsole.h"
#include "support/HttpCall.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"

#include <Poco/File.h>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;

namespace {

constexpr auto kStartTimeout = 30s;
constexpr int kWebPort = 9151;
constexpr int kControlPort = 9255;

}  // namespace

// An older "settings.json" holds core "desk" twice, each record naming its own console.
// The mapping (fader select), the web layer's commands and the control API all reach
// the first record's console through one client; the second console is never dialled.
TEST(DuplicateCoreIdService, EveryPartReachesTheFirstRecordsConsoleThroughOneClient) {
    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    PrivateNamespace ns(library.path());
    std::unique_ptr<FakeDhdConsole> first, second;
    ns.runInNetwork([&] {
        first = std::make_unique<FakeDhdConsole>();
        second = std::make_unique<FakeDhdConsole>();
    });
    writeFile(data + "/settings.json",
              R"({"cores":[{"id":"desk","label":"Desk","host":")" + first->hostPort() +
                  R"(","connMode":"dhd","faderSel":true},)" + R"({"id":"desk","label":"Old desk","host":")" +
                  second->hostPort() + R"(","connMode":"dhd","faderSel":true}],)" +
                  R"("wsapi":{"enabled":true,"port":9255,"token":""}})");
    writeFile(data + "/matrix.json", R"({"connections":[],"favoriteChannels":[{"coreId":"desk","faderId":1}]})");

    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, kStartTimeout)) << svc.stderrText();

    // Fader select: "Mic 2" is off above the threshold, which the first sight of the console
    // leaves as found; once it moves, the mapping switches it on. It moves until then, since
    // a move before the mapping's first sight is only part of what that sight finds.
    const auto switchedOn = [&] { return !first->requestsFor("set", "/audio/mixers/0/faders/2/on").empty(); };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int step = 0; !switchedOn() && std::chrono::steady_clock::now() < deadline; ++step) {
        if (first->openConnection() != 0)
            first->pushUpdate(2, R"({"fader":)" + std::to_string(-20 + step % 10) + "}");
        first->waitFor(switchedOn, 500ms);
    }
    EXPECT_TRUE(switchedOn()) << svc.stderrText();

    ns.runInNetwork([&] {
        HttpCall call;
        call.method = "POST";
        call.path = "/api/dhd/desk/fader";
        call.body = R"({"id":1,"db":-7})";
        call.headers = {{"Content-Type", "application/json"}};
        EXPECT_EQ(httpCall("127.0.0.1", kWebPort, call).status, 200);

        WsTestClient control(kControlPort);
        auto reply = control.request(
            R"({"method":"set","msgID":5,"path":"/audio/mixers/0/faders/1/on","payload":false})");
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->getValue<bool>("success")) << reply->get("error").toString();
    });
    EXPECT_TRUE(first->waitFor(
        [&] { return !first->requestsFor("set", "/audio/mixers/0/faders/1/fader").empty(); }))
        << "the web layer's command";
    EXPECT_TRUE(first->waitFor([&] { return !first->requestsFor("set", "/audio/mixers/0/faders/1/on").empty(); }))
        << "the control API's command";

    EXPECT_EQ(first->connections(), 1) << "one client for the core, never replaced";
    EXPECT_EQ(second->connections(), 0);
    svc.signal(SIGTERM);
    EXPECT_EQ(svc.waitExit(15s), 0) << svc.stderrText();
}
