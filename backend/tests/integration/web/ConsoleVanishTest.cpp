#include "WebApiFixture.h"

#include "console/DhdClient.h"
#include "support/FakeDhdConsole.h"
#include "support/ServiceHarness.h"
#include "support/VethLink.h"
#include "support/WaitUntil.h"

#include <Poco/JSON/Parser.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

const std::string kOffline = R"({"error":"core offline"})";

// The TCP connections of the calling thread's network whose far end is this port,
// listening sockets aside.
std::size_t connectionsTo(int port) {
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t n = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = remote.find(':');
        if (state != "0A" && colon != std::string::npos && std::stoi(remote.substr(colon + 1), nullptr, 16) == port)
            ++n;
    }
    return n;
}

// A console in a network of its own behind a veth pair, as a studio meets one: its link
// goes down with no reset and no ICMP, as when a cable is pulled or a switch dies, and
// comes back later. The web port answers over loopback.
class ConsoleVanish : public WebApi {
protected:
    void SetUp() override {
        WebApi::SetUp();
        if (HasFatalFailure()) return;
        consoleSide = std::make_unique<PrivateNamespace>(consoleLibrary.path());
        VethLink::create(0, consoleSide->holderPid());
        consoleSide->runInNetwork([&] { console = std::make_unique<FakeDhdConsole>(VethLink::kFarAddress); });
        ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console->hostPort(), "", "dhd", 0}));
        entry = dhd.getOrCreate("desk", console->hostPort(), "");
        ASSERT_TRUE(waitUntil([&] { return entry.client->picture().session != 0; }));
        serve();
    }

    void TearDown() override {
        WebApi::TearDown();
        dhd.stopAll();
        console.reset();
    }

    void setLink(bool up) { VethLink::setFarSideUp(consoleSide->holderPid(), up); }

    // "connected" as the cores listing shows it.
    bool listedConnected() {
        const auto list = Poco::JSON::Parser().parse(call("GET", "/api/cores").body).extract<Poco::JSON::Array::Ptr>();
        return list->getObject(0)->optValue<bool>("connected", false);
    }

    std::size_t sets(const std::string& path) {
        return console->requestsFor("set", "/audio/mixers/0/faders/" + path).size();
    }

    TempDir consoleLibrary;
    std::unique_ptr<PrivateNamespace> consoleSide;
    std::unique_ptr<FakeDhdConsole> console;
    DhdManager::Entry entry;
};

TEST_F(ConsoleVanish, ASilentlyGoneConsoleIsSeenAtOnceAndNothingReachesItLate) {
    ASSERT_EQ(answerOf(call("POST", "/api/dhd/desk/fader", R"({"id":1,"db":-12})")), (Answer{200, R"({"ok":true})"}));
    ASSERT_TRUE(console->waitFor([&] { return sets("1/fader") == 1; }));
    ASSERT_TRUE(listedConnected());

    setLink(false);
    const auto down = std::chrono::steady_clock::now();
    // Given before the client can know: whatever the answer, it must not arrive when the
    // link returns.
    call("POST", "/api/dhd/desk/on", R"({"id":1,"on":false})");
    ASSERT_TRUE(waitUntil([&] { return !listedConnected(); }, 20s));
    EXPECT_LT(std::chrono::steady_clock::now() - down, 5s);
    EXPECT_EQ(entry.client->cause(), "no answer");

    // During the outage and in the reconnect gaps: answered with the error, nothing queued.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(answerOf(call("POST", "/api/dhd/desk/fader", R"({"id":1,"db":-144})")), (Answer{503, kOffline}));
        EXPECT_EQ(answerOf(call("POST", "/api/dhd/desk/on", R"({"id":2,"on":false})")), (Answer{503, kOffline}));
        EXPECT_EQ(answerOf(call("POST", "/api/dhd/desk/pfl", R"({"id":1,"pfl1":true})")), (Answer{503, kOffline}));
        // The link returns at once: what the kernel still holds for the console's address
        // goes out then, and must not carry the command given as the link went.
        // The client waits 3 s before it connects again: these rounds stay inside that gap.
        if (round == 0) setLink(true);
        std::this_thread::sleep_for(500ms);
    }

    ASSERT_TRUE(waitUntil([&] { return entry.client->picture().session != 0; }, 40s));
    EXPECT_TRUE(listedConnected());
    ASSERT_EQ(call("POST", "/api/dhd/desk/pfl", R"({"id":2,"pfl1":true})").status, 200);
    ASSERT_TRUE(console->waitFor([&] { return sets("2/pfl1") == 1; }));
    EXPECT_EQ(connectionsTo(console->port()), 1u)
        << "the gone session's connection, with what it held unsent, is no more";
    EXPECT_EQ(sets("1/on"), 0u);
    EXPECT_EQ(sets("1/fader"), 1u);
    EXPECT_EQ(sets("2/on"), 0u);
    EXPECT_EQ(sets("1/pfl1"), 0u);
    EXPECT_EQ(console->faderObject(1)->getValue<double>("fader"), -12.0);
    EXPECT_TRUE(console->faderObject(1)->getValue<bool>("on"));
}

}  // namespace
