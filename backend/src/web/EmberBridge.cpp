#include "web/EmberBridge.h"

#include "console/CoreClients.h"
#include "console/EmberManager.h"
#include "console/EmberPlusClient.h"
#include "core/Clock.h"
#include "core/CoreKind.h"
#include "core/JsonAnswer.h"
#include "core/MidiEventBus.h"
#include "web/ConsoleAccess.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace {

using namespace std::chrono_literals;
using Poco::JSON::Array;
using Poco::JSON::Object;
using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;
using Poco::Net::WebSocket;

// Updates go out at most this often; a burst in between collapses into its newest state.
constexpr Clock::Micros kSendPeriod = 100ms;
// A browser silent this long is pinged.
constexpr Clock::Micros kPingAfter = 5s;
constexpr int kReceiveBuffer = 65536;
constexpr int kFin = WebSocket::FRAME_FLAG_FIN;

void sendPlain(HTTPServerResponse& response, HTTPResponse::HTTPStatus status, const std::string& text) {
    response.setStatus(status);
    response.setContentType("text/plain");
    response.sendBuffer(text.data(), text.size());
}

std::string message(const std::vector<EmberChannelState>& channels, bool connected, bool scanning,
                    const std::string& error, const std::string& cause) {
    Array::Ptr faders = new Array;
    for (const auto& ch : channels) {
        Object::Ptr o = new Object;
        // The JSON library writes NaN and infinities as bare words, which no reader accepts.
        o->set("fader", std::isfinite(ch.fader) ? Poco::Dynamic::Var(ch.fader) : Poco::Dynamic::Var());
        o->set("id", ch.index);
        o->set("label", ch.label);
        o->set("on", ch.on);
        o->set("pfl", ch.pfl);
        EmberManager::describeChannel(*o, ch);
        faders->add(o);
    }
    Object answer;
    answer.set("connected", connected);
    answer.set("error", error);
    if (!cause.empty()) answer.set("cause", cause);
    answer.set("faders", faders);
    answer.set("scanning", scanning);
    return toJson(answer);
}

// A wait the client thread and the shutdown can end: a pipe the handler polls beside
// its socket.
class WakePipe {
public:
    WakePipe() {
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw Poco::SystemException("pipe", errno);
    }
    ~WakePipe() {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    int fd() const { return fds[0]; }
    void notify() {
        const char byte = 1;
        // A full pipe already wakes the reader.
        [[maybe_unused]] const auto n = ::write(fds[1], &byte, 1);
    }
    void drain() {
        char bytes[64];
        while (::read(fds[0], bytes, sizeof bytes) > 0) {
        }
    }

private:
    int fds[2] = {-1, -1};
};

// Where the bridge's messages for one browser go.
struct BridgeSink {
    virtual ~BridgeSink() = default;
    virtual void offer(std::string text) = 0;
};

// The part of one browser connection that the client thread touches: it only leaves
// the newest message here, the handler thread sends it.
struct BridgeLink : BridgeSink {
    std::atomic<bool> alive{true};
    std::atomic<bool> broken{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> coreGone{false};  // the core's client was removed or replaced
    std::mutex sendLock;
    std::string pending;
    std::string answer;  // a command's refusal: a newer state goes after it, never instead
    WakePipe wake;

    void offer(std::string text) override { leave(pending, std::move(text)); }
    void offerAnswer(std::string text) { leave(answer, std::move(text)); }
    std::string take() {
        std::lock_guard<std::mutex> lock(sendLock);
        if (!answer.empty()) return std::exchange(answer, std::string());
        return std::exchange(pending, std::string());
    }
    bool hasPending() {
        std::lock_guard<std::mutex> lock(sendLock);
        return !pending.empty() || !answer.empty();
    }

private:
    void leave(std::string& slot, std::string text) {
        if (!alive.load(std::memory_order_acquire) || broken.load()) return;
        bool wasEmpty;
        {
            std::lock_guard<std::mutex> lock(sendLock);
            wasEmpty = pending.empty() && answer.empty();
            slot = std::move(text);
        }
        if (wasEmpty) wake.notify();
    }
};

// The browsers bridged to one client share its main listener slot, which the core's
// own event lines do not use: the first browser fills it with this fan-out, every
// browser gets every update, and the last one empties the slot again.
class BridgeFanout {
public:
    static std::shared_ptr<BridgeFanout> join(const std::shared_ptr<EmberPlusClient>& client,
                                              const std::shared_ptr<BridgeSink>& link) {
        std::lock_guard<std::mutex> guard(registryLock());
        auto& slot = registry()[client.get()];
        std::shared_ptr<BridgeFanout> fanout = slot.lock();
        if (!fanout || fanout->client.lock() != client) {
            fanout = std::make_shared<BridgeFanout>();
            fanout->client = client;
            fanout->token = client->setListener(
                [weak = std::weak_ptr<BridgeFanout>(fanout)](const std::vector<EmberChannelState>& channels,
                                                             bool connected, bool scanning, const std::string& status) {
                    auto f = weak.lock();
                    if (!f) return;
                    const auto owner = f->client.lock();
                    f->deliver(message(channels, connected, scanning, status, owner ? owner->cause() : ""));
                });
            slot = fanout;
        }
        std::lock_guard<std::mutex> lock(fanout->lock);
        fanout->links.push_back(link);
        return fanout;
    }

