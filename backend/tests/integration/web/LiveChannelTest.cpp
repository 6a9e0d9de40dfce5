/*
 * Integration tests of the live channel. A browser opens one server-sent event stream and learns
 * its channel id from the first event. It then posts follows and releases naming that id, which
 * choose whose core lines the stream carries beside the global bus lines. The fixture opens the
 * stream, posts the changes and reads pieces until some text appears. The tests check per-core
 * tagging and interleaving, refusal of other sessions and of cores that cannot be followed, the
 * single stream place, and the bound on cores followed.
 */
#include "WebApiFixture.h"

#include "console/EmberPlusClient.h"
#include "support/NodeEmberProvider.h"
#include "support/RequirePart.h"
#include "support/SseClient.h"
#include "support/FakeDhdConsole.h"
#include "support/WaitUntil.h"
#include "core/JsonAnswer.h"
#include "web/UiAuth.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

namespace {

using namespace std::chrono_literals;

// A browser's live channel: the stream, and its follows and releases.
class LiveChannel : public WebApi {
protected:
    // The stream stays open while the unique_ptr holds it; resetting it closes the browser's side
    // of the channel. The id stays empty when no channel event could be parsed.
    struct Opened {
        std::unique_ptr<SseClient> stream;
        std::string id;
    };

    // Expects a 200, a retry hint, then a channel event whose JSON data carries the id. EXPECT
    // rather than ASSERT lets a broken stream still return, and the caller then checks for an
    // empty id. An empty session sends no session at all.
    Opened openChannel(const std::string& session = {}) {
        Opened c;
        c.stream = std::make_unique<SseClient>("127.0.0.1", kPort, "/api/live/stream", session);
        EXPECT_EQ(c.stream->status(), 200);
        EXPECT_EQ(c.stream->next(), "retry: 3000");
        const auto first = c.stream->next().value_or("");
        const std::string prefix = "event: channel\ndata: ";
        EXPECT_EQ(first.substr(0, prefix.size()), prefix) << first;
        // next() yields nothing on timeout, and value_or makes that an empty piece; the id is
        // parsed only when data follows the prefix.
        if (first.size() > prefix.size()) {
            const auto o = Poco::JSON::Parser().parse(first.substr(prefix.size())).extract<Poco::JSON::Object::Ptr>();
            c.id = o->getValue<std::string>("id");
        }
        return c;
    }

    // Posts to /api/live/<what>, where what is "follow" or "release", with the channel, core and
    // kind as JSON. The session is optional: without it a change is refused, as the refusal test
    // shows.
    HttpReply change(const std::string& what, const std::string& channel, const std::string& kind,
                     const std::string& core, const std::string& session = {}) {
        Poco::JSON::Object body;
        body.set("channel", channel);
        body.set("core", core);
        body.set("kind", kind);
        HttpCall c{"POST", "/api/live/" + what, toJson(body), {{"Content-Type", "application/json"}}, session};
        return httpCall("127.0.0.1", kPort, c);
    }

    // The pieces of `stream` until one holds `text`; empty when none came in time.
    static std::vector<std::string> until(SseClient& stream, const std::string& text,
                                          std::chrono::milliseconds deadline = 10s) {
        // Each wait is given only the time left, so the whole call ends by the deadline; a piece
        // that never comes stops the loop early. On success the matching piece is the last
        // element, which tests read with back().
        std::vector<std::string> seen;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            const auto piece = stream.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!piece) break;
            seen.push_back(*piece);
            if (piece->find(text) != std::string::npos) return seen;
        }
        return {};
    }

    // The start of a core event up to its line value: coreEvent("two", "dhd") is `event:
    // core\ndata: {"core":"two","kind":"dhd","line":`. Tests compare piece starts with it, so the
    // service's field order counts.
    static std::string coreEvent(const std::string& core, const std::string& kind) {
        return "event: core\ndata: {\"core\":\"" + core + "\",\"kind\":\"" + kind + "\",\"line\":";
    }

    // Two DHD cores, "one" and "two", and the service. The consoles are made here, in
    // the test's network.
    void serveTwoConsoles() {
        // Both consoles exist and their cores are stored before serve(), so the service finds each
        // core's host and port when it starts.
        consoles[0] = std::make_unique<FakeDhdConsole>();
        consoles[1] = std::make_unique<FakeDhdConsole>();
        ASSERT_TRUE(settings->upsert({"one", "dhd", "One", consoles[0]->hostPort(), "", "dhd", 0}));
        ASSERT_TRUE(settings->upsert({"two", "dhd", "Two", consoles[1]->hostPort(), "", "dhd", 0}));
        serve();
    }
    // Index 0 is core "one" and index 1 is core "two"; the tests push updates through them.
    std::unique_ptr<FakeDhdConsole> consoles[2];
};

