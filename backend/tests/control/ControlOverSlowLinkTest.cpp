// The control API in front of a console behind a slow link: a controller's move is not
// held behind the console's round trips, and its newest value wins.
#include "control/WsControlServer.h"

#include "ControlFixture.h"
#include "console/DhdClient.h"
#include "support/DelayLink.h"
#include "support/WaitUntil.h"
#include "support/WsTestClient.h"

#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Poco::JSON::Object;

namespace {

constexpr const char* kLevelPath = "/audio/mixers/0/faders/1/fader";

class ControlOverSlowLink : public ::testing::Test, protected ConsoleDesk {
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

    // A 0.5 s round trip.
    DelayLink link{console.port(), 250ms};
    const int port = freeLoopbackPort();
    WsControlServer server{port, "", &matrix, &settings, &dhd, &presets, nullptr};
};

// 30 sets over 1 s: each replaces the one still waiting and is answered at once as
// superseded; the last reaches the console within 1.5 s of being sent and nothing after
// it; a get sent behind the sets is answered within 1 s.
TEST_F(ControlOverSlowLink, AMoveOfThirtySetsEndsOnTheLastValueAndAGetIsNotHeldBehindIt) {
    WsTestClient controller(port);
    constexpr int kSets = 30;
    const auto level = [](int n) { return -10.0 - n; };
    for (int n = 0; n < kSets; ++n) {
        controller.sendText(R"({"method":"set","msgID":)" + std::to_string(100 + n) + R"(,"path":")" + kLevelPath +
                            R"(","payload":)" + std::to_string(level(n)) + "}");
        std::this_thread::sleep_for(33ms);
    }
    const auto lastSent = std::chrono::steady_clock::now();
    controller.sendText(R"({"method":"get","msgID":7,"path":"/audio/mixers/0/faders/1"})");

    // Every reply by its msgID, the get's with when it came.
    std::map<int, Object::Ptr> replies;
    std::optional<std::chrono::steady_clock::duration> getAnsweredAfter;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (replies.size() < kSets + 1 && std::chrono::steady_clock::now() < deadline) {
        const auto reply = controller.waitFor([](const Object& o) { return o.has("msgID"); }, 5s);
        if (!reply) break;
        const int id = reply->getValue<int>("msgID");
        if (id == 7) getAnsweredAfter = std::chrono::steady_clock::now() - lastSent;
        replies[id] = reply;
    }
    ASSERT_EQ(replies.size(), std::size_t(kSets + 1));
    ASSERT_TRUE(getAnsweredAfter);
    EXPECT_LE(*getAnsweredAfter, 1s) << "the get waited behind the sets";
    EXPECT_TRUE(replies[7]->getValue<bool>("success"));
    for (int n = 0; n + 1 < kSets; ++n) {
        const auto& reply = replies[100 + n];
        if (reply->getValue<bool>("success")) continue;  // it went out before the next came
        EXPECT_EQ(reply->getObject("error")->getValue<std::string>("message"), "superseded by a newer value") << n;
    }
    EXPECT_TRUE(replies[100 + kSets - 1]->getValue<bool>("success"));

    ASSERT_TRUE(console.waitFor([&] {
        const auto levels = levelsAtTheConsole();
        return !levels.empty() && levels.back() == level(kSets - 1);
    }));
    EXPECT_LE(std::chrono::steady_clock::now() - lastSent, 1500ms);
    // Once two more pings came through, everything written before them has arrived.
    const auto pings = [this] {
        std::size_t n = 0;
        for (const auto& f : console.frames()) n += (f.flags & Poco::Net::WebSocket::FRAME_OP_BITMASK) == Poco::Net::WebSocket::FRAME_OP_PING;
        return n;
    };
    const auto pinged = pings();
    ASSERT_TRUE(console.waitFor([&] { return pings() >= pinged + 2; }));
    EXPECT_EQ(levelsAtTheConsole().back(), level(kSets - 1)) << "an older value came after the last";
}

}  // namespace
