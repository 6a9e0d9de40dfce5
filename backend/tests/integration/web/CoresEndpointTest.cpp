#include "WebApiFixture.h"

#include "console/DhdClient.h"
#include "support/WaitUntil.h"
#include "support/BusLines.h"
#include "support/FakeDhdConsole.h"
#include "support/LogCapture.h"
#include "support/ReadOnlyFolder.h"
#include "support/UnansweredPort.h"
#include "web/UiAuth.h"

#include <Poco/JSON/Parser.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <tuple>

namespace {

using namespace std::chrono_literals;
using Poco::JSON::Object;

const std::string kOk = R"({"ok":true})";
const Answer kRefused{405, R"({"error":"method not allowed"})"};
const std::string kOrderRange = R"({"error":"sortOrder must be a whole number from -2147483648 to 2147483647"})";

class CoresEndpoint : public WebApi {
protected:
    std::optional<CoreRecord> core(const std::string& id) {
        for (auto& c : settings->list())
            if (c.id == id) return c;
        return std::nullopt;
    }

    Poco::JSON::Array::Ptr listing() {
        return Poco::JSON::Parser().parse(call("GET", "/api/cores").body).extract<Poco::JSON::Array::Ptr>();
    }

    // The listing once it shows what the condition asks; null when it never does within
    // the deadline. A console's lines arrive one after another, so a single read may
    // catch the listing between them.
    Poco::JSON::Array::Ptr listingOnce(const std::function<bool(const Poco::JSON::Array&)>& shows) {
        Poco::JSON::Array::Ptr list;
        const bool shown = waitUntil([&] {
            list = listing();
            return shows(*list);
        });
        return shown ? list : nullptr;
    }
};

TEST_F(CoresEndpoint, CreateAndReplace) {
    serve();
    EXPECT_EQ(answerOf(call("GET", "/api/cores")), (Answer{200, "[]"}));
    EXPECT_EQ(answerOf(call("POST", "/api/cores", R"({"id":"a"})")), (Answer{200, kOk}));
    EXPECT_EQ(call("GET", "/api/cores").body,
              R"([{"channels":[],"connMode":"dhd","faderSel":false,"host":"","id":"a","label":"Console",)"
              R"("sortOrder":0,"token":"","type":"dhd"}])");

    ASSERT_TRUE(settings->setCoreFaderSel("a", true));
    EXPECT_EQ(answerOf(call("POST", "/api/cores",
                            R"({"id":"a","type":"dhd","label":"Desk","host":"h:81","token":"t","connMode":"ember",)"
                            R"("sortOrder":4,"faderSel":false})")),
              (Answer{200, kOk}));
    auto a = core("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, "ember") << "the type a record keeps is its kind";
    EXPECT_EQ(a->label, "Desk");
    EXPECT_EQ(a->host, "h:81");
    EXPECT_EQ(a->token, "t");
    EXPECT_EQ(a->connMode, "ember");
    EXPECT_EQ(a->sortOrder, 4);
    EXPECT_TRUE(a->faderSel) << "a replace keeps the fader select setting";

    // A replace that names no token keeps the stored one; an empty one clears it.
    EXPECT_EQ(answerOf(call("POST", "/api/cores", R"({"id":"a","host":"h:82"})")), (Answer{200, kOk}));
    EXPECT_EQ(core("a")->token, "t");
    EXPECT_EQ(core("a")->host, "h:82");
    EXPECT_EQ(core("a")->connMode, "dhd");
    EXPECT_EQ(answerOf(call("POST", "/api/cores", R"({"id":"a","token":""})")), (Answer{200, kOk}));
    EXPECT_EQ(core("a")->token, "");
}

// A replace keeps the stored token unless the body names one: an editor that never
// showed the secret must not wipe it.
TEST_F(CoresEndpoint, ReplaceKeepsTheStoredTokenUnlessOneIsGiven) {
    serve();
    struct Case {
        const char* body;
        const char* token;  // stored afterwards
    } cases[] = {
        {R"({"id":"a","host":"h:2"})", "t"},
        {R"({"id":"a","host":"h:2","token":null})", "t"},
        {R"({"id":"a","host":"h:2","token":"u"})", "u"},
        {R"({"id":"a","host":"h:2","token":""})", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(settings->upsert({"a", "dhd", "Desk", "h:1", "t", "dhd", 0}));
        EXPECT_EQ(answerOf(call("POST", "/api/cores", c.body)), (Answer{200, kOk})) << c.body;
        const auto a = core("a");
        ASSERT_TRUE(a) << c.body;
        EXPECT_EQ(a->token, c.token) << c.body;
        EXPECT_EQ(a->host, "h:2") << c.body << ": the rest of the record is replaced";
        EXPECT_EQ(SettingsStore(dir.file("settings.json")).list().front().token, c.token) << c.body << ": and saved";
    }
    // A new core named without a token has none.
    EXPECT_EQ(answerOf(call("POST", "/api/cores", R"({"id":"b","token":null})")), (Answer{200, kOk}));
    EXPECT_EQ(core("b")->token, "");
}

TEST_F(CoresEndpoint, CreateWithoutAnIdIs400) {
    serve();
    LogCapture log("ApiCores");
    for (const std::string body : {"", "not json", "[1]", "{}", R"({"id":""})", R"({"id":null})"}) {
        EXPECT_EQ(answerOf(call("POST", "/api/cores", body)), (Answer{400, R"({"error":"id required"})"})) << body;
    }
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "POST /api/cores parse: Data error: missing or oversized"))
        << log.dump();
    EXPECT_TRUE(settings->list().empty());
}

// An order the store cannot keep in 32 bits, or that is no JSON number, is refused: neither
// stored as 0 nor answered with a ✓. The ends of the range are kept as given.
TEST_F(CoresEndpoint, CreateChecksTheOrderAgainstItsRange) {
    serve();
    const struct Case {
        std::string order;
        int status;
        int stored;
    } cases[] = {
        {"2147483647", 200, 2147483647},     {"-2147483648", 200, -2147483648}, {R"("12")", 400, 0},
        {"2147483648", 400, 0},              {"99999999999", 400, 0},           {"-2147483649", 400, 0},
        {R"("99999999999")", 400, 0},        {"1e20", 400, 0},                  {"2.5", 400, 0},
        {"true", 400, 0},                    {R"("x")", 400, 0},
    };
    for (const auto& c : cases) {
        const auto answer = answerOf(call("POST", "/api/cores", R"({"id":"o","label":"L","sortOrder":)" + c.order + "}"));
        if (c.status == 200) {
            EXPECT_EQ(answer, (Answer{200, kOk})) << c.order;
            ASSERT_TRUE(core("o")) << c.order;
            EXPECT_EQ(core("o")->sortOrder, c.stored) << c.order;
        } else {
            EXPECT_EQ(answer, (Answer{400, kOrderRange})) << c.order;
            EXPECT_FALSE(core("o")) << c.order << ": stored";
        }
        settings->tryRemove("o");
    }
}

TEST_F(CoresEndpoint, UpdateCreatesOrChangesOnlyTheKeysGiven) {
    serve();
    EXPECT_EQ(answerOf(call("PUT", "/api/cores/n1", R"({"host":"10.0.0.9"})")), (Answer{200, kOk}));
    auto n1 = core("n1");
    ASSERT_TRUE(n1);
    EXPECT_EQ(n1->host, "10.0.0.9");
    EXPECT_EQ(n1->type, "dhd");
    EXPECT_EQ(n1->label, "Console");

    ASSERT_TRUE(settings->upsert({"n2", "dhd", "Old", "h", "secret", "dhd", 3}));
    EXPECT_EQ(answerOf(call("PUT", "/api/cores/n2", R"({"label":"New","sortOrder":7,"id":"zz","type":"x"})")),
              (Answer{200, kOk}));
    const auto n2 = core("n2");
    EXPECT_EQ(n2->label, "New");
    EXPECT_EQ(n2->sortOrder, 7);
    EXPECT_EQ(n2->token, "secret");
    EXPECT_EQ(n2->type, "dhd");
    EXPECT_FALSE(core("zz"));
    EXPECT_EQ(answerOf(call("PUT", "/api/cores/n2", "{}")), (Answer{200, kOk})) << "an empty object changes nothing";
    EXPECT_EQ(core("n2")->label, "New");
}

// A body the endpoint cannot read, or a field of the wrong type, is refused whole: no
// field of it is applied, and a core that was not stored is not created.
TEST_F(CoresEndpoint, UpdateRefusesWhatItCannotReadAndChangesNothing) {
    serve();
    LogCapture log("ApiCores");
    const std::string invalid = R"({"error":"invalid body"})";
    const struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {"", invalid},
        {"not json at all", invalid},
        {"[1,2]", invalid},
        {R"("text")", invalid},
        {R"({"host":"10.1.1.1:80")", invalid},
        {R"({"host":"10.1.1.1:80","sortOrder":"x","label":"L"})", kOrderRange},
        {R"({"label":"L","sortOrder":"1"})", kOrderRange},
        {R"({"label":"L","sortOrder":2.5})", kOrderRange},
        {R"({"label":"L","sortOrder":true})", kOrderRange},
        {R"({"label":"L","sortOrder":99999999999})", kOrderRange},
        {R"({"label":"L","sortOrder":-2147483649})", kOrderRange},
        {R"({"label":"L","sortOrder":null})", kOrderRange},
        {R"({"label":5})", R"({"error":"label must be a text"})"},
        {R"({"label":"L","host":["10.1.1.1"]})", R"({"error":"host must be a text"})"},
        {R"({"label":"L","token":{"t":1}})", R"({"error":"token must be a text"})"},
        {R"({"label":"L","connMode":null})", R"({"error":"connMode must be a text"})"},
        {R"({"label":"L","connMode":false})", R"({"error":"connMode must be a text"})"},
    };
    const CoreRecord stored{"kept", "dhd", "Desk", "10.0.0.1:80", "secret", "dhd", 3};
    ASSERT_TRUE(settings->upsert(stored));
    for (const auto& c : cases) {
        for (const std::string id : {"kept", "ghost"})
            EXPECT_EQ(answerOf(call("PUT", "/api/cores/" + id, c.body)), (Answer{400, c.error})) << id << " " << c.body;
        EXPECT_FALSE(core("ghost")) << c.body << ": created";
        const auto kept = core("kept");
        ASSERT_TRUE(kept);
        EXPECT_EQ(std::tie(kept->label, kept->host, kept->token, kept->connMode, kept->sortOrder),
                  std::tie(stored.label, stored.host, stored.token, stored.connMode, stored.sortOrder))
            << c.body << ": changed";
    }
    EXPECT_EQ(SettingsStore(dir.file("settings.json")).list().size(), 1u) << "nothing saved but the one core";
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "PUT /api/cores parse: ")) << log.dump();
}

