/*
 * Runs one Ember+ connection per object on its own thread: connect over TCP, send a keep-alive,
 * read the provider's tree with GetDirectory requests, turn it into channels, subscribe to their
 * parameters, then loop, applying updates, sending keep-alives and releasing queued commands. The
 * set calls turn a channel index into an S101-framed Glow set and hand it to the ConsoleSession,
 * which returns a ticket and holds the frame until a keep-alive sent after it is answered. The
 * channel list and cause text sit under stateLock and the listeners under listenerLock; tree and
 * nodeStates are touched only from the thread's cycle. start() launches the thread, stop() wakes
 * and joins it, and the destructor calls stop().
 */
#include "console/EmberPlusClient.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <stdexcept>
#include <system_error>

#include "console/ConnectWithin.h"
#include "console/ConnectionCause.h"
#include "console/EmberDiscovery.h"
#include "console/S101Pump.h"
#include "console/SendWhole.h"
#include "core/Clock.h"
#include "ember/GlowCodec.h"
#include "ember/S101Codec.h"

namespace {

// The loops compare with <=, so this bound stops the startup read just under half a second later.
constexpr std::int64_t kStartDrainUs = 499'999;
// The same bound for the read after subscribing, just under one second.
constexpr std::int64_t kInitialDrainUs = 999'999;
// From a failure to the next attempt.
constexpr std::int64_t kRetryWaitUs = 5'000'000;
// A provider that takes no connection within this is tried again later.
constexpr std::int64_t kConnectWithinUs = 5'000'000;

// Plain only closes; Shutdown sends an orderly end first and is used on a stop; Abort sets a zero
// linger so the close resets the link.
enum class Close { Plain, Shutdown, Abort };

// An aborted connection takes whatever the provider has not acknowledged with it, so
// no command reaches a provider that comes back later.
void closeQuietly(Poco::Net::StreamSocket& socket, Close how) {
    // A failing shutdown or linger setting is ignored so that the close below is still tried.
    try {
        if (how == Close::Shutdown) socket.shutdown();
        if (how == Close::Abort) socket.setLinger(true, 0);
    } catch (...) {
    }
    try {
        socket.close();
    } catch (...) {
    }
}

// The codecs take 32-bit path elements; each int is converted in order.
std::vector<std::int32_t> toPath(const std::vector<int>& path) {
    return std::vector<std::int32_t>(path.begin(), path.end());
}

}  // namespace

// A client built this way runs on the system clock and keeps no channel ids.
EmberPlusClient::EmberPlusClient(const std::string& coreId, const std::string& hostText)
    : EmberPlusClient(coreId, hostText, Clock::system()) {}

EmberPlusClient::EmberPlusClient(const std::string& coreId, const std::string& hostText, Clock& clock_,
                                 ChannelIdStore* ids, EmberChannelModel::NamedIds named)
    : coreId_(coreId),
      hostText_(hostText),
      clock(clock_),
      logger(Poco::Logger::get("Application")),
      idStore(ids),
      namedIds(std::move(named)) {
    // Without a store nothing is claimed or loaded, knownIds stays empty and _noChannel never
    // calls an unlisted index offline.
    if (!idStore) return;
    // The owner token returned here is what _build later passes to save.
    idOwner = idStore->claim(coreId_);
    // Ids loaded from a stored table fill knownIds, so a channel stored earlier but not listed now
    // is refused as offline rather than unknown.
    if (auto stored = idStore->table(coreId_)) {
        idTable = std::move(*stored);
        for (const auto& known : idTable.channels) knownIds.insert(known.id);
    } else {
        logger.information("EmberPlus: no channel ids kept for core " + coreId_ +
                           ": stored channel numbers name the channels in path order of its first discovery");
    }
}

// Stopping first means the thread never runs on a destroyed object.
EmberPlusClient::~EmberPlusClient() { stop(); }

