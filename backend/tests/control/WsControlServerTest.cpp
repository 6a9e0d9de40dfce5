#include "control/WsControlServer.h"

#include "control/ControlPlaces.h"
#include "control/ControlSession.h"

#include "console/DhdClient.h"
#include "console/WsFrameCodec.h"
#include "core/GuessPause.h"
#include "core/RequestGuard.h"
#include "ControlFixture.h"
#include "support/WaitUntil.h"
#include "support/LogCapture.h"
#include "support/WaitUntil.h"
#include "support/ManualClock.h"
#include "support/RequirePart.h"
#include "support/WsTestClient.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <cstdlib>
#include <cerrno>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

using namespace std::chrono_literals;
using Poco::JSON::Object;
using Poco::Net::WebSocket;

namespace {

constexpr int kFin = WebSocket::FRAME_FLAG_FIN;
constexpr const char* kGetPreset = R"({"method":"get","msgID":1,"path":"/general/preset"})";
constexpr const char* kSubscribe = R"({"method":"subscribe","msgID":2,"path":"/audio/mixers/0/faders"})";

bool succeeded(const Object::Ptr& reply) { return reply && reply->getValue<bool>("success"); }

int errorCode(const Object::Ptr& reply) {
    return reply && reply->getObject("error") ? reply->getObject("error")->getValue<int>("code") : 0;
}

// The level of row `id` when `update` is an update message that carries one.
std::optional<double> updatedLevel(const Object& update, const std::string& id) {
    if (update.optValue<std::string>("method", "") != "update") return std::nullopt;
    auto faders = update.getObject("payload")->getObject("audio")->getObject("mixers")->getObject("0")->getObject("faders");
    auto row = faders ? faders->getObject(id) : nullptr;
    if (!row || !row->has("fader")) return std::nullopt;
    return row->getValue<double>("fader");
}

// Pings the server every 50 ms from a thread of its own until destroyed.
class Pinger {
public:
    explicit Pinger(WsTestClient& client)
        : thread([this, &client] {
              while (!done) {
                  try {
                      client.sendPing("keep");
                  } catch (const Poco::Exception&) {
                      return;
                  }
                  std::this_thread::sleep_for(50ms);
              }
          }) {}
    ~Pinger() {
        done = true;
        thread.join();
    }

private:
    std::atomic<bool> done{false};
    std::thread thread;
};

// A console core "desk" on the fake console with its faders 1, 2 and 10 as favourites,
// and a control API server on a free loopback port.
class ControlServerTest : public ::testing::Test, protected ConsoleDesk {
protected:
    ManualClock clock{ManualClock::Flow::FollowsRealTime};
    LogCapture log{"WsControlServer"};
    const int port = freeLoopbackPort();
    WsControlServer::PresetLoader loader = [](const std::string&) { return true; };
    std::unique_ptr<WsControlServer> server;

    void SetUp() override { ASSERT_TRUE(open({{"desk", 1}, {"desk", 2}, {"desk", 10}})); }

    void TearDown() override { server.reset(); }

    void startServer(const std::string& token = "", int at = 0) {
        server = std::make_unique<WsControlServer>(at ? at : port, token, &matrix, &settings, &dhd, &presets, nullptr,
                                                   [this](const std::string& name) { return loader(name); }, clock);
        server->start();
        ASSERT_TRUE(server->isRunning()) << log.dump();
    }

    std::unique_ptr<WsTestClient> connect(const std::string& target = "/api/ws") {
        return std::make_unique<WsTestClient>(port, target);
    }

    // The server still answers: this ping comes back as a pong.
    static bool alive(WsTestClient& client) {
        client.sendPing("alive?");
        for (;;) {
            auto frame = client.receive(kWaitDeadline);
            if (!frame || frame->flags == 0) return false;
            if ((frame->flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_PONG && frame->payload == "alive?")
                return true;
        }
    }
};

}  // namespace

TEST(WsControlServer, PortZeroOnlyLogsDisabled) {
    LogCapture log("WsControlServer");
    WsControlServer server(0, "", nullptr, nullptr, nullptr, nullptr, nullptr);
    server.start();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.port(), 0);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION, "control API disabled (port 0)"));
    server.stop();  // not running: returns at once
}

// The stored port held by another program at start: tried again until it opens, the
// cause current meanwhile and gone with it.
TEST(WsControlServer, APortInUseAtStartIsTriedAgainUntilItOpens) {
    auto taken = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("0.0.0.0", 0));
    const int port = taken->address().port();
    LogCapture log("WsControlServer");
    WsControlServer server(port, "", nullptr, nullptr, nullptr, nullptr, nullptr);
    server.start();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.port(), port);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "control API failed to start on port " + std::to_string(port)))
        << log.dump();
    EXPECT_EQ(server.cause(), "port " + std::to_string(port) + " is in use by another program");
    taken.reset();
    ASSERT_TRUE(waitUntil([&] { return server.isRunning(); }, 5s)) << "listening within seconds of the port coming free";
    EXPECT_EQ(server.cause(), "") << "a server that listens has nothing to explain";
    EXPECT_EQ(tryHandshake(port, "/api/ws").status, 101);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_INFORMATION,
                             "control API (DHD-compatible) listening on ws://0.0.0.0:" + std::to_string(port)));

    // Switched off while it waits for its port: not tried again, nothing to explain.
    server.stop();
    taken = std::make_unique<Poco::Net::ServerSocket>(Poco::Net::SocketAddress("0.0.0.0", port));
    server.start();
    ASSERT_FALSE(server.cause().empty());
    EXPECT_EQ(server.reconfigure(false, port, ""), "");
    EXPECT_EQ(server.cause(), "") << "one switched off is not asked to listen";
    taken.reset();
    std::this_thread::sleep_for(1500ms);  // past a retry that must not come
    EXPECT_FALSE(server.isRunning());
}

