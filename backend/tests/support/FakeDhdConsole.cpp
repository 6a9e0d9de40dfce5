/*
 * Fakes a DHD console's WebSocket JSON API for client tests on an HTTP server with a small thread
 * pool. Each upgraded connection runs _serve on a pool thread, which logs every received frame,
 * answers pings, and hands text frames to _handleText, which keeps a model of fader objects and
 * answers auth, get, subscribe and set. Test-thread calls reach a connection only through _post:
 * each action is tagged with the connection open at that moment and run by that connection's loop
 * between reads. One mutex guards all shared state, and the condition variable wakes waitFor
 * callers on new connections, frames, posted actions and slow bytes.
 */
#include "support/FakeDhdConsole.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>

#include <sstream>
#include <thread>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

using Poco::JSON::Object;
using Poco::Net::WebSocket;

namespace {

// Set paths must start with this; the rest is the fader index followed by keys.
constexpr const char* kFaderPrefix = "/audio/mixers/0/faders/";

std::string text(const Object& obj) {
    std::ostringstream out;
    obj.stringify(out, 0, -1);
    return out.str();
}

// Gives nullptr both for malformed JSON and for valid JSON whose top level is not an object, such
// as an array.
Object::Ptr parse(const std::string& json) {
    try {
        Poco::JSON::Parser parser;
        auto v = parser.parse(json);
        if (v.type() == typeid(Object::Ptr)) return v.extract<Object::Ptr>();
    } catch (const Poco::Exception&) {
    }
    return nullptr;
}

// A round trip through text builds fresh nested objects, so the copy shares nothing with the
// model.
Object::Ptr deepCopy(const Object::Ptr& obj) { return parse(text(*obj)); }

void send(WebSocket& ws, const std::string& payload, int flags = WebSocket::FRAME_TEXT) {
    ws.sendFrame(payload.data(), static_cast<int>(payload.size()), flags);
}

}  // namespace

class FakeDhdConsole::Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(FakeDhdConsole& c) : console(c) {}

    // Only /api/ws is upgraded; while refusing, every request, that path included, gets 503
    // instead of 404.
    void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
        bool refuse;
        {
            std::lock_guard<std::mutex> guard(console.lock);
            refuse = console.refuseHandshake;
        }
        if (req.getURI() != "/api/ws" || refuse) {
            resp.setStatusAndReason(refuse ? Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE
                                           : Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            resp.setContentLength(0);
            resp.send();
            return;
        }
        try {
            // The upgrade answers the handshake itself; _serve then occupies this pool thread for
            // as long as the connection lasts.
            WebSocket ws(req, resp);
            // Each answer goes out as it is written, as a console's do, not held for an
            // acknowledgement of the one before (which a delayed ACK holds for 40 ms).
            ws.setNoDelay(true);
            console._serve(ws, req.getHost());
        } catch (const Poco::Exception&) {
            // a broken or refused upgrade simply ends this connection
        }
    }

private:
    FakeDhdConsole& console;
};

class FakeDhdConsole::Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(FakeDhdConsole& c) : console(c) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(console);
    }

private:
    FakeDhdConsole& console;
};

// Seeds faders 1, 2 and 10 with different key sets before the server starts, so the first
// connection already sees them.
FakeDhdConsole::FakeDhdConsole(const std::string& address_) : address(address_) {
    setFaderObject(1, R"({"label":"Mic 1","fader":-10.0,"on":true,"pfl1":false,"mute":false,"_colour":[255,0,0]})");
    setFaderObject(2, R"({"label":"Mic 2","fader":-20.5,"on":false,"solo":false,"params":{"panbal":{"panbal":-3}}})");
    setFaderObject(10, R"({"_defaultlabel":"CD 1","fader":0,"record":true,"meter":{"_input":[-12.5,-14]}})");
    // Port 0 picks a free port on the given address.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(address, 0));
    auto* params = new Poco::Net::HTTPServerParams;
    // Each open connection holds one pool thread in _serve, so at most four are served at once.
    params->setMaxThreads(4);
    server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), pool, socket, params);
    server->start();
}

