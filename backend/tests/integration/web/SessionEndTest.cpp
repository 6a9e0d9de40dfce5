#include "WebApiFixture.h"

#include "console/EmberPlusClient.h"
#include "core/JsonAnswer.h"
#include "support/FakeDhdConsole.h"
#include "support/NodeEmberProvider.h"
#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/SseClient.h"
#include "support/VethLink.h"
#include "support/WaitUntil.h"
#include "support/WsRecordingClient.h"
#include "web/UiAuth.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/WebSocket.h>

#include <cstdio>

namespace {

using namespace std::chrono_literals;
using Frames = std::vector<WsRecordingClient::Frame>;

// "passwd" with one iteration (RFC 7914's first vector): logins cost nothing here.
const std::string kRecord = "pbkdf2$1$salt$55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";
const std::string kEndedEvent = "event: ended\ndata: {}";

bool knowsChannels(const Frames& frames) {
    for (const auto& f : frames)
        if (f.payload.find(R"("label":"Input 3")") != std::string::npos) return true;
    return false;
}
// How soon everything a session opened must be closed once it ends.
constexpr auto kClosedWithin = 1s;

// What a remote browser holds open on its login: its live channel (following the DHD
// core), the global event stream, the core's own stream and an Ember+ bridge.
struct Held {
    std::unique_ptr<SseClient> channel, events, console;
    std::unique_ptr<WsRecordingClient> bridge;
};

// The web port with a password set, a DHD console and an Ember+ provider (node-emberplus,
// three channels: fader -3 dB and off on channel 1); browsers come from a second network
// over a veth pair. Another consumer of the provider stands in for the desk's surface and
// sees what reaches the provider.
class SessionEnd : public WebApi {
protected:
    void SetUp() override {
        WebApi::SetUp();
        if (HasFatalFailure()) return;
        QV_REQUIRE_PART(NodeEmberProvider::unavailable());
        clientSide = std::make_unique<PrivateNamespace>(clientLibrary.path());
        VethLink::create(0, clientSide->holderPid());
        writeFile(passwordFile, kRecord);
        uiauth::load(passwordFile);
        console = std::make_unique<FakeDhdConsole>();
        provider = std::make_unique<NodeEmberProvider>(3, false);
        const std::string emberHost = "127.0.0.1:" + std::to_string(provider->port());
        ASSERT_TRUE(settings->upsert({"desk", "dhd", "Desk", console->hostPort(), "", "dhd", 0}));
        ASSERT_TRUE(settings->upsert({"emb", "ember", "Ember", emberHost, "", "ember", 0}));
        surface = std::make_unique<EmberPlusClient>("surface", emberHost);
        surface->start();
        ASSERT_TRUE(waitUntil([&] { return surface->snapshot().size() == 3; }, 30s));
        serve();
    }
    void TearDown() override {
        WebApi::TearDown();
        if (surface) surface->stop();
        uiauth::load(dir.file("none"));
    }

public:
    HttpReply remote(const HttpCall& call) {
        HttpReply reply;
        clientSide->runInNetwork([&] { reply = httpCall(VethLink::kNearAddress, kPort, call); });
        return reply;
    }
protected:
    std::string remoteLogin() {
        const HttpReply r = remote({"POST", "/api/login", R"({"password":"passwd"})", {}, ""});
        EXPECT_EQ(r.status, 200) << r.body;
        return r.cookie("midi_session");
    }

    Held openAll(const std::string& session) {
        Held held;
        clientSide->runInNetwork([&] {
            held.channel = std::make_unique<SseClient>(VethLink::kNearAddress, kPort, "/api/live/stream", session);
            held.events = std::make_unique<SseClient>(VethLink::kNearAddress, kPort, "/api/events/stream", session);
            held.console = std::make_unique<SseClient>(VethLink::kNearAddress, kPort, "/api/dhd/desk/stream", session);
            held.bridge = std::make_unique<WsRecordingClient>(VethLink::kNearAddress, kPort, "/ember-ws/emb", session);
        });
        for (SseClient* stream : {held.channel.get(), held.events.get(), held.console.get()}) {
            EXPECT_EQ(stream->status(), 200);
            EXPECT_EQ(stream->next(), "retry: 3000");
        }
        const std::string prefix = "event: channel\ndata: ";
        const std::string first = held.channel->next().value_or("");
        EXPECT_EQ(first.substr(0, prefix.size()), prefix) << first;
        if (first.size() > prefix.size()) {
            const auto id = Poco::JSON::Parser()
                                .parse(first.substr(prefix.size()))
                                .extract<Poco::JSON::Object::Ptr>()
                                ->getValue<std::string>("id");
            Poco::JSON::Object body;
            body.set("channel", id);
            body.set("core", "desk");
            body.set("kind", "dhd");
            EXPECT_EQ(remote({"POST", "/api/live/follow", toJson(body), {{"Content-Type", "application/json"}}, session})
                          .status,
                      200);
        }
        return held;
    }

    // The pieces of `stream` until `piece` itself comes; false when it did not in time.
    static bool sees(SseClient& stream, const std::string& piece, std::chrono::milliseconds within = 10s) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            const auto next = stream.next(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!next) return false;
            if (next->find(piece) != std::string::npos) return true;
        }
        return false;
    }

    TempDir clientLibrary;
    const std::string passwordFile = dir.file("ui_password.dat");
    std::unique_ptr<PrivateNamespace> clientSide;
    std::unique_ptr<FakeDhdConsole> console;
    std::unique_ptr<NodeEmberProvider> provider;
    std::unique_ptr<EmberPlusClient> surface;
};

