#include "WebApiFixture.h"

#include "console/DhdClient.h"
#include "console/EmberPlusClient.h"
#include "support/EmberTestProvider.h"
#include "support/RequirePart.h"
#include "support/WaitUntil.h"
#include "support/BusLines.h"
#include "support/DelayLink.h"
#include "support/FakeDhdConsole.h"
#include "support/NodeEmberProvider.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/VethLink.h"

#include <Poco/JSON/Parser.h>

#include <cstdio>
#include <future>

namespace {

using namespace std::chrono_literals;

const std::string kOk = R"({"ok":true})";

std::string levelRefused(const char* key) {
    return std::string(R"({"error":"\")") + key + R"(\" must be a level from -200 to 50 dB"})";
}
std::string switchRefused(const char* key) {
    return std::string(R"({"error":"\")") + key + R"(\" must be true or false"})";
}

struct CommandCase {
    const char* command;
    std::string body;
    Answer expected;
};

// Bodies no console may see: each is refused with 400 and sends nothing.
const std::vector<CommandCase> kRefusedBodies = {
    {"fader", R"({"id":1,"db":51})", {400, levelRefused("db")}},
    {"fader", R"({"id":1,"db":-200.5})", {400, levelRefused("db")}},
    {"fader", R"({"id":1,"db":1e999})", {400, ""}},  // the JSON parser refuses it already
    {"fader", R"({"id":1,"db":"-inf"})", {400, levelRefused("db")}},
    {"fader", R"({"id":1,"db":"nan"})", {400, levelRefused("db")}},
    {"fader", R"({"id":1,"db":"loud"})", {400, levelRefused("db")}},
    {"fader", R"({"id":1,"db":true})", {400, levelRefused("db")}},
    {"fader", R"({"id":1,"db":null})", {400, levelRefused("db")}},
    {"fader", R"({"id":1})", {400, levelRefused("db")}},
    {"fader", R"({"id":"one","db":-6})", {400, ""}},
    {"on", R"({"id":1,"on":1})", {400, switchRefused("on")}},
    {"on", R"({"id":1,"on":"true"})", {400, switchRefused("on")}},
    {"on", R"({"id":1,"on":null})", {400, switchRefused("on")}},
    {"on", R"({"id":1})", {400, switchRefused("on")}},
    {"pfl", R"({"id":1,"pfl":true})", {400, switchRefused("pfl1")}},
    {"pfl", R"({"id":1,"pfl1":0})", {400, switchRefused("pfl1")}},
    {"pfl", "", {400, R"({"error":"Data error: missing or oversized Content-Length"})"}},
    {"pfl", "[true]", {400, ""}},
    {"pfl", "{", {400, ""}},
};

// Every command with an id that is no integer of 0 or more: -1 would reach the console
// as ".../faders/-1/...", 2.9 would move fader 2, true fader 1.
std::vector<CommandCase> refusedIds() {
    const Answer refused{400, R"({"error":"\"id\" must be an integer of 0 or more"})"};
    std::vector<CommandCase> cases;
    for (const auto& [command, value] : {std::pair<const char*, const char*>{"fader", R"("db":-6)"},
                                         {"on", R"("on":true)"},
                                         {"pfl", R"("pfl1":true)"}}) {
        for (const char* id : {"-1", "2.9", "true", "false", R"("2")", "null", "2147483648", "[1]", "{}"})
            cases.push_back({command, std::string(R"({"id":)") + id + "," + value + "}", refused});
        cases.push_back({command, std::string("{") + value + "}", refused});
    }
    return cases;
}

void expectAnswers(WebApi& api, const std::string& prefix, const std::vector<CommandCase>& cases) {
    for (const auto& c : cases) {
        const HttpReply r = api.call("POST", prefix + c.command, c.body);
        EXPECT_EQ(r.contentType, "application/json");
        if (c.expected.body.empty())
            EXPECT_EQ(r.status, c.expected.status) << c.command << " " << c.body << " " << r.body;
        else
            EXPECT_EQ(answerOf(r), c.expected) << c.command << " " << c.body;
    }
}