// Two editors of one core: an edit carries the values it was read from ("was"), and one
// read before another change, or before the core went, changes nothing.
TEST_F(CoresEndpoint, AnEditReadFromAnOlderCopyIsRefused) {
    serve();
    const Answer stale{409, R"({"error":"the core was changed elsewhere"})"};
    struct Case {
        const char* id;
        const char* body;
        Answer answer;
        const char* label;  // stored afterwards
    } cases[] = {
        {"a", R"({"label":"Mine","was":{"label":"Desk"}})", {200, kOk}, "Mine"},
        {"a", R"({"label":"Mine","was":{"label":"Old desk"}})", stale, "Desk"},
        // Another field changed meanwhile is no conflict unless the editor read it.
        {"a", R"({"label":"Mine","was":{"label":"Desk","host":"h:1"}})", {200, kOk}, "Mine"},
        {"a", R"({"label":"Mine","was":{"label":"Desk","host":"h:9"}})", stale, "Desk"},
        {"a", R"({"label":"Mine","was":{"sortOrder":2}})", {200, kOk}, "Mine"},
        {"a", R"({"label":"Mine","was":{"sortOrder":3}})", stale, "Desk"},
        {"a", R"({"label":"Mine","was":{"token":"other"}})", stale, "Desk"},
        {"a", R"({"label":"Mine","was":{"connMode":"ember"}})", stale, "Desk"},
        // Without "was" an edit applies as before.
        {"a", R"({"label":"Mine"})", {200, kOk}, "Mine"},
        {"a", R"({"label":"Mine","was":{}})", {200, kOk}, "Mine"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(settings->upsert({"a", "dhd", "Desk", "h:1", "t", "dhd", 2}));
        EXPECT_EQ(answerOf(call("PUT", std::string("/api/cores/") + c.id, c.body)), c.answer) << c.body;
        EXPECT_EQ(core("a")->label, c.label) << c.body;
    }
    // A core deleted meanwhile is not created again by an edit of the old copy.
    EXPECT_EQ(answerOf(call("PUT", "/api/cores/gone", R"({"label":"Mine","was":{"label":"Desk"}})")), stale);
    EXPECT_FALSE(core("gone"));
}

TEST_F(CoresEndpoint, MethodAndIdMustFit) {
    serve();
    struct Case {
        const char* method;
        const char* path;
    } cases[] = {{"GET", "/api/cores/a"},    {"POST", "/api/cores/a"},   {"PUT", "/api/cores"},
                 {"PUT", "/api/cores/"},     {"DELETE", "/api/cores"},   {"DELETE", "/api/cores/"},
                 {"OPTIONS", "/api/cores"},  {"PATCH", "/api/cores/a"}, {"get", "/api/cores"}};
    for (const auto& c : cases) {
        const HttpReply r = call(c.method, c.path, R"({"id":"a"})");
        EXPECT_EQ(answerOf(r), kRefused) << c.method << " " << c.path;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "");
    }
    EXPECT_TRUE(settings->list().empty());
}