void EmberPlusClient::start() {
    // A second start while the thread runs does nothing.
    if (thread.joinable()) return;
    // Undoes what stop() did to the flag and both wakes before the new thread begins to wait on
    // them.
    stopFlag.store(false, std::memory_order_release);
    retryWake.reset();
    wake.reset();
    try {
        thread = std::thread(&EmberPlusClient::_run, this);
    } catch (const std::system_error& e) {
        // The thread error is thrown again with its own code and a fixed message.
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

void EmberPlusClient::stop() {
    // The flag is set before the wakes are stopped so a wait that returns already sees stopping();
    // join then waits for the cycle to finish.
    stopFlag.store(true, std::memory_order_release);
    retryWake.stop();
    wake.stop();
    if (thread.joinable()) thread.join();
}

// Each call returns a new token; clearListenerIfMatch clears only when no later listener was set.
// Example: listener A gets 1, B gets 2, and clearing with 1 keeps B.
std::uint64_t EmberPlusClient::setListener(Listener l) {
    std::lock_guard<std::mutex> guard(listenerLock);
    listener = std::move(l);
    return ++listenerCounter;
}

void EmberPlusClient::clearListenerIfMatch(std::uint64_t token) {
    std::lock_guard<std::mutex> guard(listenerLock);
    if (token == listenerCounter) listener = nullptr;
}

// This one has no token: a later call simply replaces it.
void EmberPlusClient::setCoreListener(Listener l) {
    std::lock_guard<std::mutex> guard(listenerLock);
    coreListener = std::move(l);
}

// Tokens work as for setListener, with their own counter.
std::uint64_t EmberPlusClient::setUpdateListener(UpdateListener l) {
    std::lock_guard<std::mutex> guard(listenerLock);
    updateListener = std::move(l);
    return ++updateListenerCounter;
}

void EmberPlusClient::clearUpdateListenerIfMatch(std::uint64_t token) {
    std::lock_guard<std::mutex> guard(listenerLock);
    if (token == updateListenerCounter) updateListener = nullptr;
}

// Returns a copy made under the lock, so callers never hold the live list.
std::vector<EmberChannelState> EmberPlusClient::snapshot() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return channels;
}

std::string EmberPlusClient::cause() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return causeText;
}

void EmberPlusClient::_setCause(const std::string& text) {
    std::lock_guard<std::mutex> guard(stateLock);
    causeText = text;
}

// Only the last colon counts; a tail of digits is a port, anything else leaves the whole text as
// host. Examples: "console:9000" gives port 9000; "console:0" or "console:70000" give kDefaultPort
// with invalidPort set; "console:x" is host "console:x" on kDefaultPort; ":9000" and "" give
// nothing.
std::optional<EmberPlusClient::Endpoint> EmberPlusClient::parseHostText(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        const std::string tail = text.substr(colon + 1);
        bool digits = !tail.empty();
        for (char c : tail) digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (digits) {
            const std::string head = text.substr(0, colon);
            if (head.empty()) return std::nullopt;
            long value = 0;
            for (char c : tail) {
                value = value * 10 + (c - '0');
                // Stopping past 65535 keeps a long digit run from overflowing.
                if (value > 65535) break;
            }
            if (value < 1 || value > 65535) return Endpoint{head, kDefaultPort, true};
            return Endpoint{head, static_cast<int>(value)};
        }
    }
    return Endpoint{text, kDefaultPort};
}

// Integer and Real values get their own set; every other type is sent as a boolean. The Glow
// message comes back wrapped in an S101 frame.
EmberPlusClient::PendingFrame EmberPlusClient::buildSet(const std::vector<int>& path, const GlowValue& value) {
    const auto oid = toPath(path);
    switch (value.type) {
        case GlowValue::Integer:
            return S101Codec::wrapInS101(GlowCodec::setInteger(oid, value.integer));
        case GlowValue::Real:
            return S101Codec::wrapInS101(GlowCodec::setReal(oid, value.real));
        default:
            return S101Codec::wrapInS101(GlowCodec::setBoolean(oid, value.boolean));
    }
}