// Why a listener could not open its port, in words the page knows.
TEST(WsControlServer, ListenCauseNamesTheFailure) {
    const std::tuple<int, const char*> cases[] = {
        {EADDRINUSE, "port 9300 is in use by another program"},
        {EACCES, "no permission to listen on port 9300"},
        {EADDRNOTAVAIL, "could not listen on port 9300: detail"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(WsControlServer::listenCause(9300, code, "detail"), text) << code;
}

TEST_F(ControlServerTest, HandshakeTokenRules) {
    struct Case {
        const char* serverToken;
        const char* target;
        int status;          // 101 or the refusal
        bool authenticated;  // a request is served without "auth"
    };
    const Case cases[] = {
        {"s3cret", "/api/ws", 101, false},
        {"s3cret", "/api/ws?token=", 101, false},
        {"s3cret", "/api/ws?token=s3cret", 101, true},
        {"s3cret", "/other/path?x=1&token=s3cret&token=wrong", 101, true},  // the first one counts
        {"s3cret", "/api/ws?token=s3cre", 401, false},
        {"s3cret", "/api/ws?token=s3cret%20", 401, false},
        {"s3cret", "/api/ws?token=S3CRET", 401, false},
        {"a b+c", "/api/ws?token=a+b%2Bc", 101, true},  // query values decoded, "+" a space
        {"", "/api/ws?token=whatever", 101, true},        // no token: never compared
        {"", "/api/ws", 101, true},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.serverToken) + " " + c.target;
        startServer(c.serverToken);
        const auto answer = tryHandshake(port, c.target);
        EXPECT_EQ(answer.status, c.status) << label << ": " << answer.body;
        if (c.status == 401) {
            EXPECT_EQ(answer.body, "invalid token") << label;
            EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "control-api handshake refused: invalid token"));
        } else {
            auto client = connect(c.target);
            auto reply = client->request(kGetPreset);
            ASSERT_TRUE(reply) << label;
            EXPECT_EQ(succeeded(reply), c.authenticated) << label;
            if (!c.authenticated) {
                EXPECT_EQ(errorCode(reply), 1280) << label;
            }
        }
        server.reset();
    }
}

TEST_F(ControlServerTest, NoMoreThanEightConnectionsUnderConcurrentConnects) {
    startServer();
    constexpr int kTries = 16;
    std::vector<std::unique_ptr<WsTestClient>> clients(kTries);
    std::atomic<int> refused{0};
    std::vector<std::string> unanswered(kTries);  // a connection closed without an answer
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::vector<std::thread> threads;
    for (int i = 0; i < kTries; ++i)
        threads.emplace_back([&, i] {
            start.wait();
            try {
                clients[i] = connect();
            } catch (const Poco::Net::WebSocketException&) {
                ++refused;
            } catch (const Poco::Exception& e) {
                unanswered[i] = e.displayText();
            }
        });
    go.set_value();
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(unanswered.begin(), unanswered.end(), ""), kTries) << testing::PrintToString(unanswered);
    const auto open = std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c != nullptr; });
    EXPECT_EQ(open, WsControlServer::kMaxConnections);
    EXPECT_EQ(refused, kTries - WsControlServer::kMaxConnections);

    const auto answer = tryHandshake(port, "/api/ws");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "too many connections");

    auto& first = *std::find_if(clients.begin(), clients.end(), [](const auto& c) { return c != nullptr; });
    auto general = first->request(R"({"method":"get","msgID":5,"path":"/general"})");
    ASSERT_TRUE(general);
    EXPECT_EQ(general->getObject("payload")->getValue<int>("_activewebsockets"), 8);
    // A slot given back can be taken again.
    first.reset();
    std::unique_ptr<WsTestClient> again;
    const auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
    while (!again && std::chrono::steady_clock::now() < deadline) {
        try {
            again = connect();
        } catch (const Poco::Net::WebSocketException&) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(again);
}

TEST_F(ControlServerTest, RequestsThatAreNoUpgradeAreRefusedAndGiveTheirSlotBack) {
    startServer();
    for (int i = 0; i < WsControlServer::kMaxConnections + 2; ++i) {
        Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/api/ws");
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        session.receiveResponse(response);
        EXPECT_EQ(response.getStatus(), Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
    }
    EXPECT_TRUE(waitUntil([this] { return log.contains(Poco::Message::PRIO_WARNING, "WS upgrade failed: "); }));
    auto client = connect();
    EXPECT_TRUE(succeeded(client->request(kGetPreset)));
}

TEST_F(ControlServerTest, FramesTheConnectionAnswers) {
    startServer();
    auto client = connect();
    EXPECT_TRUE(waitUntil([this] { return log.contains(Poco::Message::PRIO_INFORMATION, "control-api client connected"); }));

    // A ping gets a pong with its payload and nothing else; an empty ping too.
    client->sendPing("\x01\x02xyz");
    auto pong = client->receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->flags, kFin | WebSocket::FRAME_OP_PONG);
    EXPECT_EQ(pong->payload, "\x01\x02xyz");
    client->sendPing("");
    pong = client->receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->flags, kFin | WebSocket::FRAME_OP_PONG);
    EXPECT_EQ(pong->payload, "");

    // Texts that are no JSON object, empty frames and pongs get no answer and end nothing.
    for (const std::string text : {"not json", "[1,2]", ""}) client->sendText(text);
    client->sendFrame("", kFin | WebSocket::FRAME_OP_PONG);
    client->sendFrame("", WebSocket::FRAME_BINARY);
    ASSERT_TRUE(alive(*client));

    // A binary frame is read as text.
    client->sendFrame(kGetPreset, WebSocket::FRAME_BINARY);
    auto reply = client->waitFor([](const Object& o) { return o.has("msgID"); });
    EXPECT_TRUE(succeeded(reply));
}