TEST_F(CoresEndpoint, DeleteRemovesTheRecordAndItsClients) {
    ASSERT_TRUE(settings->upsert({"d", "dhd", "Desk", "127.0.0.1:1", "", "dhd", 0}));
    const auto entry = dhd.getOrCreate("d", "127.0.0.1:1", "");
    ember.getOrCreate("d", "127.0.0.1:1");
    serve();
    EXPECT_EQ(answerOf(call("DELETE", "/api/cores/d")), (Answer{200, kOk}));
    EXPECT_FALSE(core("d"));
    EXPECT_FALSE(dhd.get("d").client);
    EXPECT_FALSE(ember.get("d").client);
    EXPECT_EQ(answerOf(call("DELETE", "/api/cores/never")), (Answer{200, kOk}));
}

TEST_F(CoresEndpoint, FailedWritesAndNoStore) {
    ASSERT_TRUE(settings->upsert({"d", "dhd", "Desk", "", "", "dhd", 0}));
    serve();
    failWrites("settings.json");
    EXPECT_EQ(answerOf(call("POST", "/api/cores", R"({"id":"e"})")), (Answer{500, R"({"error":"upsert failed: the disk is full"})"}));
    failWrites("settings.json");
    EXPECT_EQ(answerOf(call("PUT", "/api/cores/d", R"({"label":"x"})")),
              (Answer{500, R"({"error":"upsert failed: the disk is full"})"}));
    failWrites("settings.json");
    EXPECT_EQ(answerOf(call("DELETE", "/api/cores/d")), (Answer{500, R"({"error":"delete failed: the disk is full"})"}));
    stop();

    AppState s = state();
    s.settings = nullptr;
    serve(s);
    EXPECT_EQ(answerOf(call("GET", "/api/cores")), (Answer{503, R"({"error":"storage unavailable"})"}));
}