// Sends every byte before a deadline kWriteWithinUs from now, giving up early on a stop; callers
// treat a thrown Poco::Exception as a broken link.
void EmberPlusClient::_write(Poco::Net::StreamSocket& socket, const std::string& bytes) {
    sendWhole(socket, bytes.data(), bytes.size(), clock, clock.now() + Clock::Micros(ConsoleSession::kWriteWithinUs),
              [this] { return stopping(); });
}

void EmberPlusClient::_write(Poco::Net::StreamSocket& socket, const PendingFrame& frame) {
    _write(socket, std::string(frame.begin(), frame.end()));
}

bool EmberPlusClient::live() const { return session.live() != 0; }

// The bytes are copied into the producer, so the frame need not outlive the call; the key names
// the channel and control.
EmberPlusClient::Ticket EmberPlusClient::_queue(const PendingFrame& frame, ControlKey key) {
    std::string bytes(frame.begin(), frame.end());
    return session.give({[bytes] { return bytes; }, nullptr, key});
}

// Clears the channels too, so a snapshot after a disconnect lists none.
void EmberPlusClient::_endSession() {
    session.end();
    _clearChannels();
}

// Finds the channel by its index, not its position, and returns a copy taken under the lock.
std::optional<EmberChannelState> EmberPlusClient::_channel(int index) const {
    std::lock_guard<std::mutex> guard(stateLock);
    for (const auto& ch : channels)
        if (ch.index == index) return ch;
    return std::nullopt;
}

// Offline when no session is live; an id kept in the table but absent now reads as an offline
// channel; any other index is simply no channel. The lock is needed because _build replaces
// knownIds.
EmberPlusClient::Ticket EmberPlusClient::_noChannel(int index) const {
    if (!live()) return ConsoleSession::refused(Outcome::Offline);
    std::lock_guard<std::mutex> guard(stateLock);
    if (knownIds.count(index)) return ConsoleSession::refused(Outcome::NoChannel, EmberChannelModel::kOffline);
    return ConsoleSession::refused(Outcome::NoChannel);
}

// Checks in order: unknown index, offline channel, a level the model refuses (which fills
// refusal), then queues the set keyed as Level.
EmberPlusClient::Ticket EmberPlusClient::setFader(int index, double dB) {
    const auto channel = _channel(index);
    if (!channel) return _noChannel(index);
    if (!channel->online) return ConsoleSession::refused(Outcome::NoChannel, EmberChannelModel::kOffline);
    std::string refusal;
    const auto value = EmberChannelModel::faderValue(*channel, dB, refusal);
    if (!value) return ConsoleSession::refused(Outcome::NoChannel, refusal);
    return _queue(buildSet(channel->faderPath, *value), {index, ConsoleControl::Level});
}

// An empty onPath means the channel has no on switch; the value type follows onType.
EmberPlusClient::Ticket EmberPlusClient::setOn(int index, bool on) {
    const auto channel = _channel(index);
    if (!channel) return _noChannel(index);
    if (!channel->online) return ConsoleSession::refused(Outcome::NoChannel, EmberChannelModel::kOffline);
    if (channel->onPath.empty()) return ConsoleSession::refused(Outcome::NoChannel, EmberChannelModel::kNoOnSwitch);
    return _queue(buildSet(channel->onPath, EmberChannelModel::switchValue(channel->onType, on)),
                  {index, ConsoleControl::On});
}

