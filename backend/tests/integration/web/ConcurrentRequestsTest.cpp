#include "WebApiFixture.h"

#include "control/WsControlServer.h"
#include "support/WsTestClient.h"

#include <latch>
#include <map>
#include <thread>

// Requests that arrive at the same moment, as from two browser tabs or a careless
// script: each one is applied whole, and the service ends in a state one of them
// asked for.

namespace {

constexpr int kRounds = 30;
constexpr int kDeleteRounds = 40;
// Enough for a few hundred answers per case: a wrong one came in about one of a hundred.
constexpr int kAnswerRounds = 75;

class ConcurrentRequests : public WebApi {
protected:
    // The calls' answers, in their order; the calls all start at once.
    std::vector<HttpReply> together(const std::vector<HttpCall>& calls) {
        std::vector<HttpReply> replies(calls.size());
        std::latch ready(static_cast<std::ptrdiff_t>(calls.size()));
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < calls.size(); ++i)
            threads.emplace_back([&, i] {
                ready.arrive_and_wait();
                replies[i] = httpCall("127.0.0.1", kPort, calls[i]);
            });
        for (auto& t : threads) t.join();
        return replies;
    }
};

HttpCall request(const std::string& method, const std::string& path, const std::string& body = "") {
    return {method, path, body, {}, ""};
}

// How many answers had each status, as "200 x 297, 500 x 3".
std::string countedText(const std::map<int, int>& counted) {
    std::string text;
    for (const auto& [status, count] : counted)
        text += (text.empty() ? "" : ", ") + std::to_string(status) + " x " + std::to_string(count);
    return text;
}

}  // namespace

// Twelve changes of the control API at once: the server listens on the port the settings
// hold, and takes the token they hold.
TEST_F(ConcurrentRequests, TheControlApiRunsAsItsStoredSettingsSay) {
    ASSERT_TRUE(settings->setWsApi({true, 9400, "start"}));
    WsControlServer control(9400, "start", matrix.get(), settings.get(), &dhd, presets.get(), nullptr);
    control.start();
    AppState s = state();
    s.wsControl = &control;
    serve(s);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<HttpCall> calls;
        for (int i = 0; i < 12; ++i)
            calls.push_back(request("POST", "/api/wsapi",
                                    R"({"enabled":true,"port":)" + std::to_string(9401 + i % 3) + R"(,"token":"r)" +
                                        std::to_string(round) + "-" + std::to_string(i) + "\"}"));
        for (const auto& r : together(calls)) EXPECT_EQ(r.status, 200) << r.body;
        const SettingsStore::WsApiConfig stored = settings->wsApi();
        EXPECT_TRUE(control.isRunning()) << "round " << round;
        EXPECT_EQ(control.port(), stored.port) << "round " << round;
        EXPECT_EQ(tryHandshake(stored.port, "/api/ws?token=" + stored.token).status, 101)
            << "round " << round << ": the stored token on the stored port";
        if (HasFailure()) break;
    }
    control.stop();
}

// Edits of one core's fields at once, each naming one key: every one of them lands.
TEST_F(ConcurrentRequests, EditsOfOneCoreEachLand) {
    serve();
    ASSERT_EQ(call("POST", "/api/cores", R"({"id":"desk","label":"Desk","host":"10.0.0.1"})").status, 200);
    for (int round = 1; round <= kRounds; ++round) {
        const std::string n = std::to_string(round);
        const std::string mode = round % 2 ? "ember" : "dhd";
        for (const auto& r : together({request("PUT", "/api/cores/desk", R"({"label":"Desk )" + n + "\"}"),
                                       request("PUT", "/api/cores/desk", R"({"host":"10.0.)" + n + ".1\"}"),
                                       request("PUT", "/api/cores/desk", R"({"token":"t)" + n + "\"}"),
                                       request("PUT", "/api/cores/desk", R"({"connMode":")" + mode + "\"}"),
                                       request("PUT", "/api/cores/desk", R"({"sortOrder":)" + n + "}")}))
            EXPECT_EQ(answerOf(r), (Answer{200, R"({"ok":true})"}));
        const auto cores = settings->list();
        ASSERT_EQ(cores.size(), 1u);
        EXPECT_EQ(cores[0].label, "Desk " + n) << "round " << round;
        EXPECT_EQ(cores[0].host, "10.0." + n + ".1") << "round " << round;
        EXPECT_EQ(cores[0].token, "t" + n) << "round " << round;
        EXPECT_EQ(cores[0].connMode, mode) << "round " << round;
        EXPECT_EQ(cores[0].sortOrder, round) << "round " << round;
        if (HasFailure()) break;
    }
}