// A DHD core lists its console's channels and the state its client last reported; an
// Ember+ core only its record.
TEST_F(CoresEndpoint, ListingShowsLiveDhdState) {
    std::unique_ptr<FakeDhdConsole> console = std::make_unique<FakeDhdConsole>();
    ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console->hostPort(), "", "dhd", 1}));
    ASSERT_TRUE(settings->upsert({"quiet", "dhd", "Quiet", "127.0.0.1:1", "", "dhd", 2}));
    ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", "127.0.0.1:1", "", "ember", 3}));
    const auto entry = dhd.getOrCreate("desk", console->hostPort(), "");
    serve();
    const auto list = listingOnce([](const Poco::JSON::Array& list) {
        const auto desk = list.getObject(0);
        return desk && desk->getArray("channels")->size() > 0 && desk->optValue("connected", false) &&
               !desk->optValue("scanning", true) && desk->has("serial");
    });
    ASSERT_TRUE(list) << "the console's state never showed: " << call("GET", "/api/cores").body;
    ASSERT_EQ(list->size(), 3u);
    const auto desk = list->getObject(0);
    EXPECT_EQ(desk->getArray("channels")->size(), entry.client->snapshot().size());
    EXPECT_EQ(desk->getArray("channels")->getObject(0)->getValue<std::string>("label"), "Mic 1");
    EXPECT_EQ(desk->getValue<std::string>("deviceMode"), "dhd");
    EXPECT_EQ(desk->getValue<std::string>("serial"), "DHD-4711");
    const auto quiet = list->getObject(1);
    EXPECT_EQ(quiet->getArray("channels")->size(), 0u);
    EXPECT_FALSE(quiet->has("connected")) << "a core without a client has reported nothing";
    const auto emb = list->getObject(2);
    EXPECT_FALSE(emb->has("connected"));
    EXPECT_EQ(emb->getArray("channels")->size(), 0u);
    EXPECT_EQ(emb->size(), 9u);
}