    void leave(const std::shared_ptr<BridgeSink>& link) {
        std::lock_guard<std::mutex> guard(registryLock());
        std::lock_guard<std::mutex> lock(this->lock);
        std::erase(links, link);
        if (!links.empty()) return;
        const auto owner = client.lock();
        if (owner) owner->clearListenerIfMatch(token);
        auto it = registry().find(owner.get());
        if (it != registry().end() && it->second.lock().get() == this) registry().erase(it);
    }

private:
    void deliver(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& link : links) link->offer(text);
    }

    static std::mutex& registryLock() {
        static std::mutex m;
        return m;
    }
    static std::map<const EmberPlusClient*, std::weak_ptr<BridgeFanout>>& registry() {
        static std::map<const EmberPlusClient*, std::weak_ptr<BridgeFanout>> r;
        return r;
    }

    std::mutex lock;
    std::vector<std::shared_ptr<BridgeSink>> links;
    std::weak_ptr<EmberPlusClient> client;
    std::uint64_t token = 0;
};

std::string firstMessage(const EmberPlusClient& client) {
    // Connected only once the provider proved itself in this session, as its listener says.
    const bool live = client.live();
    return message(client.snapshot(), live, !live, "", client.cause());
}

// A sink of the live channel: each message handed on as it comes.
struct ForwardingSink : BridgeSink {
    explicit ForwardingSink(std::function<void(const std::string&)> forward) : forward(std::move(forward)) {}
    void offer(std::string text) override { forward(text); }
    const std::function<void(const std::string&)> forward;
};

// A browser's command; anything unusable is dropped without an answer. One the client
// could not send for want of a live session is answered with the state and that error,
// so the page never takes it for done.
void carryOut(EmberPlusClient& client, const std::string& text, BridgeLink& link) {
    Object::Ptr command;
    try {
        command = Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
    } catch (const std::exception&) {
        return;
    }
    if (!command) return;
    const std::string type = command->optValue<std::string>("type", "");
    const auto found = faderIdValue(*command);
    if (!found) return;
    const int id = *found;
    const Poco::Dynamic::Var value = command->get("value");
    EmberPlusClient::Ticket ticket;
    if (type == "setFader") {
        if (const auto db = levelValue(value)) ticket = client.setFader(id, *db);
    } else if (type == "setOn") {
        if (const auto on = switchValue(value)) ticket = client.setOn(id, *on);
    } else if (type == "setPfl") {
        if (const auto pfl = switchValue(value)) ticket = client.setPfl(id, *pfl);
    }
    // The bridge does not wait for the command; a provider out of session is said at once.
    if (ticket && !client.live())
        link.offerAnswer(message(client.snapshot(), false, false, kCoreOffline, client.cause()));
}

class EmberWsHandler : public Poco::Net::HTTPRequestHandler {
public:
    EmberWsHandler(AppState state, std::string coreId)
        : state(std::move(state)), coreId(std::move(coreId)), log(Poco::Logger::get("ApiEmberWs")) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        if (!state.ember || !state.settings) {
            sendPlain(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "service unavailable");
            return;
        }
        const auto record = storedCore(state.settings, coreId);
        if (!record || !EmberPlusClient::parseHostText(record->host)) {
            sendPlain(response, HTTPResponse::HTTP_NOT_FOUND, "unknown coreId");
            return;
        }
        if (!isCoreKind(record->connMode, CoreKind::Ember)) {
            sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, "core is not an Ember+ provider");
            return;
        }
        auto ticket = admitStream(*state.streams, request, response);
        if (!ticket) return;