// stopping is set first so every _serve loop and slow action leaves at its next check; otherwise
// joinAll would wait on connections that never end.
FakeDhdConsole::~FakeDhdConsole() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    server->stop();
    pool.joinAll();
    server.reset();
}

int FakeDhdConsole::port() const { return server->port(); }
std::string FakeDhdConsole::hostPort() const { return address + ":" + std::to_string(port()); }

void FakeDhdConsole::setToken(const std::string& t) {
    std::lock_guard<std::mutex> guard(lock);
    token = t;
}
void FakeDhdConsole::setSerial(const std::string& s) {
    std::lock_guard<std::mutex> guard(lock);
    serial = s;
}
void FakeDhdConsole::setUptimeStalled(bool stalled) {
    std::lock_guard<std::mutex> guard(lock);
    uptimeStalled = stalled;
}
void FakeDhdConsole::setShape(Shape s) {
    std::lock_guard<std::mutex> guard(lock);
    shape = s;
}
void FakeDhdConsole::setSilent(bool s) {
    std::lock_guard<std::mutex> guard(lock);
    silent = s;
}
void FakeDhdConsole::setPongPayload(std::optional<std::string> payload) {
    std::lock_guard<std::mutex> guard(lock);
    pongPayload = std::move(payload);
}
void FakeDhdConsole::setPingsUnanswered(bool u) {
    std::lock_guard<std::mutex> guard(lock);
    pingsUnanswered = u;
}
void FakeDhdConsole::setAnswerDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> guard(lock);
    answerDelay = delay;
}
// Releasing wakes waitFor callers; the held answer itself goes out on the connection's next loop
// pass, which polls the flag.
void FakeDhdConsole::holdLoginAnswer(bool held) {
    {
        std::lock_guard<std::mutex> guard(lock);
        loginHeld = held;
    }
    cv.notify_all();
}
void FakeDhdConsole::setRefuseHandshake(bool refuse) {
    std::lock_guard<std::mutex> guard(lock);
    refuseHandshake = refuse;
}
// Parsed before the lock is taken; replaces the whole object at the index.
void FakeDhdConsole::setFaderObject(int index, const std::string& json) {
    auto obj = parse(json);
    std::lock_guard<std::mutex> guard(lock);
    faders[index] = obj;
}
void FakeDhdConsole::clearFaders() {
    std::lock_guard<std::mutex> guard(lock);
    faders.clear();
}
// Later model changes do not show in the returned copy; nullptr when there is no such fader.
Object::Ptr FakeDhdConsole::faderObject(int index) const {
    std::lock_guard<std::mutex> guard(lock);
    auto it = faders.find(index);
    return it == faders.end() ? nullptr : deepCopy(it->second);
}

// Flat returns the faders object itself; Nested puts it at audio.mixers.0.faders, and any other
// shape at audio.mixers.1.faders.
Object::Ptr FakeDhdConsole::wrap(Shape s, const Object::Ptr& fadersObj) {
    if (s == Shape::Flat) return fadersObj;
    Object::Ptr mixer = new Object;
    mixer->set("faders", fadersObj);
    Object::Ptr mixers = new Object;
    mixers->set(s == Shape::Nested ? "0" : "1", mixer);
    Object::Ptr audio = new Object;
    audio->set("mixers", mixers);
    Object::Ptr payload = new Object;
    payload->set("audio", audio);
    return payload;
}

// Tags the action with the connection open now. Numbers start at 1, so an action posted while none
// is open (open is 0) is never run, and one for a connection that has since closed stays queued.
void FakeDhdConsole::_post(Action action) {
    {
        std::lock_guard<std::mutex> guard(lock);
        actions.emplace_back(open, std::move(action));
    }
    cv.notify_all();
}