// A core whose console cannot be reached says why beside its state; a live one has no cause.
TEST_F(CoresEndpoint, ListingNamesWhyAConsoleCannotBeReached) {
    FakeDhdConsole console;
    ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console.hostPort(), "", "dhd", 1}));
    ASSERT_TRUE(settings->upsert({"gone", "dhd", "Gone", "127.0.0.1:1", "", "dhd", 2}));
    dhd.getOrCreate("desk", console.hostPort(), "");
    dhd.getOrCreate("gone", "127.0.0.1:1", "");
    serve();
    // The cause comes in a state line of its own, after the refused connection.
    const auto list = listingOnce([](const Poco::JSON::Array& list) {
        return list.size() == 2 && !list.getObject(0)->optValue("scanning", true) && list.getObject(1)->has("cause");
    });
    ASSERT_TRUE(list) << call("GET", "/api/cores").body;
    EXPECT_FALSE(list->getObject(0)->has("cause"));
    const auto gone = list->getObject(1);
    EXPECT_FALSE(gone->getValue<bool>("connected"));
    EXPECT_EQ(gone->getValue<std::string>("cause"), "connection refused");
}

// A message the console sends that cannot be read ends nothing: the core stays connected,
// its levels keep coming, and its entry counts such messages and says why the last failed.
TEST_F(CoresEndpoint, ListingCountsTheConsolesUnreadableMessagesAndSaysWhy) {
    FakeDhdConsole console;
    ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console.hostPort(), "", "dhd", 1}));
    dhd.getOrCreate("desk", console.hostPort(), "");
    serve();
    const auto live = [](const Poco::JSON::Array& list) {
        const auto desk = list.getObject(0);
        return desk->optValue("connected", false) && !desk->optValue("scanning", true) && desk->has("serial");
    };
    const auto before = listingOnce(live);
    ASSERT_TRUE(before) << call("GET", "/api/cores").body;
    EXPECT_FALSE(before->getObject(0)->has("unreadable")) << "nothing unreadable came yet";

    console.sendText(R"({"method":"update","payload":)");
    console.pushUpdate(1, R"({"fader":-4.5})");
    const auto after = listingOnce([&](const Poco::JSON::Array& list) {
        return live(list) && list.getObject(0)->has("unreadable");
    });
    ASSERT_TRUE(after) << call("GET", "/api/cores").body;
    const auto desk = after->getObject(0);
    EXPECT_EQ(desk->getValue<int>("unreadable"), 1);
    EXPECT_EQ(desk->getValue<std::string>("unreadableCause"), "not JSON");
    EXPECT_FALSE(desk->has("cause")) << "the connection did not fail";
    EXPECT_TRUE(waitUntil([&] { return dhd.lastSnapshot("desk").second.find(R"("fader":-4.5)") != std::string::npos; }))
        << "the level sent after it reaches the page's lines: " << dhd.lastSnapshot("desk").second;
    EXPECT_EQ(console.connections(), 1);

    console.sendText("[1,2]");
    ASSERT_TRUE(listingOnce([](const Poco::JSON::Array& list) {
        const auto d = list.getObject(0);
        return d->optValue("unreadable", 0) == 2 && d->optValue<std::string>("unreadableCause", "") == "not a JSON object";
    })) << call("GET", "/api/cores").body;
}

