#pragma once

#include "support/WaitUntil.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Poco::Net {
class WebSocket;
}

// A console on loopback speaking the JSON control protocol at "/api/ws": token check,
// fader list, serial, uptime, subscribe and set with pushed updates, scripted
// misbehaviour, and a log of every frame it received.
class FakeDhdConsole {
public:
    // Where the faders sit in a fader-list or update payload.
    enum class Shape { Nested, OtherMixer, Flat };

    struct Frame {
        int connection = 0;  // 1 for the first accepted WebSocket
        int flags = 0;       // FIN bit and opcode as received
        std::string payload;
        std::chrono::steady_clock::time_point at{};  // when it was read
    };

    // Listens on `address`, any free port; the listening socket lives in the calling
    // thread's network.
    explicit FakeDhdConsole(const std::string& address = "127.0.0.1");
    ~FakeDhdConsole();
    FakeDhdConsole(const FakeDhdConsole&) = delete;
    FakeDhdConsole& operator=(const FakeDhdConsole&) = delete;

    int port() const;
    std::string hostPort() const;  // "<address>:<port>"

    void setToken(const std::string& token);
    void setSerial(const std::string& serial);
    void setUptimeStalled(bool stalled);
    void setShape(Shape shape);
    void setSilent(bool silent);           // log requests and pings, answer none
    // Every ping is answered with this payload rather than its own (nothing: its own).
    void setPongPayload(std::optional<std::string> payload);
    void setPingsUnanswered(bool unanswered);  // answer every request, no ping
    // Every answer to a request goes out this long after it came, as from a console
    // behind a slow link; requests behind it wait their turn.
    void setAnswerDelay(std::chrono::milliseconds delay);
    // While held, a login is logged but not answered, and every other request is refused
    // (success false, nothing changes); letting go answers the held login.
    void holdLoginAnswer(bool held);
    void setRefuseHandshake(bool refuse);  // answer the upgrade with 503
    void setFaderObject(int index, const std::string& json);
    // Every text the console sends from now on has `from` replaced by `to`: bytes and keys
    // a JSON object cannot hold (a Latin-1 label, a key "01").
    void rewriteWire(const std::string& from, const std::string& to);
    void clearFaders();
    Poco::JSON::Object::Ptr faderObject(int index) const;

    // Scripted frames and faults, carried out on the open connection's thread.
    void sendText(const std::string& text);
    // The same; `sent` runs on the connection's thread once the frame is on the wire.
    void sendText(const std::string& text, std::function<void()> sent);
    void sendFrame(const std::string& payload, int flags);
    void sendFragments(const std::vector<std::string>& parts);
    void sendPing(const std::string& payload);
    void sendClose();
    void dropConnection();  // TCP reset, no close frame
    // One text frame put on the wire a byte at a time, `gap` apart; given up when the
    // client goes away.
    void sendSlowly(const std::string& text, std::chrono::milliseconds gap);
    int slowBytesSent() const;
    // From now on the open connection takes in one byte a second and answers nothing, while
    // it sends the client pings to answer, so the client has frames to write that nobody
    // takes in. Given up when the client goes away. Returns once the connection reads so.
    void readSlowly();
    // Changes the model and pushes an update holding only these keys of one fader.
    // `beforeSend` runs on the connection's thread just before the frame goes out.
    void pushUpdate(int index, const std::string& fieldsJson, std::function<void()> beforeSend = {});

    int connections() const;
    int openConnection() const;  // 0 while none is open
    std::vector<std::string> hostHeaders() const;
    std::vector<Frame> frames() const;
    // Received text frames that parse as objects; connection 0 means every connection.
    std::vector<Poco::JSON::Object::Ptr> requests(int connection = 0) const;
    std::vector<Poco::JSON::Object::Ptr> requestsFor(const std::string& method, const std::string& path,
                                                     int connection = 0) const;
    // The number of every "set" of `path`, in the order they came, with when each was read.
    std::vector<std::pair<std::chrono::steady_clock::time_point, double>> numbersSetAt(const std::string& path) const;

    // Waits until pred() holds, checked after every event of the console.
    bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWaitDeadline) const;

    // A payload holding `faders` in the given shape.
    static Poco::JSON::Object::Ptr wrap(Shape shape, const Poco::JSON::Object::Ptr& faders);
    // The text of an update message carrying these faders (index, JSON object text).
    static std::string updateMessage(const std::vector<std::pair<int, std::string>>& faders,
                                     Shape shape = Shape::Nested);

private:
    class Handler;
    class Factory;
    using Action = std::function<bool(Poco::Net::WebSocket&)>;  // false: leave the connection

    void _serve(Poco::Net::WebSocket& ws, const std::string& host);
    bool _runActions(Poco::Net::WebSocket& ws, int connection);
    // A login answer held back, sent once the hold ends.
    struct HeldLogin {
        std::string reply;
        bool accepted = false;
    };
    void _handleText(Poco::Net::WebSocket& ws, const std::string& text, bool& authed,
                     std::optional<HeldLogin>& heldLogin);
    void _post(Action action);

    mutable std::mutex lock;
    mutable std::condition_variable cv;
    std::string token;
    std::string serial = "DHD-4711";
    double uptime = 1000.0;
    bool uptimeStalled = false;
    Shape shape = Shape::Nested;
    bool silent = false;
    std::optional<std::string> pongPayload;
    bool pingsUnanswered = false;
    std::chrono::milliseconds answerDelay{0};
    bool refuseHandshake = false;
    bool loginHeld = false;
    std::map<int, Poco::JSON::Object::Ptr> faders;
    std::vector<Frame> log;
    std::vector<std::string> hosts;
    std::deque<std::pair<int, Action>> actions;
    int connectionCount = 0;
    int open = 0;
    std::vector<std::pair<std::string, std::string>> rewrites;
    std::string _rewritten(std::string text) const;
    bool stopping = false;
    int slowBytes = 0;
    bool slowReading = false;

    const std::string address;
    Poco::ThreadPool pool{2, 8};
    std::unique_ptr<Poco::Net::HTTPServer> server;
};