TEST_F(ControlServerTest, ACloseIsAnsweredWithAClose) {
    startServer();
    auto client = connect();
    client->sendFrame(std::string("\x03\xE8", 2) + "bye", kFin | WebSocket::FRAME_OP_CLOSE);
    WsTestClient::Frame close;
    ASSERT_TRUE(client->endsWithin(kWaitDeadline, &close));
    EXPECT_EQ(close.flags, kFin | WebSocket::FRAME_OP_CLOSE);
    EXPECT_EQ(close.payload, std::string("\x03\xE8", 2));
    auto end = client->receive();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->flags, 0);
    EXPECT_TRUE(waitUntil([this] { return log.contains(Poco::Message::PRIO_INFORMATION, "control-api client disconnected"); }));
}

TEST_F(ControlServerTest, AFrameLargerThanTheBufferEndsTheConnection) {
    startServer();
    auto client = connect();
    client->sendText(std::string(16384, ' '));  // fits
    ASSERT_TRUE(alive(*client));
    client->sendText(std::string(16385, ' '));
    WsTestClient::Frame close;
    ASSERT_TRUE(client->endsWithin(kWaitDeadline, &close));
    EXPECT_EQ(close.payload, std::string("\x03\xF1", 2));  // 1009: message too big
    EXPECT_TRUE(waitUntil([this] { return log.contains(Poco::Message::PRIO_INFORMATION, "control-api client dropped: "); }));
}

TEST_F(ControlServerTest, AHandshakeFromAPageOfAnotherSiteIsRefused) {
    startServer();
    const auto refused = tryHandshake(port, "/api/ws", "127.0.0.1", {{"Origin", "http://attacker.example"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, guardMessage(GuardVerdict::ForeignOrigin));
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING, "control-api handshake refused: ")) << log.dump();
    // The service's own page, and tools that send no Origin, are served (the rule's table: RequestGuardTest).
    EXPECT_EQ(tryHandshake(port, "/api/ws", "127.0.0.1", {{"Origin", "http://127.0.0.1:9151"}}).status, 101);
    EXPECT_EQ(tryHandshake(port, "/api/ws").status, 101);
}

TEST_F(ControlServerTest, FiveWrongTokensEndTheConnection) {
    startServer("s3cret");
    auto client = connect();
    for (int i = 1; i <= 5; ++i) {
        auto reply = client->request(R"({"method":"auth","msgID":)" + std::to_string(i) + R"(,"token":"guess"})");
        EXPECT_EQ(errorCode(reply), 1281) << i;
    }
    WsTestClient::Frame close;
    ASSERT_TRUE(client->endsWithin(kWaitDeadline, &close));
    EXPECT_EQ(close.payload, std::string("\x03\xF0", 2));  // 1008: policy violation
}

TEST_F(ControlServerTest, TokenGuessingIsPausedPerAddressAcrossConnections) {
    // A host of the LAN: an address of this machine's own that is not loopback.
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    const std::string host = "10.77.0.1";
    ASSERT_EQ(std::system(("ip addr add " + host + "/32 dev lo").c_str()), 0);
    startServer("s3cret");
    const auto lines = [&](const std::string& text) {
        const auto all = log.lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const LogCapture::Line& l) { return l.text.find(text) != std::string::npos; });
    };
    const auto auth = [](const std::string& token) {
        return R"({"method":"auth","msgID":7,"token":")" + token + R"("})";
    };
    const auto fromHost = [&] { return std::make_unique<WsTestClient>(port, "/api/ws", host); };
    const std::string pausedText = "too many wrong tokens: tokens from this address are paused";
    // Guesses in "auth" messages and in handshakes, each on a connection of its own.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(errorCode(fromHost()->request(auth("guess"))), 1281) << i;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(tryHandshake(port, "/api/ws?token=guess", host).status, 401) << i;

    // Paused: even the right token is refused, uncompared, however it comes, and the
    // refusal says it is a pause.
    for (int i = 0; i < 20; ++i) {
        const HandshakeAnswer refused = tryHandshake(port, "/api/ws?token=s3cret", host);
        EXPECT_EQ(refused.status, 429) << i;
        EXPECT_EQ(refused.body, pausedText) << i;
        const auto reply = fromHost()->request(auth("s3cret"));
        EXPECT_EQ(errorCode(reply), 1281) << i;
        EXPECT_EQ(reply ? reply->getObject("error")->getValue<std::string>("message") : "", pausedText) << i;
    }
    EXPECT_EQ(lines("5 wrong tokens from " + host + " -- its tokens are refused for 30 s"), 1) << log.dump();
    EXPECT_EQ(lines("control-api handshake refused: invalid token"), 2) << "a paused guess is not logged";
    // This machine's own tools are not paused by its guesses: they may read the token anyway.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(tryHandshake(port, "/api/ws?token=guess").status, 401) << i;
    EXPECT_EQ(tryHandshake(port, "/api/ws?token=s3cret").status, 101);
    EXPECT_TRUE(succeeded(connect()->request(auth("s3cret"))));

    clock.advance(30s);
    EXPECT_EQ(tryHandshake(port, "/api/ws?token=s3cret", host).status, 101);
    EXPECT_TRUE(succeeded(fromHost()->request(auth("s3cret")))) << "a right token starts the count afresh";
    EXPECT_EQ(errorCode(fromHost()->request(auth("guess"))), 1281);
    EXPECT_TRUE(succeeded(fromHost()->request(auth("s3cret"))));
}