// Two consoles' lines come interleaved on one stream beside the global lines, each
// tagged with its core, each core starting with its state; a released core's lines stop.
TEST_F(LiveChannel, CarriesTheGlobalLinesAndTheLinesOfEachCoreItFollows) {
    serveTwoConsoles();
    FakeDhdConsole& one = *consoles[0];
    FakeDhdConsole& two = *consoles[1];
    auto c = openChannel();
    ASSERT_FALSE(c.id.empty());

    ASSERT_EQ(change("follow", c.id, "dhd", "one").status, 200);
    // The follow event confirms the change; the label that follows is part of the core's starting
    // state.
    ASSERT_FALSE(until(*c.stream, "event: follow\ndata: {\"core\":\"one\",\"kind\":\"dhd\"}").empty());
    ASSERT_FALSE(until(*c.stream, "\"label\":\"Mic 1\"").empty()) << c.stream->bodySoFar();
    ASSERT_EQ(change("follow", c.id, "dhd", "two").status, 200);
    // Both consoles send the same "Mic 1" label, so only the core prefix of the last piece shows
    // that this state came from "two".
    const auto started = until(*c.stream, "\"label\":\"Mic 1\"");
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(started.back().substr(0, coreEvent("two", "dhd").size()), coreEvent("two", "dhd")) << started.back();

    // Core one gets -11 to -13 and core two -21 to -23. Waiting for the last of each, together
    // with the global line, shows that every line has arrived.
    for (int i = 1; i <= 3; ++i) {
        one.pushUpdate(1, "{\"fader\":-1" + std::to_string(i) + "}");
        two.pushUpdate(1, "{\"fader\":-2" + std::to_string(i) + "}");
    }
    // A bus line is global: it comes as plain data, with no core tag.
    bus.broadcast("{\"type\":\"matrix\"}");
    std::string body;
    EXPECT_TRUE(waitUntil([&] {
        body = c.stream->bodySoFar();
        return body.find(R"("fader":-13)") != std::string::npos && body.find(R"("fader":-23)") != std::string::npos &&
               body.find("\ndata: {\"type\":\"matrix\"}") != std::string::npos;
    })) << body;
    // Each change under its own core, as the core's own stream sends it. The values are
    // found with their key: the channel's random id, earlier in the body, may hold "-13".
    for (const auto& [core, value] : {std::pair{"one", R"("fader":-13)"}, std::pair{"two", R"("fader":-23)"}}) {
        // rfind from the value back to the nearest "event: core" finds the event that holds it;
        // that event must name the right core.
        const auto at = body.find(value);
        ASSERT_NE(at, std::string::npos) << value;
        const auto start = body.rfind("event: core", at);
        ASSERT_NE(start, std::string::npos) << value;
        EXPECT_EQ(body.substr(start, coreEvent(core, "dhd").size()), coreEvent(core, "dhd")) << value;
    }

    ASSERT_EQ(change("release", c.id, "dhd", "one").status, 200);
    // Lines after the release are sought only past this offset, so the earlier -1x lines of core
    // one do not count.
    const std::size_t released = c.stream->bodySoFar().size();
    one.pushUpdate(1, R"({"fader":-44})");
    // The service itself has taken in -44 for core one, so its absence from the stream is not only
    // a matter of timing.
    ASSERT_TRUE(waitUntil([&] { return dhd.lastSnapshot("one").second.find("-44") != std::string::npos; }));
    two.pushUpdate(1, R"({"fader":-55})");
    // The core still followed goes on; its line also gives the released core's line time to show
    // up if it were to.
    ASSERT_FALSE(until(*c.stream, R"("fader":-55)").empty());
    // A line still queued for the released core would go out with the next wake-up.
    bus.broadcast(R"({"end":1})");
    ASSERT_FALSE(until(*c.stream, R"({"end":1})").empty());
    // The search starts after the release offset and must find nothing.
    EXPECT_EQ(c.stream->bodySoFar().find(R"("fader":-44)", released), std::string::npos) << "a released core's line";
}