struct Ending {
    const char* label;
    // Ends the session of browser A; B's ends with it or not.
    std::function<HttpReply(SessionEnd&, const std::string& a)> end;
    bool endsOthers;
};

}  // namespace

// However a session ends, what it opened closes within a second, tells the page why, and
// does no more for it: a bridge command sent after the end never reaches the provider.
// What this machine opened (loopback needs no login) and other sessions a logout did not
// end stay open.
TEST_F(SessionEnd, EverythingTheSessionOpenedClosesAndActsNoMore) {
    const Ending endings[] = {
        {"logout",
         [](SessionEnd& t, const std::string& a) { return t.remote({"POST", "/api/logout", "{}", {}, a}); }, false},
        {"password change",
         [](SessionEnd&, const std::string&) {
             return httpCall("127.0.0.1", kPort, {"POST", "/api/password", R"({"password":"new one"})", {}, ""});
         },
         true},
        {"password cleared",
         [](SessionEnd&, const std::string&) {
             return httpCall("127.0.0.1", kPort, {"POST", "/api/password", R"({"password":""})", {}, ""});
         },
         true},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.label);
        writeFile(passwordFile, kRecord);
        uiauth::load(passwordFile);
        const std::string a = remoteLogin();
        const std::string b = remoteLogin();
        ASSERT_FALSE(a.empty());
        Held held = openAll(a);
        std::unique_ptr<SseClient> other;
        clientSide->runInNetwork(
            [&] { other = std::make_unique<SseClient>(VethLink::kNearAddress, kPort, "/api/events/stream", b); });
        SseClient local("127.0.0.1", kPort, "/api/events/stream");
        ASSERT_EQ(other->status(), 200);
        ASSERT_EQ(local.status(), 200);
        ASSERT_TRUE(held.bridge->waitFor(knowsChannels, 30s)) << "the bridge's client knows the channels";
        ASSERT_TRUE(sees(*held.console, "Mic 1")) << "the console stream is live";
        // The bridge works for the session while it lasts.
        held.bridge->sendText(R"({"type":"setFader","id":0,"value":-10})");
        ASSERT_TRUE(waitUntil([&] { return surface->snapshot()[0].fader == -10.0; }));

        const HttpReply ended = ending.end(*this, a);
        ASSERT_EQ(ended.status, 200) << ended.body;
        const auto endedAt = std::chrono::steady_clock::now();
        for (const char* command : {R"({"type":"setFader","id":1,"value":-6})", R"({"type":"setOn","id":1,"value":true})"}) {
            try {
                held.bridge->sendText(command);
            } catch (const Poco::Exception&) {
                // Closed already: it cannot reach the provider either.
            }
        }

        const auto left = [&] {
            const auto rest = endedAt + kClosedWithin - std::chrono::steady_clock::now();
            return std::max(1ms, std::chrono::duration_cast<std::chrono::milliseconds>(rest));
        };
        EXPECT_TRUE(sees(*held.channel, kEndedEvent, left())) << "the page learns why";
        for (SseClient* stream : {held.channel.get(), held.events.get(), held.console.get()})
            EXPECT_TRUE(stream->waitEnded(left())) << stream->bodySoFar();
        EXPECT_TRUE(held.bridge->waitClosed(left()));
        const auto took = std::chrono::steady_clock::now() - endedAt;
        std::printf("%s: everything the session opened closed in %lld us\n", ending.label,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        const Frames frames = held.bridge->frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().opcode, Poco::Net::WebSocket::FRAME_OP_CLOSE);
        EXPECT_NE(frames.back().payload.find("session ended"), std::string::npos);

        // A command of this machine's bridge, sent after them, reaches the provider on the
        // same client: once it has, theirs would have too.
        std::unique_ptr<WsRecordingClient> marker = std::make_unique<WsRecordingClient>("127.0.0.1", kPort, "/ember-ws/emb");
        ASSERT_TRUE(marker->waitFor(knowsChannels));
        marker->sendText(R"({"type":"setPfl","id":2,"value":true})");
        ASSERT_TRUE(waitUntil([&] { return surface->snapshot()[2].pfl; }));
        EXPECT_EQ(surface->snapshot()[1].fader, -3.0) << "a fader moved for an ended session";
        EXPECT_FALSE(surface->snapshot()[1].on) << "a channel switched on for an ended session";

        // Nothing opens again on the ended session; what others hold goes on.
        clientSide->runInNetwork([&] {
            EXPECT_NE(SseClient(VethLink::kNearAddress, kPort, "/api/events/stream", a).status(), 200);
        });
        bus.broadcast(R"({"type":"still-here"})");
        EXPECT_TRUE(sees(local, "still-here")) << "loopback's stream stays";
        if (ending.endsOthers)
            EXPECT_TRUE(other->waitEnded(kClosedWithin));
        else
            EXPECT_TRUE(sees(*other, "still-here")) << "another session's stream stays";

        // Back to the first state for the next case.
        marker->sendText(R"({"type":"setPfl","id":2,"value":false})");
        marker->sendText(R"({"type":"setFader","id":0,"value":-1.5})");
        ASSERT_TRUE(waitUntil([&] { return !surface->snapshot()[2].pfl && surface->snapshot()[0].fader == -1.5; }));
    }
}