        std::unique_ptr<WebSocket> ws;
        try {
            ws = std::make_unique<WebSocket>(request, response);
        } catch (const Poco::Net::NetException& e) {
            Poco::Logger::get("EmberWs").warning(prefix() + "WS handshake failed: " + e.displayText());
        } catch (const Poco::Exception& e) {
            Poco::Logger::get("EmberWs").warning(prefix() + "WS handshake error: " + e.displayText());
        }
        if (!ws) {
            if (!response.sent()) sendPlain(response, HTTPResponse::HTTP_BAD_REQUEST, "WebSocket upgrade failed");
            return;
        }
        ws->setReceiveTimeout(Poco::Timespan(30, 0));

        // The client the stored record names, as its saves made it (CoreClients): none for a
        // core deleted or turned into another kind since the record above was read.
        followStoredCore(*state.settings, state.dhd, state.ember, coreId);
        const EmberManager::Entry entry = state.ember->get(coreId);
        if (!entry.client) {
            log.warning(prefix() + "no Ember+ client");
            try {
                ws->shutdown(WebSocket::WS_NORMAL_CLOSE, "core no longer exists");
            } catch (const std::exception&) {
            }
            return;
        }
        auto link = std::make_shared<BridgeLink>();
        ticket->onClose(
            [link] {
                link->closing = true;
                link->wake.notify();
            },
            [socket = *ws]() mutable {
                try {
                    socket.impl()->shutdown();
                } catch (const Poco::Exception&) {
                }
            });
        // The client's bus closes when the core is removed or its client replaced: the
        // browser is let go then, to come back to whatever the core is now.
        const std::uint64_t watch = entry.bus->watchClose([link] {
            link->coreGone = true;
            link->wake.notify();
        });
        // Following the client before its state is read: an update in between is sent
        // after the first message rather than lost.
        const auto fanout = BridgeFanout::join(entry.client, link);
        if (state.streams->beforeSnapshot) state.streams->beforeSnapshot(coreId);

        bool opened = false;
        try {
            opened = send(*ws, firstMessage(*entry.client));
        } catch (const Poco::Exception& e) {
            log.warning(prefix() + "initial snapshot send failed: " + e.displayText());
        } catch (const std::exception&) {
        }
        if (opened)
            serve(*ws, *link, *entry.client, *ticket);
        else
            link->broken = true;
        if (ticket->sessionEnded()) sessionGone = true;

        link->alive.store(false, std::memory_order_release);
        fanout->leave(link);
        entry.bus->forgetWatch(watch);
        close(*ws, *link);
    }