// A core's client follows its record from the moment the save is answered, whether or
// not anything follows the core: added, it connects; moved, the old console hears no
// more of it and the listing shows the new console's own state; deleted, it ends.
TEST_F(CoresEndpoint, ACoresClientFollowsItsSavedRecord) {
    FakeDhdConsole first;
    FakeDhdConsole second;
    first.setSerial("DHD-FIRST");
    second.setSerial("DHD-SECOND");
    serve();
    const auto serialOf = [](const Poco::JSON::Array& list) {
        return list.size() == 1 ? list.getObject(0)->optValue<std::string>("serial", "") : std::string();
    };
    ASSERT_EQ(answerOf(call("POST", "/api/cores", R"({"id":"d","host":")" + first.hostPort() + R"("})")),
              (Answer{200, kOk}));
    ASSERT_TRUE(dhd.get("d").client) << "made when added, not when first followed";
    ASSERT_TRUE(listingOnce([&](const Poco::JSON::Array& l) {
        return serialOf(l) == "DHD-FIRST" && l.getObject(0)->optValue("connected", false);
    })) << call("GET", "/api/cores").body;

    const auto before = dhd.get("d").client;
    ASSERT_EQ(answerOf(call("PUT", "/api/cores/d", R"({"host":")" + second.hostPort() + R"("})")),
              (Answer{200, kOk}));
    EXPECT_NE(dhd.get("d").client, before) << "a new address is a new session";
    EXPECT_NE(serialOf(*listing()), "DHD-FIRST") << "the old console's serial is not the new one's";
    ASSERT_TRUE(waitUntil([&] {
        return call("POST", "/api/dhd/d/fader", R"({"id":1,"db":-12})").status == 200;
    })) << "the command never reached the new console";
    // Written is not yet read: the console takes it in on its own thread.
    EXPECT_TRUE(second.waitFor([&] { return !second.requestsFor("set", "/audio/mixers/0/faders/1/fader").empty(); }));
    EXPECT_TRUE(first.requestsFor("set", "/audio/mixers/0/faders/1/fader").empty());
    EXPECT_TRUE(listingOnce([&](const Poco::JSON::Array& l) { return serialOf(l) == "DHD-SECOND"; }));

    // Another kind is another console: the client of the old kind ends, and the strips
    // and favourites placed for the old console's channels go; other cores keep theirs.
    ASSERT_TRUE(matrix->connect({"d", 1, "usb", "Desk", 0}));
    ASSERT_TRUE(matrix->connect({"other", 1, "usb", "Desk", 1}));
    ASSERT_TRUE(matrix->setFavorite("d", 2, true));
    ASSERT_EQ(answerOf(call("PUT", "/api/cores/d", R"({"connMode":"ember","host":"127.0.0.1:1"})")),
              (Answer{200, kOk}));
    EXPECT_FALSE(dhd.get("d").client);
    EXPECT_TRUE(ember.get("d").client);
    for (const auto& c : matrix->list()) EXPECT_NE(c.coreId, "d");
    EXPECT_EQ(matrix->list().size(), 1u);
    for (const auto& f : matrix->listFavorites()) EXPECT_NE(f.coreId, "d");
    EXPECT_TRUE(listingOnce([](const Poco::JSON::Array& l) {
        return l.size() == 1 && l.getObject(0)->has("connected") && !l.getObject(0)->has("serial");
    })) << "an Ember+ core nobody follows shows its own state: " << call("GET", "/api/cores").body;

    EXPECT_EQ(answerOf(call("DELETE", "/api/cores/d")), (Answer{200, kOk}));
    EXPECT_FALSE(dhd.get("d").client);
    EXPECT_FALSE(ember.get("d").client);
}

// A DHD core's token is part of what its client dials with: a save that changes only the
// token ends the client that logged in with the old one, and the new one logs in.
TEST_F(CoresEndpoint, ATokenChangeAloneRedialsWithTheNewToken) {
    FakeDhdConsole console;
    console.setToken("right");
    serve();
    ASSERT_EQ(answerOf(call("POST", "/api/cores",
                            R"({"id":"d","host":")" + console.hostPort() + R"(","token":"wrong"})")),
              (Answer{200, kOk}));
    const auto first = dhd.get("d").client;
    ASSERT_TRUE(first);
    ASSERT_TRUE(console.waitFor([&] { return !console.requestsFor("auth", "").empty(); }));
    EXPECT_EQ(first->picture().session, 0u) << "the wrong token never logs in";

    ASSERT_EQ(answerOf(call("PUT", "/api/cores/d", R"({"token":"right"})")), (Answer{200, kOk}));
    const auto second = dhd.get("d").client;
    ASSERT_TRUE(second);
    EXPECT_NE(second, first) << "the same address with another token is another session";
    EXPECT_TRUE(waitUntil([&] { return second->picture().session != 0; })) << "the new token logs in";
}