void FakeDhdConsole::sendText(const std::string& t) {
    // Each action returns whether the connection goes on; false ends _serve.
    _post([t](WebSocket& ws) { return send(ws, t), true; });
}
// The callback runs on the connection thread right after the frame is handed to the socket.
void FakeDhdConsole::sendText(const std::string& t, std::function<void()> sent) {
    _post([t, sent = std::move(sent)](WebSocket& ws) {
        send(ws, t);
        sent();
        return true;
    });
}
void FakeDhdConsole::sendFrame(const std::string& payload, int flags) {
    _post([payload, flags](WebSocket& ws) { return send(ws, payload, flags), true; });
}
// The first part is a text frame, the rest continuations, with FIN on the last: three parts send
// TEXT, CONT, CONT|FIN; one part sends TEXT|FIN; an empty list sends nothing.
void FakeDhdConsole::sendFragments(const std::vector<std::string>& parts) {
    _post([parts](WebSocket& ws) {
        for (std::size_t i = 0; i < parts.size(); ++i) {
            int flags = i == 0 ? WebSocket::FRAME_OP_TEXT : WebSocket::FRAME_OP_CONT;
            if (i + 1 == parts.size()) flags |= WebSocket::FRAME_FLAG_FIN;
            send(ws, parts[i], flags);
        }
        return true;
    });
}
void FakeDhdConsole::sendPing(const std::string& payload) {
    sendFrame(payload, int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_PING));
}
// Returning false ends serving at once, without reading the client's answer to the close.
void FakeDhdConsole::sendClose() {
    _post([](WebSocket& ws) {
        ws.shutdown();
        return false;
    });
}
// A zero linger makes close reset the connection instead of closing it in order.
void FakeDhdConsole::dropConnection() {
    _post([](WebSocket& ws) {
        ws.setLinger(true, 0);
        ws.close();
        return false;
    });
}

// Builds the header by hand: a one-byte length for payloads under 126 bytes, else 126 followed by
// a 16-bit big-endian length, so a 300-byte text gets the length bytes 126, 0x01, 0x2C.
void FakeDhdConsole::sendSlowly(const std::string& t, std::chrono::milliseconds gap) {
    std::string frame{'\x81'};  // FIN, text, unmasked as a server sends it
    if (t.size() < 126) {
        frame.push_back(static_cast<char>(t.size()));
    } else {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(t.size() >> 8));
        frame.push_back(static_cast<char>(t.size() & 0xFF));
    }
    frame += t;
    _post([this, frame, gap](WebSocket& ws) {
        // Stopping is checked between bytes so the destructor need not wait out the whole payload;
        // each byte sent bumps slowBytes and wakes waiters, so a test can act mid-frame.
        for (char byte : frame) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) return false;
            }
            // Straight onto the socket: the WebSocket would frame it again.
            if (::send(ws.impl()->sockfd(), &byte, 1, MSG_NOSIGNAL) != 1) return false;
            {
                std::lock_guard<std::mutex> guard(lock);
                ++slowBytes;
            }
            cv.notify_all();
            std::this_thread::sleep_for(gap);
        }
        return true;
    });
}

