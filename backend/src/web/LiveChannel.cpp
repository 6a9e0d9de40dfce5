/*
 * Carries live console data to a browser over one event stream per Channel. A stream request
 * creates the Channel with a random id, registers it while serve runs, and serves it until the
 * browser leaves or the stream is closed. Follow and release requests name that id and add or
 * remove Feeds, one per followed core. A DHD feed holds a bus subscription; an Ember+ feed holds a
 * bridge that offers its newest message and a close watch that marks it gone. Feed callbacks
 * change the channel only under its lock and wake it through change(), and serve writes every
 * event from the stream's own thread. Only a request from the holder that opened the channel may
 * change it, and feeds are always destroyed outside the channel lock.
 */
#include "web/LiveChannel.h"

#include "console/DhdManager.h"
#include "console/EmberManager.h"
#include "core/Clock.h"
#include "core/CoreKind.h"
#include "core/EventLine.h"
#include "core/JsonAnswer.h"
#include "core/MidiEventBus.h"
#include "web/ConsoleAccess.h"
#include "web/EmberBridge.h"
#include "web/EventStreams.h"
#include "web/EventWriter.h"
#include "web/UiAuth.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/UUIDGenerator.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace {

using Poco::Net::HTTPResponse;
using Poco::Net::HTTPServerRequest;
using Poco::Net::HTTPServerResponse;

// Cores one channel follows at once: a browser shows a few, and each costs the
// service a subscription.
constexpr std::size_t kMaxFollowed = 32;

// Who opened a channel: its session (none where no login is asked) and its address.
struct Holder {
    // Empty when the cookie is absent or no longer valid.
    std::string session;
    std::string address;
    // Both members must match, so the same session from another address is refused.
    bool operator==(const Holder&) const = default;
};

Holder holderOf(const HTTPServerRequest& request) {
    std::string session = uiauth::sessionCookie(request);
    // An absent cookie and an invalid one both give an empty session; such channels then match on
    // address alone.
    if (!uiauth::sessionValid(session)) session.clear();
    return {session, request.clientAddress().host().toString()};
}

// The text as a JSON string literal, quotes included.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    appendJsonEscaped(out, text);
    return out + "\"";
}

// One followed core: its lines wait here for the channel's thread.
struct Feed {
    std::string core;
    // Also the feed's key in Channel::feeds, for example "core":"A","kind":"dhd".
    std::string tag;  // "core":..,"kind":.. as JSON members
    std::shared_ptr<MidiEventBus> bus;
    std::shared_ptr<MidiEventBus::Sub> sub;        // a DHD core's lines
    std::shared_ptr<EmberPlusClient> emberClient;  // an Ember+ core's
    // Type-erased and held only to keep the Ember+ delivery alive; dropping it ends the offers.
    std::shared_ptr<void> bridge;
    // 0 means no close watch is held.
    std::uint64_t watch = 0;
    // Guarded by the channel's lock.
    bool started = false;
    bool gone = false;
    // Only the latest is kept: three messages offered between two wakes send only the third.
    std::string newest;  // an Ember+ core's newest message not sent yet

    ~Feed() {
        // The bridge goes first so no offer arrives while the bus links are undone. bus is set
        // before sub or watch is, so it is non-null in both calls.
        bridge.reset();
        if (sub) bus->unsubscribe(sub);
        if (watch) bus->forgetWatch(watch);
    }
};

class Channel;

// Function-local statics, built on first use. The registry holds weak pointers, so it never keeps
// a channel alive.
std::mutex& registryLock() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<Channel>>& registry() {
    static std::map<std::string, std::weak_ptr<Channel>> r;
    return r;
}

class Channel : public std::enable_shared_from_this<Channel> {
public:
    Channel(std::string id, Holder holder, AppState state)
        : id(std::move(id)), holder(std::move(holder)), state(std::move(state)) {}

    const std::string id;
    const Holder holder;

    // serve checks closing first on waking, so it returns even when data is pending.
    void close() { change([this] { closing = true; }); }
    std::function<void()> waker() {
        // Weak, so a bus holding this callback does not keep the channel alive; an empty change
        // just sets dirty and wakes serve.
        return [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->change([] {});
        };
    }