class DhdCommands : public WebApi {
protected:
    void SetUp() override {
        WebApi::SetUp();
        if (HasFatalFailure()) return;
        console = std::make_unique<FakeDhdConsole>();
        ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console->hostPort(), "", "dhd", 0}));
        entry = dhd.getOrCreate("desk", console->hostPort(), "");
        ASSERT_TRUE(waitUntil([&] { return entry.client->snapshot().size() == 3; }));
        serve();
    }
    std::size_t setCount() {
        std::size_t n = 0;
        for (const auto& r : console->requests())
            if (r->optValue<std::string>("method", "") == "set") ++n;
        return n;
    }
    bool sent(const std::string& path) {
        return console->waitFor([&] { return !console->requestsFor("set", path).empty(); });
    }

    std::unique_ptr<FakeDhdConsole> console;
    DhdManager::Entry entry;
};

TEST_F(DhdCommands, ReachTheConsole) {
    EXPECT_EQ(answerOf(call("POST", "/api/dhd/desk/fader", R"({"id":1,"db":-10.5})")), (Answer{200, kOk}));
    ASSERT_TRUE(sent("/audio/mixers/0/faders/1/fader"));
    EXPECT_EQ(console->requestsFor("set", "/audio/mixers/0/faders/1/fader")[0]->getValue<double>("payload"), -10.5);
    EXPECT_EQ(answerOf(call("POST", "/api/dhd/desk/on", R"({"id":2,"on":true})")), (Answer{200, kOk}));
    ASSERT_TRUE(sent("/audio/mixers/0/faders/2/on"));
    EXPECT_TRUE(console->requestsFor("set", "/audio/mixers/0/faders/2/on")[0]->getValue<bool>("payload"));
    EXPECT_EQ(answerOf(call("POST", "/api/dhd/desk/pfl", R"({"id":1,"pfl1":true})")), (Answer{200, kOk}));
    ASSERT_TRUE(sent("/audio/mixers/0/faders/1/pfl1"));
    // The ends of the range are levels.
    EXPECT_EQ(call("POST", "/api/dhd/desk/fader", R"({"id":2,"db":-200})").status, 200);
    EXPECT_EQ(call("POST", "/api/dhd/desk/fader", R"({"id":2,"db":"50"})").status, 200);
}

// The console behind a path with a 0.5 s round trip: every command is answered 200 once it
// went out, and reaches the console. When the path dies, a command is answered "no answer"
// within about its window and never reaches the console when the path comes back.
TEST_F(DhdCommands, AnswerByWhatBecameOfTheCommandOnASlowPath) {
    DelayLink link(console->port(), 250ms);
    ASSERT_TRUE(settings->upsert({"far", "dhd", "Far", link.hostPort(), "", "dhd", 0}));
    const auto far = dhd.getOrCreate("far", link.hostPort(), "");
    ASSERT_TRUE(waitUntil([&] { return far.client->picture().session != 0; }));
    const auto levels = [&] {
        std::vector<double> seen;
        for (const auto& r : console->requestsFor("set", "/audio/mixers/0/faders/3/fader"))
            seen.push_back(r->getValue<double>("payload"));
        return seen;
    };
    for (int n = 1; n <= 10; ++n) {
        const std::string body = R"({"id":3,"db":-)" + std::to_string(n) + "}";
        EXPECT_EQ(answerOf(call("POST", "/api/dhd/far/fader", body)), (Answer{200, kOk})) << n;
        EXPECT_TRUE(console->waitFor([&] { return levels().size() == static_cast<std::size_t>(n); })) << n;
    }

    link.cut();
    const auto given = std::chrono::steady_clock::now();
    EXPECT_EQ(answerOf(call("POST", "/api/dhd/far/fader", R"({"id":3,"db":-40})")),
              (Answer{504, R"({"error":"no answer"})"}));
    EXPECT_LT(std::chrono::steady_clock::now() - given, 3s);
    link.restore();
    ASSERT_TRUE(console->waitFor([&] { return link.heldBytes() == 0; }));
    // A command given now reaches the console after anything written before it.
    EXPECT_EQ(answerOf(call("POST", "/api/dhd/far/fader", R"({"id":3,"db":-41})")), (Answer{200, kOk}));
    ASSERT_TRUE(console->waitFor([&] { return levels().size() == 11u; }));
    EXPECT_EQ(levels().back(), -41.0) << "the one given while the path was dead never went";
}