TEST_F(LiveChannel, FollowsAnEmberCoreWithTheMessagesOfItsBridge) {
    // The test is skipped when the Node Ember+ provider cannot run.
    QV_REQUIRE_PART(NodeEmberProvider::unavailable());
    NodeEmberProvider provider(3, false);
    const std::string host = "127.0.0.1:" + std::to_string(provider.port());
    ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", host, "", "ember", 0}));
    // A second Ember+ client on the same provider acts as the desk. Waiting until it sees three
    // entries shows the provider is ready before the service starts.
    EmberPlusClient desk("other", host);
    desk.start();
    ASSERT_TRUE(waitUntil([&] { return desk.snapshot().size() == 3; }, 30s));
    serve();
    auto c = openChannel();
    ASSERT_EQ(change("follow", c.id, "ember", "emb").status, 200);
    // The Ember core's first line reports its bridge as connected.
    ASSERT_FALSE(until(*c.stream, coreEvent("emb", "ember") + "{\"connected\":true", 30s).empty())
        << c.stream->bodySoFar();
    // The fader is moved through the other client, so the change reaches the channel only through
    // the service's own bridge to the provider.
    desk.setFader(2, -21.5);
    const auto seen = until(*c.stream, "-21.5");
    ASSERT_FALSE(seen.empty()) << c.stream->bodySoFar();
    EXPECT_EQ(seen.back().substr(0, coreEvent("emb", "ember").size()), coreEvent("emb", "ember"));
    desk.stop();
}

// A channel id is no credential: only the session that opened the channel changes what
// it follows; and only cores that can be followed are.
TEST_F(LiveChannel, RefusesAnotherSessionAndCoresThatCannotBeFollowed) {
    FakeDhdConsole console;
    ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console.hostPort(), "", "dhd", 0}));
    // "nohost" has an empty host, and "e" is an Ember core, so each can only be followed in the
    // wrong way.
    ASSERT_TRUE(settings->upsert({"nohost", "dhd", "Desk", "", "", "dhd", 0}));
    ASSERT_TRUE(settings->upsert({"e", "ember", "Ember", "127.0.0.1:1", "", "ember", 0}));
    serve();
    const std::string mine = uiauth::createSession();
    const std::string other = uiauth::createSession();
    ASSERT_FALSE(mine.empty() || other.empty());
    auto c = openChannel(mine);
    // Expected answers: 403 for another session or none; 404 for an unknown channel; 400 for an
    // unknown kind, an empty core or a core without a host; 410 for a core not stored; 404 when
    // the kind and the core's protocol differ. Only the last case succeeds.
    struct Case {
        std::string what, channel, kind, core, session;
        int status;
    } cases[] = {
        {"follow", c.id, "dhd", "desk", other, 403},
        {"follow", c.id, "dhd", "desk", "", 403},
        {"release", c.id, "dhd", "desk", other, 403},
        {"follow", "no-such-channel", "dhd", "desk", mine, 404},
        {"follow", c.id, "midi", "desk", mine, 400},
        {"follow", c.id, "dhd", "", mine, 400},
        {"follow", c.id, "dhd", "gone", mine, 410},
        {"follow", c.id, "dhd", "nohost", mine, 400},
        {"follow", c.id, "dhd", "e", mine, 404},
        {"follow", c.id, "ember", "desk", mine, 404},
        {"follow", c.id, "dhd", "desk", mine, 200},
    };
    // The cases run in order; only the final follow of "desk" is accepted, so the desk's state
    // then comes on the stream.
    for (const auto& k : cases)
        EXPECT_EQ(change(k.what, k.channel, k.kind, k.core, k.session).status, k.status)
            << k.what << " " << k.kind << " " << k.core << " session " << (k.session == mine ? "mine" : k.session.empty() ? "none" : "other");
    EXPECT_FALSE(dhd.get("e").client) << "no client of the wrong protocol";
    ASSERT_FALSE(until(*c.stream, "\"label\":\"Mic 1\"").empty());
    // The sessions are dropped so they do not outlive the test.
    uiauth::dropSession(mine);
    uiauth::dropSession(other);
}