// Floods 80,000 ping frames of 127 bytes (2 header, 125 payload), about 10 MB, while reading the
// client's answers one byte a second.
void FakeDhdConsole::readSlowly() {
    _post([this](WebSocket& ws) {
        const int fd = ws.impl()->sockfd();
        // More pongs than loopback's buffers hold (at most 4 MB to send and what this side
        // has taken), so one of the client's writes must stall.
        constexpr int kPings = 80'000;
        const std::string ping = std::string{'\x89', '\x7d'} + std::string(125, 'p');  // FIN, ping, 125 bytes
        std::string pings;
        pings.reserve(ping.size() * kPings);
        for (int i = 0; i < kPings; ++i) pings += ping;
        {
            std::lock_guard<std::mutex> guard(lock);
            slowReading = true;
        }
        cv.notify_all();
        std::size_t offset = 0;
        // Starts a second in the past so the first pass already reads a byte.
        auto lastRead = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) return false;
            }
            pollfd p{fd, POLLRDHUP, 0};
            // The loop never returns true: only stopping, the peer hanging up or a socket error
            // ends it, and with it the connection.
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
            if (offset < pings.size()) {
                // Non-blocking, so a full send buffer only skips this pass; would-block and
                // interrupt are not errors.
                const ssize_t n = ::send(fd, pings.data() + offset, pings.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) offset += static_cast<std::size_t>(n);
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - lastRead >= std::chrono::seconds(1)) {
                lastRead = now;
                char byte;
                const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // Blocks the caller until the action has started on the connection thread; with no connection
    // open the action never runs and this gives up at waitFor's timeout.
    waitFor([this] {
        std::lock_guard<std::mutex> guard(lock);
        return slowReading;
    });
}

int FakeDhdConsole::slowBytesSent() const {
    std::lock_guard<std::mutex> guard(lock);
    return slowBytes;
}

// Rewrites apply, in the order added, to replies, updates from sets and pushUpdate messages;
// sendText and the other raw senders are not rewritten.
void FakeDhdConsole::rewriteWire(const std::string& from, const std::string& to) {
    std::lock_guard<std::mutex> guard(lock);
    rewrites.emplace_back(from, to);
}

// Called with the lock held.
std::string FakeDhdConsole::_rewritten(std::string t) const {
    // Replaces every occurrence, resuming the search past the inserted text so a replacement that
    // contains its pattern is not rewritten again: from "a" to "aa" turns "a" into "aa" and stops.
    for (const auto& [from, to] : rewrites)
        for (auto at = t.find(from); at != std::string::npos; at = t.find(from, at + to.size())) t.replace(at, from.size(), to);
    return t;
}

// Merges the fields into the model key by key at the top level, so a nested object given replaces
// the whole nested object; a missing fader is created. The message is built from the fields as
// given, in the current shape, and rewritten; beforeSend runs on the connection thread just before
// sending.
void FakeDhdConsole::pushUpdate(int index, const std::string& fieldsJson, std::function<void()> beforeSend) {
    auto fields = parse(fieldsJson);
    std::string message;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto& model = faders[index];
        if (!model) model = new Object;
        for (const auto& [key, value] : *fields) model->set(key, value);
        message = _rewritten(updateMessage({{index, fieldsJson}}, shape));
    }
    _post([t = std::move(message), beforeSend = std::move(beforeSend)](WebSocket& ws) {
        if (beforeSend) beforeSend();
        return send(ws, t), true;
    });
}

// Each fader's JSON is reparsed, so the message holds exactly what each string contains.
std::string FakeDhdConsole::updateMessage(const std::vector<std::pair<int, std::string>>& faders, Shape shape) {
    Object::Ptr changed = new Object;
    for (const auto& [index, json] : faders) changed->set(std::to_string(index), parse(json));
    Object update;
    update.set("method", std::string("update"));
    update.set("payload", wrap(shape, changed));
    return text(update);
}

int FakeDhdConsole::connections() const {
    std::lock_guard<std::mutex> guard(lock);
    return connectionCount;
}
// Gives the number of the newest connection still open, or 0.
int FakeDhdConsole::openConnection() const {
    std::lock_guard<std::mutex> guard(lock);
    return open;
}
std::vector<std::string> FakeDhdConsole::hostHeaders() const {
    std::lock_guard<std::mutex> guard(lock);
    return hosts;
}
std::vector<FakeDhdConsole::Frame> FakeDhdConsole::frames() const {
    std::lock_guard<std::mutex> guard(lock);
    return log;
}

// Keeps only text frames that parse as objects; fragments sent as continuation frames are not
// joined. A connection of 0 takes all connections.
std::vector<Object::Ptr> FakeDhdConsole::requests(int connection) const {
    std::vector<Object::Ptr> out;
    for (const auto& f : frames()) {
        if ((f.flags & WebSocket::FRAME_OP_BITMASK) != WebSocket::FRAME_OP_TEXT) continue;
        if (connection != 0 && f.connection != connection) continue;
        if (auto obj = parse(f.payload)) out.push_back(obj);
    }
    return out;
}

std::vector<Object::Ptr> FakeDhdConsole::requestsFor(const std::string& method, const std::string& path,
                                                     int connection) const {
    std::vector<Object::Ptr> out;
    for (const auto& r : requests(connection)) {
        // A missing method or path reads as empty, so it matches only an empty argument.
        if (r->optValue<std::string>("method", "") == method && r->optValue<std::string>("path", "") == path)
            out.push_back(r);
    }
    return out;
}