private:
    std::string prefix() const { return "EmberWS [" + coreId + "]: "; }

    static bool send(WebSocket& ws, const std::string& text) {
        const int n = ws.sendFrame(text.data(), static_cast<int>(text.size()), WebSocket::FRAME_TEXT);
        return n == static_cast<int>(text.size());
    }

    // Sends the pending update, if any; false once sending failed.
    bool flush(WebSocket& ws, BridgeLink& link) {
        const std::string text = link.take();
        if (text.empty()) return true;
        try {
            if (send(ws, text)) return true;
        } catch (const Poco::Exception& e) {
            log.warning(prefix() + "sendFrame failed: " + e.displayText());
        } catch (const std::exception&) {
        }
        link.broken = true;
        return false;
    }

    // Until the browser or the service ends the connection. Waits for the socket, an
    // update or the shutdown, and for no longer than the next due send or ping.
    void serve(WebSocket& ws, BridgeLink& link, EmberPlusClient& client, const LiveStreams::Ticket& ticket) {
        Clock& clock = Clock::system();
        std::vector<char> buffer(kReceiveBuffer);
        Clock::Micros lastSend = clock.now();
        Clock::Micros heard = lastSend;  // the browser's last frame, or our last ping
        const int socketFd = ws.impl()->sockfd();
        for (;;) {
            if (link.closing || link.coreGone) {
                goingAway = true;
                return;
            }
            const Clock::Micros now = clock.now();
            Clock::Micros due = heard + kPingAfter;
            if (link.hasPending()) due = std::min(due, lastSend + kSendPeriod);
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(std::max(due - now, Clock::Micros(0)));
            pollfd fds[2] = {{socketFd, POLLIN, 0}, {link.wake.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(waitMs.count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                log.warning(prefix() + "poll error: " + Poco::Error::getMessage(errno));
                return;
            }
            if (fds[1].revents) link.wake.drain();
            if (link.closing || link.coreGone) continue;

            if (fds[0].revents) {
                int flags = 0;
                int n = 0;
                try {
                    n = ws.receiveFrame(buffer.data(), kReceiveBuffer, flags);
                } catch (const Poco::Exception& e) {
                    log.warning(prefix() + "receive error: " + e.displayText());
                    return;
                } catch (const std::exception&) {
                    return;
                }
                if (!flush(ws, link)) {
                    log.information(prefix() + "send error -- closing");
                    return;
                }
                lastSend = clock.now();
                if (n == 0 && flags == 0) {
                    log.information(prefix() + "connection closed by browser");
                    return;
                }
                heard = clock.now();
                switch (flags & WebSocket::FRAME_OP_BITMASK) {
                case WebSocket::FRAME_OP_PING:
                    try {
                        ws.sendFrame(buffer.data(), n, kFin | WebSocket::FRAME_OP_PONG);
                    } catch (const std::exception&) {
                    }
                    break;
                case WebSocket::FRAME_OP_CLOSE: {
                    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
                    const int code = n >= 2 ? (bytes[0] << 8) | bytes[1] : 1005;
                    std::string line = prefix() + "Close frame code=" + std::to_string(code);
                    if (n > 2) line += " reason=" + std::string(buffer.data() + 2, static_cast<std::size_t>(n - 2));
                    log.information(line);
                    return;
                }
                case WebSocket::FRAME_OP_TEXT:
                    // Asked of every command: the session may have ended since the last.
                    if (!ticket.sessionLive()) {
                        sessionGone = true;
                        return;
                    }
                    // An empty text frame is an empty command, not the end of the connection.
                    carryOut(client, std::string(buffer.data(), static_cast<std::size_t>(n)), link);
                    break;
                default:
                    break;
                }
            } else if (link.hasPending() && clock.now() >= lastSend + kSendPeriod) {
                if (!flush(ws, link)) {
                    log.information(prefix() + "send error -- closing");
                    return;
                }
                lastSend = clock.now();
            }

            if (clock.now() >= heard + kPingAfter) {
                try {
                    ws.sendFrame(buffer.data(), 0, kFin | WebSocket::FRAME_OP_PING);
                } catch (const Poco::Exception& e) {
                    log.information(prefix() + "ping failed: " + e.displayText());
                    return;
                } catch (const std::exception&) {
                    return;
                }
                heard = clock.now();
            }
        }
    }

    void close(WebSocket& ws, BridgeLink& link) {
        try {
            if (link.broken) {
                ws.setLinger(true, 0);
                ws.close();
            } else if (sessionGone) {
                ws.shutdown(WebSocket::WS_POLICY_VIOLATION, "session ended");
            } else if (goingAway) {
                ws.shutdown(WebSocket::WS_ENDPOINT_GOING_AWAY,
                            link.coreGone ? "console core removed or replaced" : "service stopping");
            } else {
                ws.shutdown();
            }
        } catch (const std::exception&) {
            // Gone either way.
        }
    }

    AppState state;
    std::string coreId;
    Poco::Logger& log;
    bool goingAway = false;
    bool sessionGone = false;  // the login session the bridge was opened on ended
};

}  // namespace

std::string emberBridgeFirstMessage(const EmberPlusClient& client) { return firstMessage(client); }

std::shared_ptr<void> followEmberBridge(const std::shared_ptr<EmberPlusClient>& client,
                                        std::function<void(const std::string&)> offer) {
    auto sink = std::make_shared<ForwardingSink>(std::move(offer));
    auto fanout = BridgeFanout::join(client, sink);
    return std::shared_ptr<void>(sink.get(), [fanout, sink](void*) { fanout->leave(sink); });
}

Poco::Net::HTTPRequestHandler* newEmberBridgeHandler(const Route& route, const AppState& state) {
    return new EmberWsHandler(state, route.coreId);
}