// A save is answered at once whatever a console does: while a core's client waits for a
// connect its console never answers, changing that core's kind, adding another core and
// deleting it are each answered within 100 ms, and the deleted core's client is gone.
class ASaveWhileAConsoleTakesNoConnect : public CoresEndpoint, public testing::WithParamInterface<const char*> {
protected:
    // The call's answer and how long it took.
    std::pair<Answer, std::chrono::steady_clock::duration> timed(const std::string& method, const std::string& path,
                                                                 const std::string& body = "") {
        const auto began = std::chrono::steady_clock::now();
        const auto answer = answerOf(call(method, path, body));
        return {answer, std::chrono::steady_clock::now() - began};
    }
    // The client of core "slow" of either kind, as a weak pointer: expired once it ended.
    std::weak_ptr<void> clientOf(const std::string& kind) {
        if (kind == "dhd") return dhd.get("slow").client;
        return ember.get("slow").client;
    }
};

TEST_P(ASaveWhileAConsoleTakesNoConnect, IsAnsweredWithin100Ms) {
    const std::string kind = GetParam();
    const std::string other = kind == std::string("dhd") ? "ember" : "dhd";
    UnansweredPort silent;
    serve();
    const std::string body = R"({"id":"slow","connMode":")" + kind + R"(","host":")" + silent.hostPort() + R"("})";
    ASSERT_EQ(answerOf(call("POST", "/api/cores", body)), (Answer{200, kOk}));
    auto first = clientOf(kind);
    ASSERT_FALSE(first.expired());
    // Its thread is in the connect now (it starts at once; the connect waits seconds).
    std::this_thread::sleep_for(300ms);

    const auto changed = timed("PUT", "/api/cores/slow", R"({"connMode":")" + other + R"("})");
    EXPECT_EQ(changed.first, (Answer{200, kOk}));
    EXPECT_LE(changed.second, 100ms) << "the kind change waited on the console";
    EXPECT_TRUE(waitUntil([&] { return first.expired(); })) << "the old kind's client never ended";
    auto second = clientOf(other);
    ASSERT_FALSE(second.expired());
    std::this_thread::sleep_for(300ms);

    // An unrelated add while the delete is under way: neither waits for the other.
    auto added = std::async(std::launch::async, [&] {
        return timed("POST", "/api/cores", R"({"id":"other","connMode":")" + kind + R"(","host":"127.0.0.1:1"})");
    });
    const auto deleted = timed("DELETE", "/api/cores/slow");
    const auto add = added.get();
    EXPECT_EQ(deleted.first, (Answer{200, kOk}));
    EXPECT_LE(deleted.second, 100ms) << "the delete waited on the console";
    EXPECT_EQ(add.first, (Answer{200, kOk}));
    EXPECT_LE(add.second, 100ms) << "the add waited on another core's console";
    EXPECT_FALSE(dhd.get("slow").client);
    EXPECT_FALSE(ember.get("slow").client);
    EXPECT_TRUE(waitUntil([&] { return second.expired(); })) << "the deleted core's client and thread live on";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ASaveWhileAConsoleTakesNoConnect, testing::Values("dhd", "ember"),
                         [](const auto& info) { return std::string(info.param); });

// A change answered as failed, on a full disk and in a read-only data folder, is in effect
// nowhere and the answer names the cause: the next command goes to the console the stored
// record names, a core whose add failed has no client, the old password still holds, and a
// restart and a later unrelated save keep the stored state.
class AChangeThatIsNotSaved : public CoresEndpoint, public testing::WithParamInterface<const char*> {
protected:
    void TearDown() override {
        CoresEndpoint::TearDown();
        uiauth::load(dir.file("none"));
    }
};