// As setOn, for the PFL switch and its path.
EmberPlusClient::Ticket EmberPlusClient::setPfl(int index, bool pfl) {
    const auto channel = _channel(index);
    if (!channel) return _noChannel(index);
    if (!channel->online) return ConsoleSession::refused(Outcome::NoChannel, EmberChannelModel::kOffline);
    if (channel->pflPath.empty()) return ConsoleSession::refused(Outcome::NoChannel, EmberChannelModel::kNoPflSwitch);
    return _queue(buildSet(channel->pflPath, EmberChannelModel::switchValue(channel->pflType, pfl)),
                  {index, ConsoleControl::Pfl});
}

EmberPlusClient::Outcome EmberPlusClient::outcome(const Ticket& ticket) { return session.outcome(ticket); }

std::uint64_t EmberPlusClient::commandsDropped() const { return session.dropped(); }

// Listeners are copied under the lock and called outside it, so one may set or clear listeners
// without deadlock; each call is guarded so a throwing listener neither skips the others nor stops
// the thread.
void EmberPlusClient::_notifyListener(bool connected, bool scanning, const std::string& status) {
    Listener core;
    Listener main;
    UpdateListener update;
    {
        std::lock_guard<std::mutex> guard(listenerLock);
        core = coreListener;
        main = listener;
        update = updateListener;
    }
    const auto list = snapshot();
    try {
        if (core) core(list, connected, scanning, status);
    } catch (...) {
    }
    try {
        if (main) main(list, connected, scanning, status);
    } catch (...) {
    }
    try {
        // The update listener hears only a connected client with at least one channel.
        if (update && connected && !list.empty()) update(list);
    } catch (...) {
    }
}

// Scanning is reported whenever the session is not live; the status text is left empty.
void EmberPlusClient::_notifySession() {
    const bool connected = live();
    _notifyListener(connected, !connected, "");
}

// Once live the previous failure cause no longer applies.
void EmberPlusClient::_wentLive() {
    _setCause("");
    _notifySession();
}

void EmberPlusClient::_clearChannels() {
    std::lock_guard<std::mutex> guard(stateLock);
    channels.clear();
}

// False when the wait is cut short or a stop is asked; callers turn that into Cycle::End.
bool EmberPlusClient::_wait5s() { return retryWake.waitFor(clock, Clock::Micros(kRetryWaitUs)) && !stopping(); }

// The host text is parsed once; an empty text falls back to itself on kDefaultPort.
void EmberPlusClient::_run() {
    const auto parsed = parseHostText(hostText_);
    if (parsed && parsed->invalidPort)
        logger.warning("EmberPlus: invalid port in host " + hostText_ + ", using " + std::to_string(kDefaultPort));
    const Endpoint ep = parsed.value_or(Endpoint{hostText_, kDefaultPort});
    while (!stopping()) {
        try {
            // Sessions repeat until one reports End, which happens only on a stop or a cut-short
            // wait.
            if (_session(ep) == Cycle::End) return;
        } catch (const std::exception& e) {
            // Whatever went wrong, the thread lives on and starts over like after any failure.
            logger.error(std::string("EmberPlus: unexpected error: ") + e.what());
            _endSession();
            _setCause(ConnectionCause::of(e));
            _notifyListener(false, false, "Disconnected");
            if (!_wait5s()) return;
        }
    }
}