// Deletes of one core, and of one preset, at once: each answers that it is gone or
// was not there, never that the delete failed.
TEST_F(ConcurrentRequests, RacingDeletesAnswerGoneOrNotFound) {
    serve();
    for (int round = 0; round < kDeleteRounds; ++round) {
        const bool preset = round % 8 == 0;
        ASSERT_EQ(call("POST", "/api/cores", R"({"id":"gone","host":"10.0.0.9"})").status, 200);
        if (preset) {
            ASSERT_EQ(call("POST", "/api/mapper-presets", R"({"name":"gone"})").status, 200);
        }
        std::vector<HttpCall> calls;
        for (int i = 0; i < 16; ++i)
            calls.push_back(request("DELETE", preset && i % 2 ? "/api/mapper-presets/gone" : "/api/cores/gone"));
        for (const auto& r : together(calls))
            EXPECT_TRUE(r.status == 200 || r.status == 404) << "round " << round << ": " << r.status << " " << r.body;
        EXPECT_TRUE(settings->list().empty());
        EXPECT_TRUE(presets->list().empty());
        if (HasFailure()) break;
    }
}

// Surface and routing changes beside other settings writes: each answers whether what it
// asked for holds afterwards, however many other changes the store saves meanwhile. A
// surface without a record is on no route, and a route not stored is cleared already.
TEST_F(ConcurrentRequests, SurfaceAndRoutingChangesAnswerWhatHolds) {
    serve();
    const HttpCall noRouting = request("POST", "/api/surface", R"({"portIn":-1,"kind":"rtp","name":"Nobody"})");
    const HttpCall clearMissing = request("POST", "/api/routing", R"({"kindA":"usb","nameA":"Nowhere"})");
    const HttpCall clearStored = request("POST", "/api/routing", R"({"kindA":"usb","nameA":"Desk"})");
    const struct Case {
        const char* name;
        std::vector<HttpCall> calls;
        bool stored;  // the route usb "Desk" is stored before each round
    } cases[] = {
        {"No Routing of a surface without a record, beside settings writes",
         {noRouting, noRouting, noRouting, noRouting}, false},
        {"clearing a route that is not stored, beside settings writes",
         {clearMissing, clearMissing, clearMissing, clearMissing}, false},
        {"eight clears of one stored route", std::vector<HttpCall>(8, clearStored), true},
    };
    for (const auto& c : cases) {
        std::map<int, int> counted;
        int asked = 0;
        for (int round = 0; round < kAnswerRounds; ++round) {
            if (c.stored) {
                ASSERT_TRUE(settings->saveRoute({"usb", "Desk", "rtp", "Peer"}));
            }
            std::vector<HttpCall> calls = c.calls;
            for (int i = 0; i < 4; ++i)
                calls.push_back(request("POST", "/api/cores", R"({"id":"w)" + std::to_string(i) + R"(","label":"r)" +
                                                                  std::to_string(round) + "\"}"));
            const auto replies = together(calls);
            for (std::size_t i = 0; i < c.calls.size(); ++i) ++counted[replies[i].status];
            asked += static_cast<int>(c.calls.size());
            EXPECT_TRUE(settings->listRoutes().empty()) << c.name << ", round " << round;
        }
        EXPECT_EQ(counted[200], asked) << c.name << ": " << countedText(counted);
    }
    EXPECT_TRUE(settings->listSurfaces().empty()) << "No Routing created no record";
}
