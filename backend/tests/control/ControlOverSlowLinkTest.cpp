// The control API in front of a console behind a slow link: a controller's move is not
// held behind the console's round trips, and its newest value wins.
#include "control/WsControlServer.h"

#include "ControlFixture.h"
#include "console/DhdClient.h"
#include "support/DelayLink.h"
#include "support/SteadyMove.h"
#include "support/WaitUntil.h"
#include "support/WsTestClient.h"

#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Poco::JSON::Object;

namespace {

constexpr const char* kLevelPath = "/audio/mixers/0/faders/1/fader";

// Over a link of the round trip given.
class ControlOverSlowLink : public ::testing::TestWithParam<std::chrono::milliseconds>, protected ConsoleDesk {
protected:
    void SetUp() override {
        ASSERT_TRUE(settings.upsert(core("desk", "Studio", link.hostPort())));
        ASSERT_TRUE(matrix.setFavorite("desk", 1, true));
        client = dhd.getOrCreate("desk", link.hostPort(), "").client;
        ASSERT_TRUE(waitUntil([this] { return client->picture().session != 0; }));
        server.start();
        ASSERT_TRUE(server.isRunning());
    }

    // The level of each set the console received for fader 1, in order.
    std::vector<double> levelsAtTheConsole() const {
        std::vector<double> levels;
        for (const auto& r : console.requestsFor("set", "/audio/mixers/0/faders/1/fader"))
            levels.push_back(r->getValue<double>("payload"));
        return levels;
    }

    // Sets level(n) of fader 1 with msgID 100 + n.
    void set(WsTestClient& controller, int n, double level) {
        controller.sendText(R"({"method":"set","msgID":)" + std::to_string(100 + n) + R"(,"path":")" + kLevelPath +
                            R"(","payload":)" + std::to_string(level) + "}");
    }
    // Every reply by its msgID until `count` came (or 10 s passed); `seen` is told of each as it comes.
    static std::map<int, Object::Ptr> replies(WsTestClient& controller, std::size_t count,
                                              const std::function<void(int)>& seen = nullptr) {
        std::map<int, Object::Ptr> out;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            const auto reply = controller.waitFor([](const Object& o) { return o.has("msgID"); }, 5s);
            if (!reply) break;
            const int id = reply->getValue<int>("msgID");
            if (seen) seen(id);
            out[id] = reply;
        }
        return out;
    }
    // Each set before the last either went out or was answered as replaced; the last went out.
    static void expectSentOrSuperseded(std::map<int, Object::Ptr>& replies, int sets) {
        for (int n = 0; n + 1 < sets; ++n) {
            const auto& reply = replies[100 + n];
            ASSERT_TRUE(reply) << n;
            if (reply->getValue<bool>("success")) continue;  // it went out before the next came
            EXPECT_EQ(reply->getObject("error")->getValue<std::string>("message"), "superseded by a newer value") << n;
        }
        ASSERT_TRUE(replies[100 + sets - 1]);
        EXPECT_TRUE(replies[100 + sets - 1]->getValue<bool>("success"));
    }
    std::size_t pings() const {
        std::size_t n = 0;
        for (const auto& f : console.frames())
            n += (f.flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_PING;
        return n;
    }
    // Once two more pings came through, everything written before them has arrived.
    void waitForTheLinkToEmpty() {
        const auto pinged = pings();
        ASSERT_TRUE(console.waitFor([&] { return pings() >= pinged + 2; }));
    }

    DelayLink link{console.port(), GetParam() / 2};
    const int port = freeLoopbackPort();
    WsControlServer server{port, "", &matrix, &settings, &dhd, &presets, nullptr};
};

// 30 sets over 1 s: each replaces the one still waiting and is answered at once as
// superseded; the last reaches the console within 1.5 s of being sent and nothing after
// it; a get sent behind the sets is answered within 1 s.
TEST_P(ControlOverSlowLink, AMoveOfThirtySetsEndsOnTheLastValueAndAGetIsNotHeldBehindIt) {
    WsTestClient controller(port);
    constexpr int kSets = 30;
    const auto level = [](int n) { return -10.0 - n; };
    for (int n = 0; n < kSets; ++n) {
        set(controller, n, level(n));
        std::this_thread::sleep_for(33ms);
    }
    const auto lastSent = std::chrono::steady_clock::now();
    controller.sendText(R"({"method":"get","msgID":7,"path":"/audio/mixers/0/faders/1"})");

    std::optional<std::chrono::steady_clock::duration> getAnsweredAfter;
    auto answers = replies(controller, kSets + 1, [&](int id) {
        if (id == 7) getAnsweredAfter = std::chrono::steady_clock::now() - lastSent;
    });
    ASSERT_EQ(answers.size(), std::size_t(kSets + 1));
    ASSERT_TRUE(getAnsweredAfter);
    EXPECT_LE(*getAnsweredAfter, 1s) << "the get waited behind the sets";
    EXPECT_TRUE(answers[7]->getValue<bool>("success"));
    expectSentOrSuperseded(answers, kSets);

    ASSERT_TRUE(console.waitFor([&] {
        const auto levels = levelsAtTheConsole();
        return !levels.empty() && levels.back() == level(kSets - 1);
    }));
    EXPECT_LE(std::chrono::steady_clock::now() - lastSent, 1500ms);
    waitForTheLinkToEmpty();
    EXPECT_EQ(levelsAtTheConsole().back(), level(kSets - 1)) << "an older value came after the last";
}

// A controller moving a fader 50 sets a second for 3 s: the console gets the newest value
// of every round trip while the hand moves, in order, and ends on the last.
TEST_P(ControlOverSlowLink, ASteadyMoveReachesTheConsoleEveryRoundTrip) {
    WsTestClient controller(port);
    SteadyMove move(GetParam());
    const auto level = [](int n) { return -10.0 - 0.25 * n; };
    move.run([&](int n) {
        set(controller, n, level(n));
        return level(n);
    });
    auto answers = replies(controller, static_cast<std::size_t>(move.count()));
    expectSentOrSuperseded(answers, move.count());
    ASSERT_TRUE(console.waitFor([&] {
        const auto levels = levelsAtTheConsole();
        return !levels.empty() && levels.back() == level(move.count() - 1);
    }));
    waitForTheLinkToEmpty();
    std::vector<SteadyMove::Value> got;
    for (const auto& [at, value] : console.numbersSetAt(kLevelPath)) got.push_back({at, value});
    EXPECT_EQ(move.faults(got), "");
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, ControlOverSlowLink, testing::Values(50ms, 500ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

}  // namespace