// One connection from connect to close; every failure path sets the cause, ends the session, tells
// the listeners and waits before the next try.
EmberPlusClient::Cycle EmberPlusClient::_session(const Endpoint& ep) {
    const std::string& host = ep.host;
    _notifyListener(false, true, "Connecting...");

    Poco::Net::StreamSocket socket;
    try {
        // A false result ends the thread without another attempt.
        if (!connectWithin(socket, host, static_cast<Poco::UInt16>(ep.port), clock, Clock::Micros(kConnectWithinUs),
                           [this] { return stopping(); }))
            return Cycle::End;
        socket.setNoDelay(true);
        socket.setSendTimeout(Poco::Timespan(3, 0));
        // TCP_USER_TIMEOUT bounds how long written data may stay unacknowledged before the kernel
        // drops the link; failing to set it counts as a connect failure.
        const unsigned unacked = kUnackedLimitMs;
        if (::setsockopt(socket.impl()->sockfd(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacked, sizeof unacked) != 0)
            throw Poco::IOException("cannot limit unacknowledged time");
    } catch (const Poco::Exception& e) {
        logger.warning("EmberPlus connect " + host + ": " + e.displayText());
        _setCause(ConnectionCause::of(e));
        _notifyListener(false, false, e.displayText());
        return _wait5s() ? Cycle::Next : Cycle::End;
    }
    // A stop that came while connecting closes without starting a session.
    if (stopping()) {
        closeQuietly(socket, Close::Plain);
        return Cycle::End;
    }
    logger.information("EmberPlus connected to " + host + ":" + std::to_string(ep.port));
    // The last cause stays until this session proves its provider alive.
    _notifyListener(false, true, "Scanning...");

    S101Pump pump(socket, logger);
    session.open();
    // The keep-alive clock starts now and a first probe goes out at once.
    keepAliveAt = clock.now().count();
    heardSinceKeepAlive = false;
    if (_sendKeepAlive(socket)) logger.information("EmberPlus: KA sent to " + host);

    // Roots read here are dropped; only keep-alive answers count, through _read.
    const auto drainStart = clock.now().count();
    while (clock.now().count() - drainStart <= kStartDrainUs && !stopping()) {
        if (_read(pump, 100).failed()) break;
    }
    logger.information("EmberPlus: KA drain done");

    // Each session reads the tree afresh, so nothing from an earlier connection lingers.
    tree.clear();
    nodeStates.clear();
    const bool discovered = _discover(socket, pump, host);
    // Abort discards any frame still unsent.
    if (!discovered || stopping()) {
        closeQuietly(socket, Close::Abort);
        // The provider took the connection but did not answer the directory request.
        // The cause is set before the session ends, so whoever sees it end reads why.
        if (!stopping()) _setCause(ConnectionCause::kTimedOut);
        session.end();
        if (stopping()) return Cycle::End;
        _notifyListener(false, false, "Discovery failed");
        return _wait5s() ? Cycle::Next : Cycle::End;
    }

    // The first build logs each incomplete channel; listArrived installs the list and reports
    // whether the session just went live.
    auto built = _build(host, true);
    const std::size_t count = built.size();
    const bool wentLive = session.listArrived([&] {
        std::lock_guard<std::mutex> guard(stateLock);
        channels = std::move(built);
    });
    logger.information("EmberPlus discovered " + std::to_string(count) + " channels on " + host);
    if (wentLive) _setCause("");
    _notifySession();

    // Either failure counts as a lost link.
    if (!_subscribe(socket, pump) || !_initialDrain(socket, pump)) {
        closeQuietly(socket, Close::Abort);
        _setCause(ConnectionCause::kLost);
        _endSession();
        _notifyListener(false, false, "Subscribe failed");
        if (stopping()) return Cycle::End;
        return _wait5s() ? Cycle::Next : Cycle::End;
    }
    logger.information("EmberPlus: drain done, entering steady-state");
    _notifySession();

    // Returns the cause text that ended the loop.
    const std::string ended = _steadyState(socket, pump);

    // Shutdown on a stop, Abort otherwise, for the reasons given at closeQuietly.
    closeQuietly(socket, stopping() ? Close::Shutdown : Close::Abort);
    logger.information("EmberPlus disconnected from " + host);
    _setCause(ended);
    _endSession();
    _notifyListener(false, false, "Disconnected");
    if (stopping()) return Cycle::End;
    return _wait5s() ? Cycle::Next : Cycle::End;
}

// Data marks the provider as heard; each keep-alive answer settles the oldest probe. Example: two
// probes out and one answer leaves one outstanding.
S101Pump::ReadResult EmberPlusClient::_read(S101Pump& pump, int timeoutMs) {
    auto r = pump.pumpOnce(timeoutMs);
    if (r.outcome == S101Pump::ReadResult::Data) heardSinceKeepAlive = true;
    const bool wasLive = live();
    for (int i = 0; i < r.keepAliveResponses; ++i) session.answeredOldest();
    // Only the change from not live to live clears the cause and notifies.
    if (!wasLive && live()) _wentLive();
    return r;
}

// Fails when the oldest unanswered probe is kKeepAliveUs old and either the list is up or nothing
// was heard; else sends a new probe once kKeepAliveUs has passed since the last.
bool EmberPlusClient::_keepAliveTick(Poco::Net::StreamSocket& socket) {
    const auto now = clock.now().count();
    const auto oldest = session.oldestUnanswered();
    // Once listed only the answer proves the provider alive: one that streams values but
    // answers no keep-alive would take no command. While a large tree is read, its data counts too.
    if (oldest && now - oldest->count() >= kKeepAliveUs && (session.listed() || !heardSinceKeepAlive)) return false;
    if (now - keepAliveAt < kKeepAliveUs) return true;
    keepAliveAt = now;
    heardSinceKeepAlive = false;
    _sendKeepAlive(socket);
    return true;
}

// The earlier of the next send and the oldest probe's deadline, so the steady-state wait wakes in
// time for either.
Clock::Micros EmberPlusClient::_keepAliveDue() const {
    Clock::Micros due(keepAliveAt + kKeepAliveUs);
    if (const auto oldest = session.oldestUnanswered()) due = std::min(due, *oldest + Clock::Micros(kKeepAliveUs));
    return due;
}

bool EmberPlusClient::_sendKeepAlive(Poco::Net::StreamSocket& socket) {
    // Counted before it is written: a command given meanwhile waits for the next one.
    session.probeSent();
    try {
        _write(socket, S101Codec::keepAliveFrame(S101Codec::kKeepAliveRequest));
    } catch (const Poco::Exception& e) {
        logger.warning("EmberPlus KA send: " + e.displayText());
        // The next read finds a broken connection.
        return false;
    }
    return true;
}

// A command goes out only once the provider has answered a keep-alive sent after the
// command was given (ConsoleSession). Bytes written into a link that has just died wait
// in the kernel (for the peer's address to resolve) and outlive the connection: the
// link's return would deliver them to a provider that still holds the old connection open.
bool EmberPlusClient::_sendQueued(Poco::Net::StreamSocket& socket) {
    // Commands waiting for a probe get one sent before the batch.
    auto batch = session.take();
    if (session.needsProbe()) _sendKeepAlive(socket);
    for (std::size_t done = 0; done < batch.size(); ++done) {
        try {
            _write(socket, batch[done].text);
        } catch (const Poco::Exception& e) {
            logger.warning("EmberPlus send cmd: " + e.displayText());
            // The failed command and every one after it are marked unwritten.
            for (std::size_t i = done; i < batch.size(); ++i) session.written(batch[i], false);
            return false;
        }
        session.written(batch[done], true);
    }
    return true;
}

// Builds channels from the tree, lets keepIds give them stable ids and saves the table when it
// changed; a failed save is only logged.
std::vector<EmberChannelState> EmberPlusClient::_build(const std::string& host, bool tell) {
    std::vector<std::string> incomplete;
    auto built = EmberChannelModel::channelsOf(tree, tell ? &incomplete : nullptr, &nodeStates);
    for (const auto& why : incomplete) logger.warning("EmberPlus: " + host + " " + why + ", not listed as a channel");
    if (EmberChannelModel::keepIds(built, nodeStates, idTable, namedIds) && idStore && !stopping() &&
        !idStore->save(coreId_, idTable, idOwner))
        logger.warning("EmberPlus: the channel ids of core " + coreId_ + " could not be kept for the next start");
    // Example: a nameless third channel with id 7 is labelled "Ch 3" by position and becomes "Ch
    // 8".
    for (std::size_t position = 0; position < built.size(); ++position) {
        auto& ch = built[position];
        // A channel without a name is called by its id, not by its place in this tree.
        if (ch.label == "Ch " + std::to_string(position + 1)) ch.label = "Ch " + std::to_string(ch.index + 1);
    }
    // knownIds is refreshed from the table under the lock that _noChannel reads it with.
    std::lock_guard<std::mutex> guard(stateLock);
    knownIds.clear();
    for (const auto& known : idTable.channels) knownIds.insert(known.id);
    return built;
}

// The walk decides what to ask; every read's roots are fed back; a write failure, read failure or
// timed-out request fails discovery.
bool EmberPlusClient::_discover(Poco::Net::StreamSocket& socket, S101Pump& pump, const std::string& host) {
    EmberDiscovery walk(tree, nodeStates, nodesSeen,
                        {kMaxDiscoveredNodes, kMaxDiscoveredParams, kMaxDiscoveredDepth});
    const auto where = [](const std::vector<int>& path) {
        return path.empty() ? std::string("root") : EmberChannelModel::pathText(path);
    };
    // The walk's limits are the same node, parameter and depth bounds used later by _apply.
    for (auto step = walk.begin(clock.now().count()); !stopping();) {
        if (step.kind == EmberDiscovery::Step::Ask) {
            logger.information("EmberPlus: GetDirectory@" + where(step.path) + " to " + host);
            try {
                _write(socket, S101Codec::wrapInS101(EmberDiscovery::request(step.path)));
            } catch (...) {
                return false;
            }
        }
        auto r = _read(pump, 50);
        for (const auto& root : r.roots)
            for (const auto& note : walk.take(root, clock.now().count()))
                logger.warning("EmberPlus: " + host + " " + note);
        if (r.failed()) return false;
        step = walk.next(clock.now().count());
        if (step.kind == EmberDiscovery::Step::TimedOut) {
            logger.warning("EmberPlus: GetDirectory@" + where(step.path) + " to " + host + " timed out");
            return false;
        }
        if (step.kind == EmberDiscovery::Step::Done) break;
        // While waiting, keep-alives keep going and a dead provider ends discovery.
        if (step.kind == EmberDiscovery::Step::Wait && !_keepAliveTick(socket)) return false;
    }
    logger.information("EmberPlus: discovery done -- " + std::to_string(tree.size()) + " total params");
    return !stopping();
}

// Returns 0 when nothing changed; after a shape change it rebuilds the channels and returns at
// least 1 so callers notify even without parameters; otherwise it updates values in place and
// returns the parameter count.
std::size_t EmberPlusClient::_apply(const std::vector<BerNode>& roots, std::vector<std::vector<int>>* newNodes) {
    std::vector<DiscoveredParam> params;
    std::vector<std::vector<int>> nodes;
    bool reshaped = false;
    for (const auto& root : roots) {
        EmberChannelModel::collectParams(root, params);
        if (newNodes) EmberChannelModel::collectNodes(root, nodes);
        reshaped = EmberChannelModel::absorbNodes(root, nodeStates) || reshaped;
    }
    // A node announced after discovery is read like one found in it.
    for (auto& node : nodes)
        if (node.size() <= kMaxDiscoveredDepth && nodesSeen.size() < kMaxDiscoveredNodes && nodesSeen.insert(node).second)
            newNodes->push_back(std::move(node));
    if (params.empty() && !reshaped) return 0;
    for (const auto& p : params) {
        // Past the parameter limit new paths are skipped, but known ones still update.
        if (tree.size() >= kMaxDiscoveredParams && !tree.count(p.path)) continue;
        reshaped = EmberChannelModel::absorb(tree, p) || reshaped;
    }
    if (reshaped) {
        auto built = _build(hostText_, false);
        std::lock_guard<std::mutex> guard(stateLock);
        channels = std::move(built);
        return std::max<std::size_t>(params.size(), 1);
    }
    std::lock_guard<std::mutex> guard(stateLock);
    for (const auto& p : params) EmberChannelModel::applyParamUpdate(channels, p);
    return params.size();
}

// Paths are gathered under the lock and sent outside it; a short read before each send applies
// what has arrived meanwhile.
bool EmberPlusClient::_subscribe(Poco::Net::StreamSocket& socket, S101Pump& pump) {
    std::vector<std::vector<int>> paths;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        for (const auto& ch : channels)
            for (const auto* p : {&ch.faderPath, &ch.onPath, &ch.pflPath, &ch.labelPath})
                if (!p->empty()) paths.push_back(*p);
    }
    logger.information("EmberPlus: subscribing to " + std::to_string(paths.size()) + " parameters");
    for (const auto& path : paths) {
        // A stop ends the loop early but still reports success; the caller checks stopping().
        if (stopping()) break;
        _apply(_read(pump, 1).roots);
        try {
            _write(socket, S101Codec::wrapInS101(GlowCodec::nodeCommand(toPath(path), GlowCodec::kSubscribe)));
        } catch (const Poco::Exception& e) {
            logger.warning("EmberPlus subscribe send: " + e.displayText());
            return false;
        }
    }
    logger.information("EmberPlus: subscribe done, draining initial values...");
    return true;
}