    // False when the channel follows as many cores as it may. A core followed again
    // starts afresh.
    bool follow(std::shared_ptr<Feed> feed) {
        // Declared before change runs, so a replaced feed is destroyed after the lock has been
        // given back.
        std::shared_ptr<Feed> replaced;
        bool taken = false;
        change([&] {
            auto it = feeds.find(feed->tag);
            // The limit applies only to a new tag: at 32 followed cores a 33rd is refused, but
            // following one of the 32 again is taken.
            if (it == feeds.end() && feeds.size() >= kMaxFollowed) return;
            if (it != feeds.end()) replaced = std::move(it->second);
            // The new feed has started false, so serve sends its snapshot again.
            feeds[feed->tag] = feed;
            taken = true;
        });
        return taken;
    }
    void release(const std::string& key) { take(key, nullptr); }
    void offer(const std::string& key, const std::string& text) {
        change([&] {
            // Text offered for a key that is no longer followed is dropped.
            if (auto it = feeds.find(key); it != feeds.end()) it->second->newest = text;
        });
    }
    void markGone(const std::string& key) {
        change([&] {
            if (auto it = feeds.find(key); it != feeds.end()) it->second->gone = true;
        });
    }

    // Until the browser goes away or the service stops.
    void serve(EventWriter& out, MidiEventBus::Sub* global) {
        // The first event carries the id that follow and release requests must name.
        out.named("channel", "{\"id\":" + quoted(id) + "}");
        struct Due {
            std::shared_ptr<Feed> feed;
            std::string newest;
            bool started;
            bool gone;
        };
        while (out.good()) {
            std::vector<Due> due;
            {
                std::unique_lock<std::mutex> guard(lock);
                // A timeout returns false and sends a keep-alive ping; a wake by change() returns
                // true.
                const bool woke = Clock::system().waitFor(guard, woken, std::chrono::milliseconds(kStreamKeepAliveMs),
                                                          [this] { return dirty || closing; });
                if (closing) return;
                if (!woke) {
                    guard.unlock();
                    out.ping();
                    continue;
                }
                // Every feed's pending state is taken under the lock and written without it, so
                // slow writes never block the callbacks. std::exchange hands the newest text over
                // and clears it, and marks the feed started.
                dirty = false;
                for (auto& [key, feed] : feeds)
                    due.push_back({feed, std::exchange(feed->newest, std::string()), std::exchange(feed->started, true),
                                   feed->gone});
            }
            // Global lines go out first; a closed global subscription ends the stream.
            if (global && !drain(*global, [&](const std::string& line) { return out.event(line); })) return;
            for (Due& d : due) {
                Feed& feed = *d.feed;
                // The snapshot goes out before any update for the same feed.
                if (!d.started) start(feed, out);
                if (!d.newest.empty()) out.named("core", wrap(feed, d.newest));
                // A closed DHD subscription counts as gone.
                if (feed.sub && !drain(*feed.sub, [&](const std::string& line) { return out.named("core", wrap(feed, line)); }))
                    d.gone = true;
                if (d.gone) {
                    out.named("release", "{" + feed.tag + "}");
                    // Only this exact feed is removed, so one followed again under the same tag
                    // meanwhile survives.
                    take(feed.tag, d.feed.get());
                }
                // A failed write ends serve.
                if (!out.good()) return;
            }
        }
    }

    // The feeds go before the channel: their bridges and subscriptions call into it.
    void clear() {
        // Declared before the guard, so the feeds are destroyed after the lock is released.
        std::map<std::string, std::shared_ptr<Feed>> all;
        std::lock_guard<std::mutex> guard(lock);
        all.swap(feeds);
        // `all` is destroyed after the lock is given back (declared before the guard).
    }

private:
    template <typename Fn>
    void change(Fn fn) {
        {
            std::lock_guard<std::mutex> guard(lock);
            fn();
            dirty = true;
        }
        // The waiter is notified after the lock is released.
        woken.notify_all();
    }