TEST_P(AChangeThatIsNotSaved, MovesNoCommandAndChangesNothing) {
    const bool full = std::string(GetParam()) == "full";
    const std::string cause = full ? ": the disk is full" : ": the data folder is read-only";
    FakeDhdConsole first;
    FakeDhdConsole second;
    uiauth::load(dir.file("ui_password.dat"));
    ASSERT_TRUE(uiauth::setPassword("old password"));
    ASSERT_TRUE(settings->setWsApi({true, 9300, "old token"}));
    ASSERT_TRUE(settings->patchClient(Poco::JSON::Parser().parse(R"({"theme":"dark"})").extract<Object::Ptr>()).saved);
    serve();
    ASSERT_EQ(answerOf(call("POST", "/api/cores", R"({"id":"d","host":")" + first.hostPort() + R"("})")),
              (Answer{200, kOk}));
    const std::string fileBefore = readFile(dir.file("settings.json"));

    const struct {
        std::string method, path, body, failure;
    } changes[] = {
        {"PUT", "/api/cores/d", R"({"host":")" + second.hostPort() + R"("})", "upsert failed"},
        {"POST", "/api/cores", R"({"id":"e","host":")" + second.hostPort() + R"("})", "upsert failed"},
        {"POST", "/api/password", R"({"password":"new password"})", "could not persist password"},
        {"POST", "/api/wsapi", R"({"token":"new token"})", "settings could not be saved"},
        {"PATCH", "/api/settings", R"({"theme":"light"})", "settings could not be saved"},
        {"POST", "/api/mapper-presets", R"({"name":"Evening"})", "save failed"},
    };
    {
        std::optional<qvtest::ReadOnlyFolder> readOnly;
        if (!full) readOnly.emplace(dir.path());
        for (const auto& c : changes) {
            if (full)
                for (const char* file : {"settings.json", "ui_password.dat", "Presets/Evening.json"})
                    if (!std::filesystem::is_symlink(dir.file(file) + ".tmp")) failWrites(file);
            EXPECT_EQ(answerOf(call(c.method, c.path, c.body)), (Answer{500, R"({"error":")" + c.failure + cause + "\"}"}))
                << c.path;
        }
        EXPECT_FALSE(dhd.get("e").client) << "a core whose add failed does not connect";
        ASSERT_TRUE(waitUntil([&] {
            return call("POST", "/api/dhd/d/fader", R"({"id":1,"db":-12})").status == 200;
        })) << "the command never reached the stored console";
        EXPECT_TRUE(first.waitFor([&] { return !first.requestsFor("set", "/audio/mixers/0/faders/1/fader").empty(); }));
        EXPECT_TRUE(second.requestsFor("set", "/audio/mixers/0/faders/1/fader").empty());
        EXPECT_TRUE(uiauth::checkPassword("old password"));
        EXPECT_FALSE(uiauth::checkPassword("new password"));
        EXPECT_EQ(readFile(dir.file("settings.json")), fileBefore);
        EXPECT_FALSE(presets->get("Evening"));
    }
    for (const char* file : {"settings.json", "ui_password.dat", "Presets/Evening.json"})
        std::filesystem::remove(dir.file(file) + ".tmp");

    ASSERT_TRUE(settings->setMapperPreset("later"));
    SettingsStore restarted(dir.file("settings.json"));
    ASSERT_EQ(restarted.list().size(), 1u);
    EXPECT_EQ(restarted.list()[0].host, first.hostPort());
    EXPECT_EQ(restarted.wsApi().token, "old token");
    EXPECT_EQ(restarted.getClient()->getValue<std::string>("theme"), "dark");
    EXPECT_FALSE(presets->get("Evening"));
    uiauth::load(dir.file("ui_password.dat"));
    EXPECT_TRUE(uiauth::checkPassword("old password"));
}

INSTANTIATE_TEST_SUITE_P(Folders, AChangeThatIsNotSaved, testing::Values("full", "readOnly"),
                         [](const auto& info) { return std::string(info.param); });

// An id that holds URL syntax, as an older file may, is reached through its encoded form
// and only it: the page encodes every id it puts into an address.
TEST_F(CoresEndpoint, AnEncodedIdReachesExactlyItsRecord) {
    for (const char* id : {"d3", "d5", "d3#x", "zz/../d5", "d3 "})
        ASSERT_TRUE(settings->upsert({id, "dhd", id, "", "", "dhd", 0}));
    serve();
    for (const auto& [path, gone] : {std::pair{"/api/cores/d3%23x", "d3#x"}, std::pair{"/api/cores/zz%2F..%2Fd5", "zz/../d5"},
                                     std::pair{"/api/cores/d3%20", "d3 "}}) {
        const std::size_t before = settings->list().size();
        EXPECT_EQ(answerOf(call("PUT", path, R"({"label":"edited"})")), (Answer{200, kOk})) << path;
        EXPECT_EQ(settings->core(gone)->label, "edited") << path;
        EXPECT_EQ(answerOf(call("DELETE", path)), (Answer{200, kOk})) << path;
        EXPECT_FALSE(settings->core(gone)) << path;
        EXPECT_EQ(settings->list().size(), before - 1) << path;
    }
    EXPECT_EQ(settings->core("d3")->label, "d3");
    EXPECT_EQ(settings->core("d5")->label, "d5");
}

}  // namespace