TEST_F(ControlServerTest, AClientThatPingsIsStillDroppedWhenItDoesNotAuthenticate) {
    startServer("s3cret");
    auto client = connect();
    auto authed = connect();
    ASSERT_TRUE(succeeded(authed->request(R"({"method":"auth","msgID":1,"token":"s3cret"})")));
    {
        Pinger pinger(*client);
        Pinger pingerToo(*authed);
        clock.advance(4000ms);
        std::this_thread::sleep_for(200ms);  // pings keep arriving meanwhile
        EXPECT_FALSE(log.contains("control-api client dropped: not authenticated")) << log.dump();
        clock.advance(1100ms);
        EXPECT_TRUE(client->endsWithin(kWaitDeadline)) << log.dump();
        EXPECT_TRUE(waitUntil(
            [this] { return log.contains(Poco::Message::PRIO_INFORMATION, "control-api client dropped: not authenticated"); }));
        clock.advance(10s);
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(alive(*authed));
}

TEST_F(ControlServerTest, AQuietClientThatDoesNotAuthenticateIsDroppedAfterFiveSeconds) {
    startServer("s3cret");
    const auto connected = std::chrono::steady_clock::now();
    auto client = connect();
    ASSERT_TRUE(client->endsWithin(kWaitDeadline));
    const auto after = std::chrono::steady_clock::now() - connected;
    EXPECT_GE(after, 5001ms);
    EXPECT_LT(after, 8s);
}

TEST_F(ControlServerTest, UpdatesFollowTheConsole) {
    startServer();
    auto client = connect();
    ASSERT_TRUE(succeeded(client->request(kSubscribe)));

    console.pushUpdate(2, R"({"fader":-33.5})");
    auto update = client->waitFor([](const Object& o) { return updatedLevel(o, "2") == -33.5; });
    ASSERT_TRUE(update);
    auto row = update->getObject("payload")->getObject("audio")->getObject("mixers")->getObject("0")->getObject("faders");
    ASSERT_EQ(row->size(), 1u);
    EXPECT_EQ(row->getObject("2")->size(), 1u);  // only the level changed

    console.pushUpdate(1, R"({"label":"Host","on":false})");
    update = client->waitFor([](const Object& o) { return o.optValue<std::string>("method", "") == "update"; });
    ASSERT_TRUE(update);
    row = update->getObject("payload")->getObject("audio")->getObject("mixers")->getObject("0")->getObject("faders");
    EXPECT_EQ(row->getObject("1")->getValue<std::string>("label"), "Host");
    EXPECT_FALSE(row->getObject("1")->getValue<bool>("on"));

    // A level set through the API comes back right after the reply.
    client->sendText(R"({"method":"set","msgID":9,"path":"/audio/mixers/0/faders/1/fader","payload":-2.5})");
    auto reply = client->waitFor([](const Object& o) { return o.has("msgID"); });
    EXPECT_TRUE(succeeded(reply));
    auto next = client->receive(kWaitDeadline);
    ASSERT_TRUE(next);
    EXPECT_NE(next->payload.find(R"("1":{"fader":-2.5})"), std::string::npos) << next->payload;
    EXPECT_TRUE(console.waitFor([this] { return !console.requestsFor("set", "/audio/mixers/0/faders/1/fader").empty(); }));
}

TEST_F(ControlServerTest, AClientThatPingsEvery50msStillGetsItsUpdates) {
    startServer();
    auto client = connect();
    ASSERT_TRUE(succeeded(client->request(kSubscribe)));
    Pinger pinger(*client);
    for (double level : {-40.0, -41.0, -42.0}) {
        console.pushUpdate(10, R"({"fader":)" + std::to_string(level) + "}");
        EXPECT_TRUE(client->waitFor([level](const Object& o) { return updatedLevel(o, "3") == level; })) << level;
    }
}

TEST_F(ControlServerTest, ANewTokenReachesOpenConnections) {
    startServer();
    auto before = connect();  // no token needed when it connected
    auto authed = connect();
    ASSERT_TRUE(succeeded(authed->request(R"({"method":"auth","msgID":1,"token":"anything"})")));
    clock.advance(6s);
    server->reconfigure(true, port, "fresh");
    EXPECT_TRUE(server->isRunning());
    // Unauthenticated and past its 5 s: dropped at once. Authenticated: stays.
    EXPECT_TRUE(before->endsWithin(kWaitDeadline));
    EXPECT_TRUE(alive(*authed));
    EXPECT_TRUE(succeeded(authed->request(kGetPreset)));
    EXPECT_EQ(tryHandshake(port, "/api/ws?token=anything").status, 401);
    EXPECT_TRUE(succeeded(connect("/api/ws?token=fresh")->request(kGetPreset)));
}

TEST_F(ControlServerTest, ReconfigurationRestartsOnlyWhenThePortOrStateChanges) {
    startServer("old");
    auto client = connect("/api/ws?token=old");
    server->reconfigure(true, port, "new");  // same port: open connections stay
    EXPECT_TRUE(alive(*client));
    EXPECT_EQ(tryHandshake(port, "/api/ws?token=old").status, 401);
    EXPECT_EQ(tryHandshake(port, "/api/ws?token=new").status, 101);

    const int other = freeLoopbackPort();
    server->reconfigure(true, other, "new");
    EXPECT_TRUE(client->endsWithin(kWaitDeadline));
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->port(), other);
    EXPECT_EQ(tryHandshake(other, "/api/ws?token=new").status, 101);
    EXPECT_THROW(tryHandshake(port, "/api/ws?token=new"), Poco::Exception);

    auto onOther = std::make_unique<WsTestClient>(other, "/api/ws?token=new");
    server->reconfigure(false, other, "new");
    EXPECT_TRUE(onOther->endsWithin(kWaitDeadline));
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->port(), 0);

    server->reconfigure(true, 0, "new");  // enabled with no port: stays stopped
    EXPECT_FALSE(server->isRunning());
    server->reconfigure(true, port, "new");
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(tryHandshake(port, "/api/ws?token=new").status, 101);
}