std::vector<std::pair<std::chrono::steady_clock::time_point, double>> FakeDhdConsole::numbersSetAt(
    const std::string& path) const {
    std::vector<std::pair<std::chrono::steady_clock::time_point, double>> out;
    for (const auto& f : frames()) {
        if ((f.flags & WebSocket::FRAME_OP_BITMASK) != WebSocket::FRAME_OP_TEXT) continue;
        const auto r = parse(f.payload);
        if (r && r->optValue<std::string>("method", "") == "set" && r->optValue<std::string>("path", "") == path)
            out.emplace_back(f.at, r->getValue<double>("payload"));
    }
    return out;
}

// The predicate runs without the lock, since it usually takes it itself; 5 ms wait slices cover
// notifications that land between the check and the wait.
bool FakeDhdConsole::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> guard(lock);
        cv.wait_for(guard, std::chrono::milliseconds(5));
    }
    return true;
}

bool FakeDhdConsole::_runActions(WebSocket& ws, int connection) {
    // Takes only this connection's actions: another connection may still be open.
    std::deque<std::pair<int, Action>> todo;
    {
        std::lock_guard<std::mutex> guard(lock);
        std::deque<std::pair<int, Action>> others;
        // Order within each connection is kept.
        for (auto& entry : actions) (entry.first == connection ? todo : others).push_back(std::move(entry));
        actions.swap(others);
    }
    // Runs outside the lock because actions take it themselves; at the first false, the rest of
    // the taken actions are dropped.
    for (auto& [target, action] : todo)
        if (!action(ws)) return false;
    return true;
}

void FakeDhdConsole::_serve(WebSocket& ws, const std::string& host) {
    int connection;
    bool authed;
    {
        std::lock_guard<std::mutex> guard(lock);
        // open always names the newest connection, even while an older one is still served.
        connection = ++connectionCount;
        open = connection;
        hosts.push_back(host);
        // With no token set, the connection starts authenticated.
        authed = token.empty();
    }
    cv.notify_all();
    std::vector<char> buffer(1 << 20);
    std::optional<HeldLogin> heldLogin;
    try {
        while (true) {
            bool answerLogin = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stopping) break;
                // A held login is answered on the first pass after the hold is released, before
                // any further request is read.
                answerLogin = heldLogin && !loginHeld;
            }
            if (answerLogin) {
                authed = heldLogin->accepted;
                send(ws, heldLogin->reply);
                heldLogin.reset();
            }
            if (!_runActions(ws, connection)) break;
            // The 10 ms poll keeps actions and the stop flag served while the client is quiet.
            if (!ws.poll(Poco::Timespan(0, 10000), Poco::Net::Socket::SELECT_READ)) continue;
            int flags = 0;
            int n = ws.receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
            {
                std::lock_guard<std::mutex> guard(lock);
                // Every frame is logged, pings and close included, with an empty payload when
                // nothing was read.
                log.push_back({connection, flags, std::string(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0),
                            std::chrono::steady_clock::now()});
            }
            cv.notify_all();
            const int op = flags & WebSocket::FRAME_OP_BITMASK;
            // No bytes and no flags means the peer closed the socket; an empty text frame still
            // carries flags and is handled.
            if ((n <= 0 && flags == 0) || op == WebSocket::FRAME_OP_CLOSE) break;
            if (op == WebSocket::FRAME_OP_TEXT)
                _handleText(ws, std::string(buffer.data(), static_cast<std::size_t>(n)), authed, heldLogin);
            if (op == WebSocket::FRAME_OP_PING) {
                std::unique_lock<std::mutex> guard(lock);
                // The lock is dropped before sending so a slow pong write does not hold up test
                // calls.
                if (silent || pingsUnanswered) continue;
                const std::string pong = pongPayload.value_or(std::string(buffer.data(), static_cast<std::size_t>(n)));
                guard.unlock();
                send(ws, pong, int(WebSocket::FRAME_FLAG_FIN) | int(WebSocket::FRAME_OP_PONG));
            }
        }
    } catch (const Poco::Exception&) {
        // the client went away
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // A newer connection may already own open; only this connection's number is cleared.
        if (open == connection) open = 0;
    }
    cv.notify_all();
}