    // Stops following `key` (only the feed `only` when given). The feed is destroyed after
    // the lock: leaving a bridge waits for a delivery that may be waiting for the lock.
    void take(const std::string& key, const Feed* only) {
        // Declared before the guard for the same reason as in clear.
        std::shared_ptr<Feed> taken;
        std::lock_guard<std::mutex> guard(lock);
        auto it = feeds.find(key);
        // With only given, a different feed under the key is left alone.
        if (it == feeds.end() || (only && it->second.get() != only)) return;
        taken = std::move(it->second);
        feeds.erase(it);
    }

    static std::string wrap(const Feed& feed, const std::string& line) {
        // line must already be JSON: a tag "core":"A","kind":"dhd" gives
        // {"core":"A","kind":"dhd","line":...}.
        return "{" + feed.tag + ",\"line\":" + line + "}";
    }

    // The lines waiting on a subscription; false once it has closed.
    template <typename Write>
    static bool drain(MidiEventBus::Sub& sub, Write write) {
        for (;;) {
            // pop(0) gives nullopt once the subscription has closed and an empty line when nothing
            // waits. After a failed write, drain stops and serve ends at its next out.good()
            // check.
            const auto line = sub.pop(0);
            if (!line) return false;
            if (line->empty()) return true;
            if (!write(*line)) return true;
        }
    }

    // A core followed anew starts with its state, as a console stream does when it opens:
    // a line published while it is read may come twice, but none is lost.
    void start(const Feed& feed, EventWriter& out) {
        // The optional beforeSnapshot hook runs first. An Ember+ core sends one first message; a
        // DHD core sends its last state and faders lines, each only when non-empty.
        if (state.streams->beforeSnapshot) state.streams->beforeSnapshot(feed.core);
        out.named("follow", "{" + feed.tag + "}");
        if (feed.emberClient) {
            out.named("core", wrap(feed, emberBridgeFirstMessage(*feed.emberClient)));
            return;
        }
        const auto [stateLine, fadersLine] = state.dhd->lastSnapshot(feed.core);
        if (!stateLine.empty()) out.named("core", wrap(feed, stateLine));
        if (!fadersLine.empty()) out.named("core", wrap(feed, fadersLine));
    }

    const AppState state;
    std::mutex lock;
    std::condition_variable woken;
    bool dirty = false;
    bool closing = false;
    std::map<std::string, std::shared_ptr<Feed>> feeds;
};

// Empty when the generator throws; the stream handler then answers 500.
std::string newChannelId() {
    try {
        return Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    } catch (const Poco::Exception&) {
        return {};
    }
}

// Registered while its stream is open.
class Registration {
public:
    // Held in a scope around serve, so a channel can be found by id only while its stream is
    // served.
    explicit Registration(const std::shared_ptr<Channel>& channel) : id(channel->id) {
        std::lock_guard<std::mutex> guard(registryLock());
        registry()[id] = channel;
    }
    ~Registration() {
        std::lock_guard<std::mutex> guard(registryLock());
        registry().erase(id);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    std::string id;
};

class LiveStreamHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit LiveStreamHandler(AppState state) : state(std::move(state)) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        // admitStream has already answered when it gives no ticket.
        auto ticket = admitStream(*state.streams, request, response);
        if (!ticket) return;
        const std::string id = newChannelId();
        if (id.empty()) {
            sendJsonError(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "could not create channel");
            return;
        }
        auto channel = std::make_shared<Channel>(id, holderOf(request), state);
        std::shared_ptr<MidiEventBus::Sub> global;
        // The global subscription wakes this channel as its lines arrive.
        if (state.bus) global = state.bus->subscribe(channel->waker());
        // Closing the ticket closes the channel, so serve returns.
        ticket->onClose([channel] { channel->close(); }, connectionCutter(request));
        {
            const Registration registered(channel);
            EventWriter out(response);
            channel->serve(out, global.get());
            if (ticket->sessionEnded()) out.sessionEnded();
        }
        // After deregistration the feeds are dropped, and their bridges and subscriptions go
        // before the channel itself.
        channel->clear();
        if (global) state.bus->unsubscribe(global);
    }