// A change onto a port another program holds changes nothing: the controllers on the
// running port keep their connections and their token, and the saver learns why.
TEST_F(ControlServerTest, AChangeOntoAPortInUseLeavesTheRunningServerAsItWas) {
    startServer("old");
    auto client = connect("/api/ws?token=old");
    Poco::Net::ServerSocket taken(Poco::Net::SocketAddress("0.0.0.0", 0));
    const int held = taken.address().port();
    const std::string inUse = "port " + std::to_string(held) + " is in use by another program";

    EXPECT_EQ(server->reconfigure(true, held, "new"), inUse);
    EXPECT_TRUE(server->isRunning());
    EXPECT_EQ(server->port(), port);
    EXPECT_EQ(server->cause(), "") << "what runs is what was asked before";
    EXPECT_TRUE(alive(*client));
    EXPECT_TRUE(succeeded(client->request(kGetPreset)));
    EXPECT_EQ(tryHandshake(port, "/api/ws?token=old").status, 101) << "the token of the refused change is not taken";

    // Switched off, the same change leaves it off.
    EXPECT_EQ(server->reconfigure(false, port, "old"), "");
    EXPECT_EQ(server->reconfigure(true, held, "old"), inUse);
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->port(), 0);
    EXPECT_EQ(server->cause(), "");
}

TEST_F(ControlServerTest, StopEndsEveryConnectionAtOnce) {
    startServer();
    std::vector<std::unique_ptr<WsTestClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connect());
    ASSERT_TRUE(succeeded(clients[0]->request(kSubscribe)));
    const auto before = std::chrono::steady_clock::now();
    server->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_FALSE(server->isRunning());
    for (auto& c : clients) EXPECT_TRUE(c->endsWithin(kWaitDeadline));
    EXPECT_FALSE(log.contains("still running"));
    server->stop();  // already stopped
    server->start();
    EXPECT_TRUE(succeeded(connect()->request(kGetPreset)));
}

TEST_F(ControlServerTest, StopWaitsSixSecondsAtMostForAConnectionThatDoesNotEnd) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto loading = std::make_shared<std::atomic<bool>>(false);
    // The handler outlives this test body (the stop gave up on it), so it holds what it
    // uses itself; the server's destructor waits for it.
    loader = [released, loading](const std::string&) {
        *loading = true;
        released.wait();
        return true;
    };
    startServer();
    auto client = connect();
    client->sendText(R"({"method":"set","msgID":1,"path":"/general/preset","payload":"Show"})");
    ASSERT_TRUE(console.waitFor([&] { return loading->load(); }));

    auto stopped = std::async(std::launch::async, [this] { server->stop(); });
    ASSERT_TRUE(console.waitFor([this] { return clock.waiting() > 0; }));
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    clock.advance(6s);
    EXPECT_EQ(stopped.wait_for(kWaitDeadline), std::future_status::ready);
    EXPECT_TRUE(log.contains(Poco::Message::PRIO_WARNING,
                             "control API stop: 1 client handler(s) still running after 6s -- proceeding anyway"))
        << log.dump();
    EXPECT_FALSE(server->isRunning());
    release.set_value();
}

TEST_F(ControlServerTest, TheConsoleClientFollowsTheVirtualMixer) {
    startServer("s3cret");
    // The service's own console client, pointed at the control API as at a console.
    DhdClient peer("mirror", "127.0.0.1:" + std::to_string(port), "s3cret");
    peer.start();
    auto level = [&peer](int index) -> std::optional<double> {
        for (const auto& f : peer.snapshot())
            if (f.index == index) return f.fader;
        return std::nullopt;
    };
    auto labelOf = [&peer](int index) {
        for (const auto& f : peer.snapshot())
            if (f.index == index) return f.label;
        return std::string();
    };
    auto onOf = [&peer](int index) {
        for (const auto& f : peer.snapshot())
            if (f.index == index) return f.on;
        return false;
    };
    ASSERT_TRUE(console.waitFor([&] { return peer.snapshot().size() == 3; }));
    EXPECT_EQ(labelOf(1), "Mic 1");
    EXPECT_EQ(labelOf(2), "Mic 2");
    EXPECT_EQ(labelOf(3), "CD 1");
    EXPECT_EQ(level(2), -20.5);
    EXPECT_TRUE(onOf(1));

    console.pushUpdate(2, R"({"fader":-6})");
    EXPECT_TRUE(console.waitFor([&] { return level(2) == -6.0; }));
    console.pushUpdate(10, R"({"label":"Jingles","on":true})");
    EXPECT_TRUE(console.waitFor([&] { return labelOf(3) == "Jingles" && onOf(3); }));

    // And back: a command of the peer reaches the console behind the virtual mixer.
    peer.setFader(1, -4.5);
    EXPECT_TRUE(console.waitFor([this] {
        auto sets = console.requestsFor("set", "/audio/mixers/0/faders/1/fader");
        return !sets.empty() && sets.back()->getValue<double>("payload") == -4.5;
    }));
    peer.stop();
}