void FakeDhdConsole::_handleText(WebSocket& ws, const std::string& body, bool& authed,
                                 std::optional<HeldLogin>& heldLogin) {
    // Non-object text is ignored without any reply.
    auto msg = parse(body);
    if (!msg) return;
    const std::string method = msg->optValue<std::string>("method", "");
    const std::string path = msg->optValue<std::string>("path", "");
    Object reply;
    reply.set("msgID", msg->get("msgID"));
    reply.set("method", method);
    if (!path.empty()) reply.set("path", path);
    bool ok = true;
    std::string update;
    std::chrono::milliseconds delay{0};
    {
        std::lock_guard<std::mutex> guard(lock);
        // Silent answers nothing, auth included.
        if (silent) return;
        delay = answerDelay;
        // With the login held, the decision and reply are stored and sent later by _serve; until
        // then every other request fails because heldLogin is set.
        if (method == "auth" && loginHeld) {
            heldLogin = HeldLogin{};
            heldLogin->accepted = token.empty() || msg->optValue<std::string>("token", "") == token;
            reply.set("success", heldLogin->accepted);
            heldLogin->reply = text(reply);
            return;
        } else if (method == "auth") {
            authed = token.empty() || msg->optValue<std::string>("token", "") == token;
            ok = authed;
        } else if (!authed || heldLogin) {
            ok = false;
        } else if (method == "get" && path == "/audio/mixers/0/faders") {
            Object::Ptr all = new Object;
            for (const auto& [index, obj] : faders) all->set(std::to_string(index), deepCopy(obj));
            reply.set("payload", wrap(shape, all));
        } else if (method == "get" && path == "/general/_hardwareserial") {
            reply.set("payload", serial);
        } else if (method == "get" && path == "/general/_uptime") {
            reply.set("payload", uptime);
            // Each answered get adds 15 to the next answer unless stalled, so a stalled console
            // repeats its uptime.
            if (!uptimeStalled) uptime += 15.0;
        } else if (method == "subscribe") {
        } else if (method == "set" && path.rfind(kFaderPrefix, 0) == 0) {
            // "<index>/<key>[/<key>...]": walk into the fader object, then push the change
            std::vector<std::string> parts;
            // For "/audio/mixers/0/faders/2/params/panbal/panbal" the parts are "2", "params",
            // "panbal", "panbal"; at least an index and one key are needed, and atoi reads a
            // non-number as 0.
            std::istringstream in(path.substr(std::string(kFaderPrefix).size()));
            for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
            auto it = parts.size() >= 2 ? faders.find(std::atoi(parts[0].c_str())) : faders.end();
            ok = it != faders.end() && msg->has("payload");
            if (ok) {
                Object::Ptr target = it->second;
                Object::Ptr changed = new Object;
                Object::Ptr changedTarget = changed;
                // Walks the middle keys, creating missing objects in the model while building a
                // copy that holds only the changed branch: the example yields an update whose
                // faders object is {"2":{"params":{"panbal":{"panbal":value}}}} in the chosen
                // shape.
                for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
                    Object::Ptr child = target->getObject(parts[i]);
                    if (!child) {
                        child = new Object;
                        target->set(parts[i], child);
                    }
                    Object::Ptr changedChild = new Object;
                    changedTarget->set(parts[i], changedChild);
                    target = child;
                    changedTarget = changedChild;
                }
                target->set(parts.back(), msg->get("payload"));
                changedTarget->set(parts.back(), msg->get("payload"));
                Object::Ptr fadersObj = new Object;
                fadersObj->set(parts[0], changed);
                Object u;
                u.set("method", std::string("update"));
                u.set("payload", wrap(shape, fadersObj));
                update = text(u);
            }
        } else {
            ok = false;
        }
    }
    reply.set("success", ok);
    // The delay falls after the decision and outside the lock, so the model already holds a set
    // value before its reply goes out.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::string replyText;
    {
        std::lock_guard<std::mutex> guard(lock);
        replyText = _rewritten(text(reply));
        update = _rewritten(update);
    }
    // The reply always precedes the update it caused; update is empty, and not sent, unless a set
    // succeeded.
    send(ws, replyText);
    if (!update.empty()) send(ws, update);
}