// The channel takes one stream place whatever it follows, and gives it back when the
// browser goes; a core that goes away is said to be released.
TEST_F(LiveChannel, TakesOneStreamPlaceAndTellsWhenACoreGoes) {
    serveTwoConsoles();
    FakeDhdConsole& two = *consoles[1];
    auto c = openChannel();
    ASSERT_EQ(change("follow", c.id, "dhd", "one").status, 200);
    ASSERT_EQ(change("follow", c.id, "dhd", "two").status, 200);
    ASSERT_FALSE(until(*c.stream, "event: follow\ndata: {\"core\":\"two\"").empty());
    // Following two cores still counts as one open stream.
    EXPECT_EQ(streams->openCount(), 1u);

    // Deleting a followed core through the API makes the channel announce its release.
    ASSERT_EQ(call("DELETE", "/api/cores/one").status, 200);
    ASSERT_FALSE(until(*c.stream, "event: release\ndata: {\"core\":\"one\",\"kind\":\"dhd\"}").empty())
        << c.stream->bodySoFar();
    two.pushUpdate(1, R"({"fader":-6})");
    EXPECT_FALSE(until(*c.stream, "-6").empty()) << "the other core goes on";

    // Closing the client gives the stream place back, and the channel's id is then unknown.
    c.stream.reset();
    EXPECT_TRUE(waitUntil([&] { return streams->openCount() == 0; }));
    EXPECT_EQ(change("follow", c.id, "dhd", "two").status, 404) << "a channel that ended";
}

// What one browser follows is bounded; a core followed again only starts afresh.
TEST_F(LiveChannel, FollowsABoundedNumberOfCores) {
    // Cores c0 to c32 all point at port 1, where no desk answers; a follow is still accepted for
    // every one within the bound.
    constexpr int kBound = 32;
    for (int i = 0; i <= kBound; ++i)
        ASSERT_TRUE(settings->upsert({"c" + std::to_string(i), "dhd", "C", "127.0.0.1:1", "", "dhd", i}));
    serve();
    auto c = openChannel();
    for (int i = 0; i < kBound; ++i) ASSERT_EQ(change("follow", c.id, "dhd", "c" + std::to_string(i)).status, 200) << i;
    // Following c0 again takes no new place: 32 places are still in use.
    EXPECT_EQ(change("follow", c.id, "dhd", "c0").status, 200) << "followed again";
    // The 33rd distinct core is refused with 503 while all 32 places are taken.
    EXPECT_EQ(change("follow", c.id, "dhd", "c" + std::to_string(kBound)).status, 503);
    // Releasing one core frees a place for c32.
    ASSERT_EQ(change("release", c.id, "dhd", "c0").status, 200);
    EXPECT_EQ(change("follow", c.id, "dhd", "c" + std::to_string(kBound)).status, 200);
}

}  // namespace