namespace {

// The status of a control API handshake sent from `from` (an address of this machine)
// to `to`; 0 when none came.
int handshakeFrom(const std::string& from, const std::string& to, int port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const auto address = [](const std::string& host, int p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        return a;
    };
    const sockaddr_in source = address(from, 0), server = address(to, port);
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int status = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + to +
                                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        char head[16] = {};
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
            ::recv(fd, head, sizeof head - 1, MSG_WAITALL) >= 12)
            status = std::atoi(head + 9);
    }
    ::close(fd);
    return status;
}

}  // namespace

// 1,100 and 3,000 hosts of the LAN guess tokens, each until it is paused: the tokens
// checked stay within what the table's addresses and the crowd beyond them are allowed,
// and the right token from a guessing address is refused as paused, while this machine
// gets in.
TEST_F(ControlServerTest, ACrowdOfAddressesGuessingTokensIsPausedAndChecksLittle) {
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    // Every 10.x.y.z is this machine's: each a host of its own.
    ASSERT_EQ(std::system("ip route add local 10.0.0.0/8 dev lo"), 0);
    for (const int kHosts : {1100, 3000}) {
        SCOPED_TRACE(std::to_string(kHosts) + " hosts");
        startServer("s3cret");
        const auto host = [](int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
        std::map<int, int> answers;
        const auto began = clock.now();
        for (int round = 0; round <= ControlSession::kMaxWrongTokens; ++round)
            for (int i = 0; i < kHosts; ++i) ++answers[handshakeFrom(host(i), "10.0.0.1", port, "/api/ws?token=guess")];
        const int tableChecks = static_cast<int>(GuessPause::kMaxTracked) * ControlSession::kMaxWrongTokens;
        const int crowdChecks = GuessPause::kCrowdShare * ControlSession::kMaxWrongTokens;
        // A pause that ends while the crowd still guesses lets each of the table's addresses
        // and the crowd one more each: on a slow machine the run outlasts a pause.
        const auto pausesEnded =
            static_cast<int>((clock.now() - began) / std::chrono::seconds(ControlSession::kTokenPauseSeconds));
        const int afterPauses = pausesEnded * (static_cast<int>(GuessPause::kMaxTracked) + 1);
        EXPECT_GE(answers[401], tableChecks + crowdChecks) << "tokens checked";
        EXPECT_LE(answers[401], tableChecks + crowdChecks + afterPauses)
            << "tokens checked, " << pausesEnded << " pauses ended";
        EXPECT_EQ(answers[401] + answers[429], (ControlSession::kMaxWrongTokens + 1) * kHosts) << "each answered";
        for (const int i : {0, kHosts / 2, kHosts - 1})
            EXPECT_EQ(handshakeFrom(host(i), "10.0.0.1", port, "/api/ws?token=s3cret"), 429) << host(i);
        EXPECT_EQ(tryHandshake(port, "/api/ws?token=s3cret").status, 101);
        server.reset();
    }
}

namespace {

std::string authMessage(const std::string& token) { return R"({"method":"auth","msgID":7,"token":")" + token + R"("})"; }

// A controller at `from` (an address of this machine) that gives the token in its first message.
std::unique_ptr<WsTestClient> controllerByMessage(const std::string& from, int port, const std::string& token) {
    auto client = std::make_unique<WsTestClient>(from, port, "/api/ws", "10.0.0.1");
    const auto reply = client->request(authMessage(token));
    return reply && reply->getValue<bool>("success") ? std::move(client) : nullptr;
}

}  // namespace

// Four hosts' controllers hold places, each having given the token in a message. Beside
// them a right and a wrong token, from an address whose guesses are paused and from
// addresses never seen, are each answered on the same path, and a wrong one counts
// towards its address's pause: neither an answer nor its absence tells a right token
// that was not counted.
TEST_F(ControlServerTest, RightAndWrongTokensAreAnsweredAlikeAndCountedBesideControllersThatGaveItByMessage) {
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    ASSERT_EQ(std::system("ip route add local 10.0.0.0/8 dev lo"), 0);
    startServer("s3cret");
    std::vector<std::unique_ptr<WsTestClient>> controllers;
    for (int i = 1; i <= 4; ++i) {
        controllers.push_back(controllerByMessage("10.2.0." + std::to_string(i), port, "s3cret"));
        ASSERT_TRUE(controllers.back()) << "controller " << i;
    }
    const std::string paused = "10.3.0.1";
    for (int i = 0; i < ControlSession::kMaxWrongTokens; ++i)
        ASSERT_EQ(handshakeFrom(paused, "10.0.0.1", port, "/api/ws?token=guess"), 401) << i;

    const struct {
        const char* label;
        std::string from;
        const char* token;
        int status;
    } cases[] = {
        {"right, from the paused address", paused, "s3cret", 429},
        {"wrong, from the paused address", paused, "guess", 429},
        {"wrong, from a new address", "10.4.0.1", "guess", 401},
        {"right, from a new address", "10.4.0.2", "s3cret", 101},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(handshakeFrom(c.from, "10.0.0.1", port, std::string("/api/ws?token=") + c.token), c.status) << c.label;
        std::printf("%s: answered after %.1f ms\n", c.label,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // The new address's wrong token was counted: four more pause it, right or wrong.
    for (int i = 1; i < ControlSession::kMaxWrongTokens; ++i)
        EXPECT_EQ(handshakeFrom("10.4.0.1", "10.0.0.1", port, "/api/ws?token=guess"), 401) << i;
    EXPECT_EQ(handshakeFrom("10.4.0.1", "10.0.0.1", port, "/api/ws?token=s3cret"), 429);
    for (auto& controller : controllers) EXPECT_TRUE(alive(*controller));
}

// Every session the control API allows is reachable by controllers of either kind: six
// hosts (five giving the token by message, one in the handshake) and two of this
// machine's tools, one of each kind.
TEST_F(ControlServerTest, EightControllersAreServedWhicheverWayEachGivesTheToken) {
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    ASSERT_EQ(std::system("ip route add local 10.0.0.0/8 dev lo"), 0);
    startServer("s3cret");
    std::vector<std::unique_ptr<WsTestClient>> controllers;
    for (int i = 1; i <= 5; ++i) {
        controllers.push_back(controllerByMessage("10.5.0." + std::to_string(i), port, "s3cret"));
        ASSERT_TRUE(controllers.back()) << "host " << i << " by message";
    }
    controllers.push_back(std::make_unique<WsTestClient>("10.5.0.6", port, "/api/ws?token=s3cret", "10.0.0.1"));
    controllers.push_back(connect("/api/ws?token=s3cret"));
    controllers.push_back(connect());
    ASSERT_TRUE(succeeded(controllers.back()->request(authMessage("s3cret"))));
    ASSERT_EQ(controllers.size(), static_cast<std::size_t>(WsControlServer::kMaxConnections));
    for (auto& controller : controllers) {
        const auto general = controller->request(R"({"method":"get","msgID":5,"path":"/general"})");
        ASSERT_TRUE(succeeded(general));
        EXPECT_EQ(general->getObject("payload")->getValue<int>("_activewebsockets"), WsControlServer::kMaxConnections);
    }
    EXPECT_EQ(tryHandshake(port, "/api/ws?token=s3cret").status, 503) << "a ninth";
}

// A command split into fragments, with a ping between them or a character split across
// two, is joined and answered as one message.
TEST_F(ControlServerTest, FragmentedMessagesAreJoinedAndAnswered) {
    startServer();
    auto client = connect();
    const int kCont = WebSocket::FRAME_OP_CONT;
    client->sendFrame(R"({"method":"get",)", WebSocket::FRAME_OP_TEXT);
    client->sendPing("between");
    client->sendFrame(R"("msgID":11,)", kCont);
    client->sendFrame(R"("path":"/general/preset"})", kFin | kCont);
    auto pong = client->receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->flags, kFin | WebSocket::FRAME_OP_PONG);
    EXPECT_EQ(pong->payload, "between");
    auto reply = client->waitFor([](const Object& o) { return o.optValue<int>("msgID", 0) == 11; });
    EXPECT_TRUE(succeeded(reply));

    // "é" split between its two bytes; the path is answered as one the server does not know.
    const std::string text = R"({"method":"get","msgID":12,"path":"/g)" "\xC3\xA9" R"(n"})";
    const auto split = text.find('\xC3') + 1;
    client->sendFrame(text.substr(0, split), WebSocket::FRAME_OP_TEXT);
    client->sendFrame(text.substr(split), kFin | kCont);
    reply = client->waitFor([](const Object& o) { return o.optValue<int>("msgID", 0) == 12; });
    ASSERT_TRUE(reply);
    EXPECT_FALSE(succeeded(reply));
    EXPECT_EQ(reply->getValue<std::string>("path"), "/g\xC3\xA9n");
    EXPECT_TRUE(alive(*client));
}

namespace {

// A client that writes frames byte for byte, as no well-behaved library would.
class RawWsPeer {
public:
    explicit RawWsPeer(int port) : socket(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(port))) {
        socket.setReceiveTimeout(Poco::Timespan(5, 0));
        const std::string request = "GET /api/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && socket.receiveBytes(&c, 1) == 1) head += c;
        upgraded = head.rfind("HTTP/1.1 101", 0) == 0;
    }

    void send(const std::string& bytes) { socket.sendBytes(bytes.data(), static_cast<int>(bytes.size())); }
    void sendMasked(int flags, const std::string& payload) {
        send(WsFrameCodec::encodeClientFrame(flags, payload.data(), payload.size(), 0x1A2B3C4D));
    }

    // The code of the close frame the server ends with: 0 when it ends without one (or with
    // one without a code), -1 when it has not ended by the deadline. Other frames are passed over.
    int closeCode() {
        WsFrameDecoder decoder(1 << 20);
        char buffer[4096];
        for (;;) {
            WsFrame frame;
            while (decoder.next(frame) == WsFrameDecoder::Status::Frame) {
                if ((frame.flags & WsFrameCodec::kOpcodeMask) != WsFrameCodec::kClose) continue;
                if (frame.payload.size() < 2) return 0;
                return (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]);
            }
            int n = 0;
            try {
                n = socket.receiveBytes(buffer, sizeof buffer);
            } catch (const Poco::TimeoutException&) {
                return -1;
            } catch (const Poco::Exception&) {
                return 0;
            }
            if (n <= 0) return 0;
            decoder.feed(buffer, static_cast<std::size_t>(n));
        }
    }

    Poco::Net::StreamSocket socket;
    bool upgraded = false;
};

std::string closeBody(int code, const std::string& reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

}  // namespace

// Each frame that breaks the WebSocket rules ends its connection with the close code the
// rules give; a close code that may be sent is answered in kind.
TEST_F(ControlServerTest, FramesAgainstTheRulesEndTheConnectionWithTheirCode) {
    startServer();
    const int kText = WsFrameCodec::kText, kCont = WsFrameCodec::kContinuation;
    const std::string get = kGetPreset;
    const struct {
        const char* name;
        std::function<void(RawWsPeer&)> send;
        int code;
    } cases[] = {
        {"unmasked", [&](RawWsPeer& p) { p.send(WsFrameCodec::encodeServerFrame(kFin | kText, get)); }, 1002},
        {"a reserved bit", [&](RawWsPeer& p) { p.sendMasked(kFin | 0x40 | kText, get); }, 1002},
        {"a reserved opcode", [](RawWsPeer& p) { p.sendMasked(kFin | 0x3, "x"); }, 1002},
        {"a fragmented ping", [](RawWsPeer& p) { p.sendMasked(WsFrameCodec::kPing, "x"); }, 1002},
        {"a ping over 125 bytes", [](RawWsPeer& p) { p.sendMasked(kFin | WsFrameCodec::kPing, std::string(126, 'x')); }, 1002},
        {"a continuation with nothing begun", [](RawWsPeer& p) { p.sendMasked(kFin | kCont, "x"); }, 1002},
        {"a new message inside one",
         [&](RawWsPeer& p) {
             p.sendMasked(kText, "{");
             p.sendMasked(kFin | kText, get);
         },
         1002},
        {"text that is no UTF-8", [](RawWsPeer& p) { p.sendMasked(kFin | kText, "{\"a\":\"\xC3\x28\"}"); }, 1007},
        {"fragments over the bound together",
         [](RawWsPeer& p) {
             p.sendMasked(kText, std::string(10000, ' '));
             p.sendMasked(kFin | kCont, std::string(10000, ' '));
         },
         1009},
        {"a close coded 999", [](RawWsPeer& p) { p.sendMasked(kFin | WsFrameCodec::kClose, closeBody(999)); }, 1002},
        {"a close coded 1005", [](RawWsPeer& p) { p.sendMasked(kFin | WsFrameCodec::kClose, closeBody(1005)); }, 1002},
        {"a close coded 5000", [](RawWsPeer& p) { p.sendMasked(kFin | WsFrameCodec::kClose, closeBody(5000)); }, 1002},
        {"a close of one byte", [](RawWsPeer& p) { p.sendMasked(kFin | WsFrameCodec::kClose, "\x03"); }, 1002},
        {"a close whose reason is no UTF-8",
         [](RawWsPeer& p) { p.sendMasked(kFin | WsFrameCodec::kClose, closeBody(1000, "\xFF")); }, 1007},
        {"a close coded 1001", [](RawWsPeer& p) { p.sendMasked(kFin | WsFrameCodec::kClose, closeBody(1001)); }, 1001},
        {"a close coded 4000", [](RawWsPeer& p) { p.sendMasked(kFin | WsFrameCodec::kClose, closeBody(4000, "ok")); }, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawWsPeer peer(port);
        ASSERT_TRUE(peer.upgraded);
        c.send(peer);
        EXPECT_EQ(peer.closeCode(), c.code);
    }
    // Every connection ended and gave its place back.
    auto client = connect();
    EXPECT_TRUE(succeeded(client->request(kGetPreset)));
}

// Three hosts of the LAN hold connections without the token and say nothing, and open
// another whenever one is closed. A controller that gives the token in its first message
// is served each time it comes.
TEST_F(ControlServerTest, SilentHoldersWithoutTheTokenMakeWayForAControllerThatGivesItByMessage) {
    QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
    ASSERT_EQ(std::system("ip route add local 10.0.0.0/8 dev lo"), 0);
    startServer("s3cret");
    std::atomic<bool> done{false};
    std::atomic<int> held{0};
    std::vector<std::thread> holders;
    for (int i = 1; i <= 3; ++i)
        holders.emplace_back([&, i] {
            while (!done) {
                std::unique_ptr<WsTestClient> holder;
                try {
                    holder = std::make_unique<WsTestClient>("10.7.0." + std::to_string(i), port, "/api/ws", "10.0.0.1");
                } catch (const Poco::Exception&) {
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                ++held;
                while (!done) {
                    const auto frame = holder->receive(100ms);
                    if (frame && frame->flags == 0) break;
                    if (frame && (frame->flags & WebSocket::FRAME_OP_BITMASK) == WebSocket::FRAME_OP_CLOSE) break;
                }
                --held;
            }
        });
    int served = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        ASSERT_TRUE(waitUntil([&] { return held == 3; })) << "the holders are back";
        // Each has held its place a while; now and then one reaches the token's deadline.
        clock.advance(ControlPlaces::kUnprovenHoldBeforeYield + 100ms);
        try {
            auto controller = controllerByMessage("10.7.1.1", port, "s3cret");
            if (controller && succeeded(controller->request(R"({"method":"get","msgID":5,"path":"/general"})"))) ++served;
        } catch (const Poco::Exception& e) {
            ADD_FAILURE() << "attempt " << attempt << ": " << e.displayText();
        }
    }
    done = true;
    for (auto& t : holders) t.join();
    EXPECT_EQ(served, 10);
    EXPECT_TRUE(log.contains("control-api client dropped: not authenticated, its place went to a newer connection"));
}