private:
    AppState state;
};

// The channel a follow or release names, when its caller opened it; otherwise the
// refusal has been sent.
std::shared_ptr<Channel> namedChannel(const Poco::JSON::Object& body, const HTTPServerRequest& request,
                                      HTTPServerResponse& response) {
    // A missing "channel" member becomes "" and matches no channel.
    const std::string id = body.optValue<std::string>("channel", "");
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::mutex> guard(registryLock());
        // An expired weak pointer also gives null and the 404 below.
        if (auto it = registry().find(id); it != registry().end()) channel = it->second.lock();
    }
    if (!channel) {
        sendJsonError(response, HTTPResponse::HTTP_NOT_FOUND, "no such live channel");
        return nullptr;
    }
    // A channel opened by another session or address is refused with 403.
    if (!(channel->holder == holderOf(request))) {
        sendJsonError(response, HTTPResponse::HTTP_FORBIDDEN, "live channel of another session");
        return nullptr;
    }
    return channel;
}

class LiveChangeHandler : public Poco::Net::HTTPRequestHandler {
public:
    LiveChangeHandler(AppState state, bool follow) : state(std::move(state)), following(follow) {}

    void handleRequest(HTTPServerRequest& request, HTTPServerResponse& response) override {
        Poco::JSON::Object::Ptr body;
        try {
            body = parseBody(request);
        } catch (const std::exception&) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "a JSON object expected");
            return;
        }
        const auto channel = namedChannel(*body, request, response);
        if (!channel) return;
        const std::string kind = body->optValue<std::string>("kind", "");
        const std::string core = body->optValue<std::string>("core", "");
        // coreKindOf must accept the kind, and an empty core is refused.
        if (!coreKindOf(kind) || core.empty()) {
            sendJsonError(response, HTTPResponse::HTTP_BAD_REQUEST, "kind (dhd or ember) and core required");
            return;
        }
        // Built exactly like Feed::tag, so a release finds the key a follow stored. Releasing a
        // core that is not followed still answers ok.
        const std::string tag = "\"core\":" + quoted(core) + ",\"kind\":" + quoted(kind);
        if (!following) {
            channel->release(tag);
            sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
            return;
        }
        const bool dhd = isCoreKind(kind, CoreKind::Dhd);
        // When it gives nothing, it has already sent the refusal.
        const auto followed = followConsoleCore(state, core, dhd, response);
        if (!followed) return;
        auto feed = std::make_shared<Feed>();
        feed->core = core;
        feed->tag = tag;
        feed->bus = followed->bus;
        if (dhd) {
            // DHD lines wait on this subscription until serve drains them.
            feed->sub = feed->bus->subscribe(channel->waker());
        } else {
            feed->emberClient = followed->emberClient;
            std::weak_ptr<Channel> weak = channel;
            // Both callbacks hold only a weak pointer and change the feed under its tag, so they
            // do nothing once the channel is gone.
            feed->watch = feed->bus->watchClose([weak, tag] {
                if (auto c = weak.lock()) c->markGone(tag);
            });
            feed->bridge = followEmberBridge(feed->emberClient, [weak, tag](const std::string& text) {
                if (auto c = weak.lock()) c->offer(tag, text);
            });
        }
        // A refused feed is dropped here, and its destructor undoes the subscription, watch and
        // bridge.
        if (!channel->follow(std::move(feed))) {
            sendJsonError(response, HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "too many consoles followed");
            return;
        }
        sendJson(response, HTTPResponse::HTTP_OK, kJsonOk);
    }

private:
    AppState state;
    bool following;
};

}  // namespace

Poco::Net::HTTPRequestHandler* newLiveChannelHandler(const Route& route, const AppState& state) {
    // Any other route gives null.
    switch (route.handler) {
    case Handler::ApiLiveStream: return new LiveStreamHandler(state);
    case Handler::ApiLiveFollow: return new LiveChangeHandler(state, true);
    case Handler::ApiLiveRelease: return new LiveChangeHandler(state, false);
    default: return nullptr;
    }
}