// For about a second, queued commands go out and incoming values are applied; a send or read
// failure ends the session.
bool EmberPlusClient::_initialDrain(Poco::Net::StreamSocket& socket, S101Pump& pump) {
    const auto begin = clock.now().count();
    while (clock.now().count() - begin <= kInitialDrainUs && !stopping()) {
        if (!_sendQueued(socket)) return false;
        auto r = _read(pump, 50);
        _apply(r.roots);
        if (r.failed()) {
            if (r.error.empty())
                logger.warning("EmberPlus: connection closed by peer during drain");
            else
                logger.warning("EmberPlus: socket error during drain: " + r.error);
            return false;
        }
    }
    return true;
}

// Each turn sends queued commands, checks the keep-alive, then waits on the socket; a wake with no
// socket event loops back.
std::string EmberPlusClient::_steadyState(Poco::Net::StreamSocket& socket, S101Pump& pump) {
    std::vector<pollfd> fds{{socket.impl()->sockfd(), POLLIN, 0}};
    while (!stopping()) {
        if (!_sendQueued(socket)) return ConnectionCause::kLost;
        if (!_keepAliveTick(socket)) {
            logger.warning("EmberPlus: no answer to the keep-alive within " + std::to_string(kKeepAliveUs / 1000) +
                           " ms, closing the connection");
            return ConnectionCause::kNoAnswer;
        }
        // Until the provider sends, a command comes, the next keep-alive is due or a stop.
        if (!wake.waitUntil(clock, fds, _keepAliveDue())) break;
        if (fds[0].revents == 0) continue;
        // A zero timeout reads what poll reported without blocking.
        auto r = _read(pump, 0);
        std::vector<std::vector<int>> added;
        if (_apply(r.roots, &added) > 0) _notifySession();
        // Each newly announced node is asked for its directory.
        for (const auto& node : added) {
            try {
                _write(socket, S101Codec::wrapInS101(GlowCodec::nodeCommand(toPath(node), GlowCodec::kGetDirectory)));
            } catch (const Poco::Exception& e) {
                logger.warning("EmberPlus GetDirectory send: " + e.displayText());
                return ConnectionCause::kLost;
            }
        }
        if (r.failed()) {
            if (r.error.empty())
                logger.warning("EmberPlus: connection closed by peer (steady-state)");
            else
                logger.warning("EmberPlus: socket error in steady-state: " + r.error);
            return ConnectionCause::kLost;
        }
    }
    return ConnectionCause::kLost;
}