// A console that takes in one byte a second while the client has pongs to write: its
// session ends on the frame that cannot be written whole, a command is answered within
// about its window, and the web port meanwhile serves loopback's pages at once.
TEST_F(DhdCommands, ConsoleReadingAByteASecondHoldsNoCaller) {
    const auto before = entry.client->picture().session;
    ASSERT_NE(before, 0u);
    // It stays away once its session ends, so the state keeps why.
    console->setRefuseHandshake(true);
    console->readSlowly();
    const auto given = std::chrono::steady_clock::now();
    auto command = std::async(std::launch::async, [&] {
        const HttpReply r = call("POST", "/api/dhd/desk/fader", R"({"id":1,"db":-30})");
        return std::make_pair(r, std::chrono::steady_clock::now() - given);
    });
    int pages = 0;
    do {
        const auto asked = std::chrono::steady_clock::now();
        const HttpReply page = call("GET", "/api/cores");
        EXPECT_EQ(page.status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "page " << pages;
        ++pages;
    } while (command.wait_for(50ms) != std::future_status::ready);
    const auto [reply, took] = command.get();
    EXPECT_TRUE(answerOf(reply) == (Answer{504, R"({"error":"no answer"})"}) ||
                answerOf(reply) == (Answer{503, R"({"error":"core offline"})"}))
        << reply.status << " " << reply.body;
    EXPECT_LT(took, 2s);

    // Its session ends on the first frame it cannot take in whole, and the page says so
    // with the cause. Reaching that frame means answering tens of thousands of pings
    // first, which a busy machine with the sanitizer build takes seconds for.
    EXPECT_TRUE(waitUntil([&] { return entry.client->picture().session != before; }))
        << "the slow console holds its session";
    const auto deskState = [&] {
        const auto cores =
            Poco::JSON::Parser().parse(call("GET", "/api/cores").body).extract<Poco::JSON::Array::Ptr>();
        return cores->size() == 1 ? cores->getObject(0) : nullptr;
    };
    EXPECT_TRUE(waitUntil([&] {
        const auto desk = deskState();
        return desk && !desk->optValue<bool>("connected", true) && desk->optValue<std::string>("cause", "") != "";
    })) << call("GET", "/api/cores").body;
    EXPECT_EQ(entry.client->picture().session, 0u);
}

TEST_F(DhdCommands, UnusableValuesNeverReachTheConsole) {
    expectAnswers(*this, "/api/dhd/desk/", kRefusedBodies);
    expectAnswers(*this, "/api/dhd/desk/", refusedIds());
    // A command that is accepted afterwards is the only one the console ever sees.
    ASSERT_EQ(call("POST", "/api/dhd/desk/on", R"({"id":10,"on":false})").status, 200);
    ASSERT_TRUE(sent("/audio/mixers/0/faders/10/on"));
    EXPECT_EQ(setCount(), 1u);
    EXPECT_EQ(entry.client->snapshot()[0].fader, -10.0) << "the cached level is untouched too";
}

TEST_F(DhdCommands, OnlyDhdCoresWithAClient) {
    ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", console->hostPort(), "tok", "ember", 0}));
    ASSERT_TRUE(settings->upsert({"later", "dhd", "Later", console->hostPort(), "", "dhd", 0}));
    // A DHD client still running under a core now stored as Ember+ is not worked through.
    dhd.getOrCreate("emb", console->hostPort(), "tok");
    struct Case {
        std::string path;
        Answer expected;
    } cases[] = {
        {"/api/dhd/emb/fader", {404, R"({"error":"core is not a DHD console"})"}},
        {"/api/dhd/later/on", {404, R"({"error":"core not found"})"}},
        {"/api/dhd/nobody/pfl", {404, R"({"error":"core not found"})"}},
        {"/api/ember/desk/fader", {404, R"({"error":"core is not an Ember+ provider"})"}},
        {"/api/ember/emb/fader", {404, R"({"error":"core not found"})"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(answerOf(call("POST", c.path, R"({"id":1,"db":-3,"on":true,"pfl1":true})")), c.expected) << c.path;
    EXPECT_FALSE(ember.get("emb").client) << "commands never make a client";
    EXPECT_FALSE(dhd.get("later").client);
    EXPECT_EQ(setCount(), 0u);
}

TEST_F(DhdCommands, WithoutManagers) {
    stop();
    AppState s = state();
    s.dhd = nullptr;
    s.ember = nullptr;
    serve(s);
    EXPECT_EQ(answerOf(call("POST", "/api/dhd/desk/fader", R"({"id":1,"db":-3})")),
              (Answer{503, R"({"error":"dhd not available"})"}));
    EXPECT_EQ(answerOf(call("POST", "/api/ember/desk/fader", R"({"id":1,"db":-3})")),
              (Answer{503, R"({"error":"ember not available"})"}));
}

// Against the independent node-emberplus provider: the commands reach it, and it reports
// the new values back.
TEST_F(WebApi, EmberCommandsReachTheProvider) {
    QV_REQUIRE_PART(NodeEmberProvider::unavailable());
    NodeEmberProvider provider(4, false);
    const std::string host = "127.0.0.1:" + std::to_string(provider.port());
    ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", host, "", "ember", 0}));
    const auto entry = ember.getOrCreate("emb", host);
    ASSERT_TRUE(waitUntil([&] { return entry.client->snapshot().size() == 4; }, 30s));
    serve();
    EXPECT_EQ(answerOf(call("POST", "/api/ember/emb/fader", R"({"id":1,"db":-12.5})")), (Answer{200, kOk}));
    EXPECT_EQ(answerOf(call("POST", "/api/ember/emb/on", R"({"id":2,"on":true})")), (Answer{200, kOk}));
    EXPECT_EQ(answerOf(call("POST", "/api/ember/emb/pfl", R"({"id":3,"pfl1":true})")), (Answer{200, kOk}));
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto ch = entry.client->snapshot();
            return ch.size() == 4 && ch[1].fader == -12.5 && ch[2].on && ch[3].pfl;
        }));
    const auto before = entry.client->snapshot();
    expectAnswers(*this, "/api/ember/emb/", kRefusedBodies);
    expectAnswers(*this, "/api/ember/emb/", refusedIds());
    // An accepted command after the refused ones; had any of them gone out, the provider
    // would have reported it by the time this one comes back.
    ASSERT_EQ(call("POST", "/api/ember/emb/fader", R"({"id":0,"db":-1})").status, 200);
    ASSERT_TRUE(waitUntil([&] { return entry.client->snapshot()[0].fader == -1.0; }));
    const auto after = entry.client->snapshot();
    for (std::size_t i = 1; i < after.size(); ++i) {
        EXPECT_EQ(after[i].fader, before[i].fader) << i;
        EXPECT_EQ(after[i].on, before[i].on) << i;
        EXPECT_EQ(after[i].pfl, before[i].pfl) << i;
    }

    // A channel the provider lacks is not found; a provider gone leaves nothing to send to.
    EXPECT_EQ(answerOf(call("POST", "/api/ember/emb/on", R"({"id":4,"on":true})")),
              (Answer{404, R"({"error":"channel not found"})"}));
    provider.kill();
    ASSERT_TRUE(waitUntil([&] { return !entry.client->live(); }));
    for (const char* command : {"fader", "on", "pfl"})
        EXPECT_EQ(answerOf(call("POST", std::string("/api/ember/emb/") + command,
                                R"({"id":1,"db":-3,"on":true,"pfl1":true})")),
                  (Answer{503, R"({"error":"core offline"})"}))
            << command;
}

// A command a listed channel cannot take is refused with its reason, never "channel not found".
TEST_F(WebApi, EmberCommandsAChannelCannotTakeAreRefusedWithTheirReason) {
    using T = EmberTestProvider;
    EmberTestProvider provider;
    provider.addNode({1}, "mixer");
    provider.addNode({1, 1}, "ch1");
    provider.addParam({1, 1, 2}, "fader", T::integer(-320), T::Traits{32, T::integer(-4096), T::integer(320), {}});
    provider.addParam({1, 1, 3}, "Mute", T::boolean(false));
    const std::string host = "127.0.0.1:" + std::to_string(provider.port());
    ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", host, "", "ember", 0}));
    const auto entry = ember.getOrCreate("emb", host);
    ASSERT_TRUE(waitUntil([&] { return entry.client->live() && entry.client->snapshot().size() == 1; }));
    serve();
    EXPECT_EQ(answerOf(call("POST", "/api/ember/emb/on", R"({"id":0,"on":true})")),
              (Answer{400, R"({"error":"this channel has no on switch"})"}));
    EXPECT_EQ(answerOf(call("POST", "/api/ember/emb/pfl", R"({"id":0,"pfl1":true})")),
              (Answer{400, R"({"error":"this channel has no PFL switch"})"}));
    EXPECT_EQ(answerOf(call("POST", "/api/ember/emb/fader", R"({"id":0,"db":12})")),
              (Answer{400, R"({"error":"level outside the console's range of -128 to 10 dB"})"}));
    EXPECT_FALSE(provider.lastSet({1, 1, 2}).has_value());
    EXPECT_EQ(answerOf(call("POST", "/api/ember/emb/fader", R"({"id":0,"db":-10})")), (Answer{200, kOk}));
    ASSERT_TRUE(provider.waitUntil([&] { return provider.lastSet({1, 1, 2}).has_value(); }));
    EXPECT_EQ(provider.lastSet({1, 1, 2})->integer, -320);
}

// The TCP connections of this network to an address, as `ss` lists them.
int connectionsTo(const std::string& address) {
    FILE* out = ::popen(("ss -Htn dst " + address + " 2>/dev/null").c_str(), "r");
    if (!out) return -1;
    int lines = 0;
    for (int c; (c = std::fgetc(out)) != EOF;) lines += c == '\n';
    return ::pclose(out) == 0 ? lines : -1;
}

// The provider in a namespace of its own behind a veth pair whose link dies without a word:
// the client notices within 5 s, commands in the outage are refused, and the one given just
// as the link went is answered "no answer" and never reaches the provider, not even when
// the link comes back.
TEST_F(WebApi, EmberProviderThatVanishesSilently) {
    QV_REQUIRE_PART(NodeEmberProvider::unavailable());
    TempDir farLibrary;
    PrivateNamespace far(farLibrary.path());
    VethLink::create(0, far.holderPid());
    NodeEmberProvider provider(4, false, {far.holderPid(), VethLink::kFarAddress});
    ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", provider.hostPort(), "", "ember", 0}));
    const auto entry = ember.getOrCreate("emb", provider.hostPort());
    ASSERT_TRUE(waitUntil([&] { return entry.client->live() && entry.client->snapshot().size() == 4; }, 30s));
    serve();
    ASSERT_EQ(answerOf(call("POST", "/api/ember/emb/fader", R"({"id":0,"db":-12.5})")), (Answer{200, kOk}));
    ASSERT_TRUE(waitUntil([&] { return entry.client->snapshot()[0].fader == -12.5; }));
    const double before = entry.client->snapshot()[1].fader;

    VethLink::setFarSideUp(far.holderPid(), false);
    const auto down = std::chrono::steady_clock::now();
    // Given before the loss can be known: no keep-alive sent after it is answered, so it
    // dies unsent, and its caller is told.
    EXPECT_EQ(answerOf(call("POST", "/api/ember/emb/fader", R"({"id":1,"db":-33})")),
              (Answer{504, R"({"error":"no answer"})"}));
    ASSERT_TRUE(waitUntil([&] { return !entry.client->live(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - down, 5s);
    EXPECT_EQ(entry.client->cause(), "no answer");
    for (const char* command : {"fader", "on", "pfl"})
        EXPECT_EQ(answerOf(call("POST", std::string("/api/ember/emb/") + command,
                                R"({"id":1,"db":-40,"on":false,"pfl1":true})")),
                  (Answer{503, R"({"error":"core offline"})"}))
            << command;
    EXPECT_EQ(connectionsTo(VethLink::kFarAddress), 0) << "nothing kept to send when the link returns";

    VethLink::setFarSideUp(far.holderPid(), true);
    ASSERT_TRUE(waitUntil([&] { return entry.client->live() && entry.client->snapshot().size() == 4; }, 30s));
    EXPECT_EQ(connectionsTo(VethLink::kFarAddress), 1);
    const auto back = entry.client->snapshot();
    EXPECT_EQ(back[0].fader, -12.5);
    EXPECT_EQ(back[1].fader, before);
    EXPECT_FALSE(back[1].pfl);
}

}  // namespace
