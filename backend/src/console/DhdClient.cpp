/*
 * Keeps one console's fader cache in step with a DHD console over a WebSocket, on a thread of its
 * own started by start() and ended by stop(). Each connection runs one session: a numbered ping, a
 * login when a token is set, then the fader list, a subscription to its updates and the serial.
 * After that the loop hands the commands cleared by ConsoleSession to the wire, pings to prove the
 * console alive, probes its uptime and dispatches replies and updates into the cache. Other
 * threads queue commands through the set* methods, each giving the session a builder and an
 * apply-with-undo on the cache. They read the cache through snapshot() and picture(), and
 * listeners are called with copies taken outside every lock.
 */
#include "console/DhdClient.h"

#include "console/ConnectionCause.h"
#include "console/DhdProtocol.h"

#include "console/WebSocketLink.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>

using Poco::JSON::Object;

// Per-connection state, held on the client thread's stack by _runSession. Each pending* field
// holds the msgID of the one outstanding request of its kind; a reply whose id matches no pending
// field is ignored.
struct DhdClient::SessionState {
    bool authenticated = false;
    // -1 means no login was sent, so the check in _dispatchReply is >= 0 and not != 0.
    int pendingAuth = -1;
    int pendingFaderList = 0;
    int pendingSerial = 0;
    int pendingUptime = 0;
    // Below zero means no uptime read yet, so the first reading can never count as a stall.
    double lastUptime = -1.0;
    // When the last uptime probe went out; starting at the session's begin puts the first probe
    // one kProbeIntervalUs later.
    std::int64_t lastProbeUs = 0;
    // When the console last sent anything, and last echoed one of our pings (or the session began).
    std::int64_t lastHeardUs = 0;
    // When a ping of ours was last echoed; with lastHeardUs it sets when the next ping is due.
    std::int64_t lastProofUs = 0;
    // Tells our pings apart from any a console might echo of an earlier connection.
    std::string pingTag;
    // Set by the dispatchers to end the receive loop once the current frame is handled.
    bool ended = false;
};

namespace {

// One whole text frame per call; a failed write throws a Poco exception, and every caller ends the
// session on it.
void sendText(WebSocketLink& ws, const std::string& text) { ws.sendFrame(WsFrameCodec::kFin | WsFrameCodec::kText, text); }

}  // namespace

DhdClient::DhdClient(const std::string& id_, const std::string& hostPort_, const std::string& token_, Clock& clock_)
    : id(id_), hostPort(hostPort_), token(token_), clock(clock_) {}

DhdClient::~DhdClient() { stop(); }

void DhdClient::start() {
    // A second start while the thread runs does nothing; resetting the flag and both wakes keeps
    // an earlier stop() from ending the new thread at once.
    if (thread.joinable()) return;
    stopFlag.store(false, std::memory_order_release);
    wake.reset();
    retryWake.reset();
    thread = std::thread([this] { _run(); });
    pthread_setname_np(thread.native_handle(), "qv-dhd");  // tells it apart in a profile
}

void DhdClient::stop() {
    // The flag is set before the wakes stop, so a thread woken by them sees it. The join is
    // skipped when stop() runs on the client thread itself, because a thread cannot join itself.
    stopFlag.store(true, std::memory_order_release);
    wake.stop();
    retryWake.stop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

bool DhdClient::_stopRequested() const { return stopFlag.load(std::memory_order_acquire); }

// ---- listeners ----

template <typename Fn>
std::uint64_t DhdClient::_setSlot(std::mutex& lock, Slot<Fn>& slot, Fn fn) {
    // Each set returns a new counter, so a clear only takes out the listener it was given.
    // Example: a set returns 3, a later set returns 4, and clearing 3 leaves the newer listener in
    // place.
    std::lock_guard<std::mutex> guard(lock);
    slot.fn = std::move(fn);
    return ++slot.counter;
}

template <typename Fn>
void DhdClient::_clearSlotIfMatch(std::mutex& lock, Slot<Fn>& slot, std::uint64_t token) {
    std::lock_guard<std::mutex> guard(lock);
    if (slot.counter == token) slot.fn = nullptr;
}

std::uint64_t DhdClient::setListener(Listener l) { return _setSlot(listenerLock, mainListener, std::move(l)); }
void DhdClient::clearListenerIfMatch(std::uint64_t t) { _clearSlotIfMatch(listenerLock, mainListener, t); }
// No token here: the registry takes this listener out with setCoreListener(nullptr).
void DhdClient::setCoreListener(Listener l) { _setSlot(listenerLock, coreListener, std::move(l)); }
std::uint64_t DhdClient::setMeterListener(ListListener l) { return _setSlot(listenerLock, meterListener, std::move(l)); }
void DhdClient::clearMeterListenerIfMatch(std::uint64_t t) { _clearSlotIfMatch(listenerLock, meterListener, t); }
std::uint64_t DhdClient::setFaderListener(ListListener l) { return _setSlot(listenerLock, faderListener, std::move(l)); }
void DhdClient::clearFaderListenerIfMatch(std::uint64_t t) { _clearSlotIfMatch(listenerLock, faderListener, t); }
std::uint64_t DhdClient::setButtonListener(ListListener l) {
    return _setSlot(listenerLock, buttonListener, std::move(l));
}
void DhdClient::clearButtonListenerIfMatch(std::uint64_t t) { _clearSlotIfMatch(listenerLock, buttonListener, t); }

void DhdClient::_notifyListener(bool connected, bool scanning, const std::string& status) {
    // The fader copy is taken under stateLock before listenerLock, so the two locks are never held
    // together here.
    std::vector<DhdFader> copy = snapshot();
    Listener core;
    Listener main;
    ListListener lists[3];
    {
        std::lock_guard<std::mutex> guard(listenerLock);
        core = coreListener.fn;
        main = mainListener.fn;
        lists[0] = meterListener.fn;
        lists[1] = faderListener.fn;
        lists[2] = buttonListener.fn;
    }
    if (core) core(copy, connected, scanning, status);
    if (main) main(copy, connected, scanning, status);
    // The list listeners hear nothing while disconnected or while the cache holds no fader.
    if (connected && !copy.empty()) {
        for (auto& l : lists)
            if (l) l(copy);
    }
}

// ---- cached state ----

std::vector<DhdFader> DhdClient::snapshot() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return faders;
}

DhdClient::Picture DhdClient::picture() const {
    // The session's lock is held around stateLock, so the faders and the live number come from the
    // same moment. The last value is true only while no session is live and at least one attempt
    // failed since the last one went live.
    return session.read([this](std::uint64_t live) {
        std::lock_guard<std::mutex> guard(stateLock);
        return Picture{faders, live, live == 0 && failedAttempts > 0};
    });
}

std::string DhdClient::serial() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return serialText;
}

std::string DhdClient::cause() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return causeText;
}

DhdClient::Unreadable DhdClient::unreadable() const {
    std::lock_guard<std::mutex> guard(stateLock);
    return unreadableSoFar;
}

void DhdClient::_setCause(const std::string& text) {
    std::lock_guard<std::mutex> guard(stateLock);
    causeText = text;
    // causeStated lets _run tell whether a session said why it ended before giving it the default
    // lost cause.
    causeStated = !text.empty();
}

void DhdClient::_wentLive() {
    std::lock_guard<std::mutex> guard(stateLock);
    // A session that goes live clears the count of failed attempts and any cause left from an
    // earlier connection.
    failedAttempts = 0;
    causeText.clear();
    causeStated = false;
}

void DhdClient::_notifySession(bool scanning) {
    const bool live = session.live() != 0;
    // Until the session is live it is shown as scanning too, whatever the caller passed.
    _notifyListener(live, scanning || !live, "");
}

void DhdClient::_applySnapshot(const Object::Ptr& fadersObj) {
    std::vector<DhdFader> list = DhdProtocol::buildFaderList(fadersObj);
    if (!list.empty()) {
        // Counts the faders whose given flag is set. Example: three of eight faders with pfl1 logs
        // "pfl1=3/8".
        auto count = [&list](bool DhdFader::*flag) {
            return std::to_string(std::count_if(list.begin(), list.end(), [flag](const DhdFader& f) { return f.*flag; }));
        };
        const std::string n = std::to_string(list.size());
        Poco::Logger::get("DhdClient")
            .warning("DHD[" + id + "] fader capabilities (faders having each field): pfl1=" + count(&DhdFader::hasPfl1) +
                     "/" + n + " record=" + count(&DhdFader::hasRecord) + "/" + n +
                     " solo=" + count(&DhdFader::hasSolo) + "/" + n + " mute=" + count(&DhdFader::hasMute) + "/" + n);
    }
    // The list and the session it makes live are seen together.
    const bool wentLive = session.listArrived([&] {
        std::lock_guard<std::mutex> guard(stateLock);
        // After the swap, list holds the old faders, freed when this function returns.
        faders.swap(list);
    });
    // True only when the list's arrival made the session live; when the proof of life comes later,
    // the pong branch of _runSession calls _wentLive instead.
    if (wentLive) _wentLive();
}

bool DhdClient::_patchFader(int index, const Object::Ptr& obj) {
    std::lock_guard<std::mutex> guard(stateLock);
    // The result is what _dispatchUpdate takes as a rename.
    return DhdProtocol::patchFader(faders, index, obj);
}

// ---- requests and commands ----

std::pair<int, std::string> DhdClient::_buildAuth() {
    // Ids come from one counter used only on the client thread, so each reply can be matched to
    // the request it answers.
    int msgID = ++msgCounter;
    return {msgID, DhdProtocol::authRequest(msgID, token)};
}

std::pair<int, std::string> DhdClient::_buildGet(const std::string& path) {
    int msgID = ++msgCounter;
    return {msgID, DhdProtocol::getRequest(msgID, path)};
}

std::string DhdClient::_buildSubscribe(const std::string& path) {
    return DhdProtocol::subscribeRequest(++msgCounter, path);
}

std::string DhdClient::_buildSetDouble(const std::string& path, double value) {
    return DhdProtocol::setDoubleRequest(++msgCounter, path, value);
}

std::string DhdClient::_buildSetBool(const std::string& path, bool value) {
    return DhdProtocol::setBoolRequest(++msgCounter, path, value);
}

template <typename T, typename Build>
DhdClient::Ticket DhdClient::_enqueue(ControlKey key, T DhdFader::*field, T value, Build build) {
    const int index = key.channel;
    // Writes the value into the cached fader of that index and returns an undo; a fader not in the
    // cache gives an empty undo and changes nothing.
    auto apply = [this, index, field, value]() -> std::function<void()> {
        std::lock_guard<std::mutex> state(stateLock);
        auto it = std::find_if(faders.begin(), faders.end(), [index](const DhdFader& f) { return f.index == index; });
        if (it == faders.end()) return {};
        const T before = (*it).*field;
        (*it).*field = value;
        // The undo restores the old value only while the field still holds this command's value.
        // Example: a level goes 0 to -10 dB; undoing sets 0 again only if it is still -10, and
        // leaves a newer value alone.
        return [this, index, field, value, before] {
            std::lock_guard<std::mutex> state(stateLock);
            for (auto& f : faders)
                if (f.index == index && f.*field == value) f.*field = before;
        };
    };
    // The key lets a newer command for the same control take this one's place in the queue.
    return session.give({std::move(build), std::move(apply), key});
}

DhdClient::Ticket DhdClient::_commandBool(ControlKey key, bool DhdFader::*field, const char* suffix, bool value) {
    // The path is fixed when the command is given; the request text and its msgID only when it
    // goes out.
    const std::string path = DhdProtocol::faderPath(key.channel, suffix);
    return _enqueue(key, field, value, [this, path, value] { return _buildSetBool(path, value); });
}

bool DhdClient::sent(const Ticket& ticket) { return session.sent(ticket); }
DhdClient::Outcome DhdClient::outcome(const Ticket& ticket) { return session.outcome(ticket); }
std::uint64_t DhdClient::commandsDropped() const { return session.dropped(); }

DhdClient::Ticket DhdClient::setFader(int index, double db) {
    // A refused level never reaches the session, so the cache is untouched.
    if (!DhdProtocol::isUsableLevel(db)) {
        Poco::Logger::get("DhdClient").warning("DHD[" + id + "] fader level refused: " + std::to_string(db));
        return ConsoleSession::refused(ConsoleSession::Outcome::NoChannel);
    }
    const std::string path = DhdProtocol::faderPath(index, "/fader");
    return _enqueue({index, ConsoleControl::Level}, &DhdFader::fader, db,
                    [this, path, db] { return _buildSetDouble(path, db); });
}

DhdClient::Ticket DhdClient::setPan(int index, double pan) {
    if (!std::isfinite(pan)) {
        Poco::Logger::get("DhdClient").warning("DHD[" + id + "] pan refused: not a number");
        return ConsoleSession::refused(ConsoleSession::Outcome::NoChannel);
    }
    // The rounded value is the one both cached and sent, so the cache matches what the console was
    // told.
    const double value = DhdProtocol::roundPan(pan);
    const std::string path = DhdProtocol::faderPath(index, "/params/panbal/panbal");
    return _enqueue({index, ConsoleControl::Pan}, &DhdFader::pan, value,
                    [this, path, value] { return _buildSetDouble(path, value); });
}

DhdClient::Ticket DhdClient::setOn(int index, bool v) { return _commandBool({index, ConsoleControl::On}, &DhdFader::on, "/on", v); }
DhdClient::Ticket DhdClient::setPfl(int index, bool v) { return _commandBool({index, ConsoleControl::Pfl}, &DhdFader::pfl1, "/pfl1", v); }
DhdClient::Ticket DhdClient::setMute(int index, bool v) { return _commandBool({index, ConsoleControl::Mute}, &DhdFader::mute, "/mute", v); }
DhdClient::Ticket DhdClient::setSolo(int index, bool v) { return _commandBool({index, ConsoleControl::Solo}, &DhdFader::solo, "/solo", v); }
DhdClient::Ticket DhdClient::setSel(int index, bool v) { return _commandBool({index, ConsoleControl::Sel}, &DhdFader::sel, "/sel", v); }
DhdClient::Ticket DhdClient::setRecord(int index, bool v) {
    return _commandBool({index, ConsoleControl::Record}, &DhdFader::record, "/record", v);
}
DhdClient::Ticket DhdClient::setOffair(int index, bool v) {
    return _commandBool({index, ConsoleControl::Offair}, &DhdFader::offair, "/offair", v);
}

// ---- the client thread ----

void DhdClient::_run() {
    Poco::Logger& log = Poco::Logger::get("DhdClient");
    const std::string prefix = "DHD[" + id + "] ";
    while (!_stopRequested()) {
        // True once a connection opened. An attempt that never opened counts as a failed attempt
        // below, while SessionEnder counts sessions that opened but never went live.
        bool sessionRan = false;
        try {
            _notifyListener(false, true, "connecting");
            try {
                auto [host, port] = DhdProtocol::splitHostPort(hostPort);
                WebSocketLink::Options options;
                options.frameTimeout = Clock::Micros(kReceiveTimeoutUs);
                // A console that reads slowly ends its session rather than hold a caller.
                options.sendTimeout = Clock::Micros(ConsoleSession::kWriteWithinUs);
                options.unacknowledgedLimit = Clock::Micros(kUnacknowledgedLimitUs);
                options.maxMessage = kMaxMessageBytes;
                // The predicate lets the link give up its waits when stop() is called.
                WebSocketLink ws(options, clock, [this] { return _stopRequested(); });
                if (ws.open(host, port, hostPort, "/api/ws")) {
                    if (auto failure = ws.timeoutFailure()) log.warning(prefix + "ws timeout: " + *failure);
                    log.information(prefix + "connected to " + hostPort);
                    sessionRan = true;
                    // The last cause stays until this session proves its console alive.
                    {
                        std::lock_guard<std::mutex> guard(stateLock);
                        // The last cause text stays on show, but only a cause stated during this
                        // session stops the lost cause from being set after it.
                        causeStated = false;
                    }
                    _runSession(ws, log);
                    // A session that ends without saying why lost its console.
                    bool stated = false;
                    {
                        std::lock_guard<std::mutex> guard(stateLock);
                        stated = causeStated;
                    }
                    // A stop ends the session without blaming the console.
                    if (!_stopRequested() && !stated) _setCause(ConnectionCause::kLost);
                }
            } catch (const Poco::Net::NetException& e) {
                log.warning(prefix + "connect: " + e.displayText());
                _setCause(ConnectionCause::of(e));
                _notifyListener(false, false, e.displayText());
            } catch (const Poco::Exception& e) {
                log.warning(prefix + "error: " + e.displayText());
                _setCause(ConnectionCause::of(e));
                _notifyListener(false, false, e.displayText());
            }
            _notifyListener(false, false, "reconnecting");
        } catch (const Poco::Exception& e) {
            log.error(prefix + "receive-loop backstop: " + e.displayText());
            try {
                _notifyListener(false, false, "receive error: " + e.displayText());
            } catch (...) {
            }
        } catch (const std::exception& e) {
            log.error(prefix + "receive-loop backstop: " + e.what());
            try {
                _notifyListener(false, false, std::string("receive error: ") + e.what());
            } catch (...) {
            }
        } catch (...) {
            log.error(prefix + "receive-loop backstop (unknown exception)");
            try {
                _notifyListener(false, false, "receive error (unknown)");
            } catch (...) {
            }
        }
        if (!sessionRan) {
            std::lock_guard<std::mutex> guard(stateLock);
            ++failedAttempts;
        }
        // A false return ends the thread; stop() stops this wake.
        if (!retryWake.waitFor(clock, Clock::Micros(kReconnectWaitUs))) return;
    }
}

void DhdClient::_sendOpening(WebSocketLink& ws, SessionState& s) {
    // The ids are recorded before anything is sent, so a reply that comes quickly still finds
    // them. The subscribe reply is not tracked.
    auto [listId, listText] = _buildGet(DhdProtocol::kFadersPath);
    s.pendingFaderList = listId;
    std::string subscribe = _buildSubscribe(DhdProtocol::kFadersPath);
    auto [serialId, serialReq] = _buildGet(DhdProtocol::kSerialPath);
    s.pendingSerial = serialId;
    sendText(ws, listText);
    sendText(ws, subscribe);
    sendText(ws, serialReq);
}

void DhdClient::_runSession(WebSocketLink& ws, Poco::Logger& log) {
    const std::string prefix = "DHD[" + id + "] ";
    SessionState s;
    // The probe, hearing and proof clocks all start when the session begins.
    s.lastProbeUs = clock.now().count();
    s.lastHeardUs = s.lastProbeUs;
    s.lastProofUs = s.lastProbeUs;
    // A 24-bit random tag, fresh for each connection.
    s.pingTag = std::to_string(std::random_device{}() & 0xffffffu);
    // Opened before the first ping, so commands given from now on wait for this session and are
    // not dropped as offline.
    session.open();
    // Whatever ends the session, its commands are dropped, and the cache no longer
    // stands for a live console.
    struct SessionEnder {
        DhdClient& c;
        ~SessionEnder() {
            const bool wasLive = c.session.end();
            std::lock_guard<std::mutex> guard(c.stateLock);
            if (!wasLive) ++c.failedAttempts;
        }
    } ender{*this};

    // Each ping carries its number; only the pong echoing it answers it (RFC 6455 echoes
    // the payload), so a pong to an earlier ping or one sent unasked proves nothing now.
    const auto ping = [&] {
        try {
            ws.sendFrame(WsFrameCodec::kFin | WsFrameCodec::kPing,
                         DhdProtocol::pingPayload(s.pingTag, session.probeSent()));
            return true;
        } catch (const Poco::Exception& e) {
            log.warning(prefix + "ping: " + e.displayText());
            return false;
        }
    };
    // The console is shown connected only after its first echo: that ping goes first, so its
    // echo comes before the answers to the opening requests.
    if (!ping()) return;

    // With a token, the opening requests wait for the login's success reply in _dispatchReply;
    // without one they go out at once and the session counts as logged in.
    if (!token.empty()) {
        auto [authId, authText] = _buildAuth();
        s.pendingAuth = authId;
        try {
            sendText(ws, authText);
        } catch (const Poco::Exception& e) {
            log.warning(prefix + "auth send: " + e.displayText());
            throw;
        }
    } else {
        try {
            _sendOpening(ws, s);
        } catch (const Poco::Exception& e) {
            log.warning(prefix + "scan: " + e.displayText());
            throw;
        }
        s.authenticated = true;
        _notifySession(true);
    }

    bool noAnswer = false;
    while (!_stopRequested() && !s.ended) {
        // A command goes out only once the console has answered a ping sent after it was
        // given. Bytes written into a link that has just died wait in the kernel (for the
        // console's address to resolve) and outlive the connection: the link's return would
        // deliver them to a console that still holds the old connection open.
        std::vector<ConsoleSession::Outgoing> batch = session.take();
        // When a probe is wanted and the ping cannot be written, nothing of the batch goes out:
        // each command is reported unwritten, the latest first.
        if (session.needsProbe() && !ping()) {
            for (std::size_t i = batch.size(); i > 0; --i) session.written(batch[i - 1], false);
            break;
        }
        std::size_t done = 0;
        try {
            for (; done < batch.size(); ++done) {
                sendText(ws, batch[done].text);
                session.written(batch[done], true);
            }
        } catch (const Poco::Exception& e) {
            log.warning(prefix + "send: " + e.displayText());
            // What came later is undone first: each undo finds the value its command wrote.
            for (std::size_t i = batch.size(); i > done; --i) session.written(batch[i - 1], false);
            break;
        }

        // The uptime probe goes out only after login, once every kProbeIntervalUs.
        if (s.authenticated && clock.now().count() - s.lastProbeUs >= kProbeIntervalUs) {
            s.lastProbeUs = clock.now().count();
            auto [probeId, probeText] = _buildGet(DhdProtocol::kUptimePath);
            s.pendingUptime = probeId;
            try {
                sendText(ws, probeText);
            } catch (const Poco::Exception& e) {
                log.warning(prefix + "uptime: " + e.displayText());
                break;
            }
        }

        // Only an echoed ping proves the console alive: one that streams updates but answers
        // no ping would take no command, so it is not kept as live.
        auto unanswered = session.oldestUnanswered();
        // The earlier of two deadlines: idle since the console last sent anything, or too long
        // since it last echoed a ping. A console that streams updates keeps moving lastHeardUs,
        // but lastProofUs still forces a ping.
        const std::int64_t pingDue = std::min(s.lastHeardUs + kPingIdleUs, s.lastProofUs + kEchoAtLeastEveryUs);
        // Only one idle ping is sent while none is unanswered.
        if (!unanswered && clock.now().count() >= pingDue) {
            if (!ping()) break;
            unanswered = session.oldestUnanswered();
        }
        try {
            // Until the console sends, a command comes, the probe or the proof of life is due, or a stop.
            const Clock::Micros probeDue = s.authenticated ? Clock::Micros(s.lastProbeUs + kProbeIntervalUs)
                                                          : Clock::kNoDeadline;
            // With a ping outstanding, the console has kAnswerWithinUs from the oldest one to echo
            // it; otherwise the wait runs to the next ping.
            const Clock::Micros lifeDue = unanswered ? *unanswered + Clock::Micros(kAnswerWithinUs)
                                                     : Clock::Micros(pingDue);
            const bool overdue = unanswered && clock.now() >= lifeDue;
            // Only once nothing is there to read: an answer already in counts.
            if (!ws.poll(wake, overdue ? clock.now() : std::min(probeDue, lifeDue))) {
                // Checked again after the poll, since the deadline may have passed during the
                // wait.
                if (overdue || (unanswered && clock.now() >= lifeDue)) {
                    noAnswer = true;
                    break;
                }
                // Otherwise the wait ended at a deadline or a wake: go round again to take
                // commands and send pings or probes.
                continue;
            }
        } catch (const Poco::Exception& e) {
            log.warning(prefix + "poll: " + e.displayText());
            break;
        }

        WsFrame frame;
        try {
            const auto received = ws.receive(frame);
            if (received == WebSocketLink::Received::Fragment) {
                // Part of a message counts as hearing from the console, though there is no frame
                // to act on yet.
                s.lastHeardUs = clock.now().count();
                continue;
            }
            if (received != WebSocketLink::Received::Frame) break;  // closed by the peer, or stopping
        } catch (const Poco::TimeoutException&) {
            continue;
        } catch (const Poco::Exception& e) {
            log.warning(prefix + "recv: " + e.displayText());
            // A message too big gets a cause of its own; any other receive error leaves the lost
            // cause set by _run.
            if (e.code() == Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG) _setCause(ConnectionCause::of(e));
            break;
        }
        s.lastHeardUs = clock.now().count();
        const int op = frame.flags & WsFrameCodec::kOpcodeMask;
        if (op == WsFrameCodec::kClose) break;
        if (op == WsFrameCodec::kPong) {
            // Nothing for a pong without this connection's tag, so it proves nothing.
            const auto number = DhdProtocol::pingNumber(s.pingTag, frame.payload);
            // Read before answered(), so the moment this echo makes the session live is caught
            // here, once.
            const bool wasLive = session.live() != 0;
            if (number && session.answered(*number)) {
                s.lastProofUs = clock.now().count();
                if (!wasLive && session.live() != 0) {
                    _wentLive();
                    _notifySession(false);
                }
            }
            continue;
        }
        if (op == WsFrameCodec::kPing) {
            try {
                // The console's own ping is answered with its payload.
                ws.sendFrame(WsFrameCodec::kFin | WsFrameCodec::kPong, frame.payload);
            } catch (const Poco::Exception& e) {
                // A pong not written whole leaves part of a frame on the wire: nothing
                // written after it could be read.
                log.warning(prefix + "pong: " + e.displayText());
                break;
            }
            continue;
        }
        const std::string text = std::move(frame.payload);
        if (Object::Ptr msg = DhdProtocol::parseObject(text)) {
            _dispatch(*msg, ws, s, log);
        } else {
            // The loop goes on: readers of unreadable() see the cause and count, and the
            // notification tells listeners to look.
            const std::string why = DhdProtocol::unreadableCause(text);
            std::uint64_t count = 0;
            {
                std::lock_guard<std::mutex> guard(stateLock);
                unreadableSoFar.cause = why;
                count = ++unreadableSoFar.count;
            }
            log.warning(prefix + "unreadable message from the console (" + why + "), " + std::to_string(count) +
                        " so far");
            _notifySession(false);
        }
    }

    if (noAnswer) {
        log.warning(prefix + "no answer within " + std::to_string(kAnswerWithinUs / 1000) + " ms");
        _setCause(ConnectionCause::kNoAnswer);
        // Whatever the console never acknowledged goes with the connection.
        ws.abort();
    } else {
        ws.close();
    }
    log.information(prefix + "session ended");
}

void DhdClient::_dispatch(const Object& msg, WebSocketLink& ws, SessionState& s, Poco::Logger& log) {
    // A message with a msgID is a reply; one without is handled only when its method is update.
    if (msg.has("msgID")) {
        _dispatchReply(msg, ws, s, log);
        return;
    }
    std::string method;
    if (msg.has("method")) {
        try {
            method = msg.get("method").convert<std::string>();
        } catch (const Poco::Exception&) {
        }
    }
    if (method == "update") _dispatchUpdate(msg, ws, s, log);
}

void DhdClient::_dispatchReply(const Object& msg, WebSocketLink& ws, SessionState& s, Poco::Logger& log) {
    const std::string prefix = "DHD[" + id + "] ";
    int replyId = 0;
    try {
        // A reply whose id cannot be read as an int is ignored.
        replyId = msg.get("msgID").convert<int>();
    } catch (const Poco::Exception&) {
        return;
    }
    const bool success = DhdProtocol::isSuccess(msg);

    if (s.pendingAuth >= 0 && replyId == s.pendingAuth) {
        // A refused login states its cause and ends the session after this frame.
        if (!success) {
            log.warning(prefix + "auth failed");
            _setCause(ConnectionCause::kLoginRefused);
            _notifyListener(false, false, "DHD: auth failed (token?)");
            s.ended = true;
            return;
        }
        try {
            _sendOpening(ws, s);
        } catch (const Poco::Exception& e) {
            log.warning(prefix + "scan: " + e.displayText());
            s.ended = true;
            return;
        }
        // The opening requests went out, so the session now counts as logged in and probes may
        // start.
        _notifySession(true);
        s.authenticated = true;
        return;
    }
    if (s.pendingUptime != 0 && replyId == s.pendingUptime) {
        // Cleared first, so a second reply with the same id is not taken as a new reading.
        s.pendingUptime = 0;
        double uptime = 0.0;
        // An uptime that cannot be read proves nothing either way: skipped.
        if (!success || !msg.has("payload")) return;
        try {
            uptime = msg.get("payload").convert<double>();
        } catch (const Poco::Exception&) {
            return;
        }
        if (!std::isfinite(uptime)) return;
        // The same uptime twice in a row means the console's clock stands still, and the session
        // ends. Example: 1200.5 after 1200.5 is a stall.
        if (s.lastUptime >= 0.0 && uptime == s.lastUptime) {
            log.warning(prefix + "uptime stalled");
            _notifyListener(false, false, "DHD uptime stalled");
            s.ended = true;
            return;
        }
        s.lastUptime = uptime;
        return;
    }
    if (s.pendingSerial != 0 && replyId == s.pendingSerial) {
        // Cleared first, whatever the reply holds; an empty or unreadable serial keeps the one
        // known before.
        s.pendingSerial = 0;
        if (!success || !msg.has("payload")) return;
        std::string text;
        try {
            text = msg.get("payload").convert<std::string>();
        } catch (const Poco::Exception&) {
            return;
        }
        if (text.empty()) return;
        {
            std::lock_guard<std::mutex> guard(stateLock);
            serialText = text;
        }
        _notifySession(false);
        return;
    }
    // On failure the list id stays pending. A success whose payload holds no faders still clears
    // it without touching the cache.
    if (success && s.pendingFaderList != 0 && replyId == s.pendingFaderList) {
        if (auto fadersObj = DhdProtocol::extractFaders(msg.getObject("payload"))) _applySnapshot(fadersObj);
        s.pendingFaderList = 0;
        _notifySession(false);
    }
}

void DhdClient::_dispatchUpdate(const Object& msg, WebSocketLink& ws, SessionState& s, Poco::Logger& log) {
    Object::Ptr fadersObj = DhdProtocol::extractFaders(msg.getObject("payload"));
    if (!fadersObj) return;
    bool empty;
    {
        std::lock_guard<std::mutex> guard(stateLock);
        empty = faders.empty();
    }
    bool renamed = false;
    // With an empty cache the update is taken as the whole list, which may also make the session
    // live. Otherwise each readable fader key with an object value is patched in place.
    if (empty) {
        _applySnapshot(fadersObj);
    } else {
        for (const auto& [key, value] : *fadersObj) {
            auto index = DhdProtocol::readFaderKey(key);
            if (!index || value.type() != typeid(Object::Ptr)) continue;
            if (_patchFader(*index, value.extract<Object::Ptr>())) renamed = true;
        }
    }
    _notifySession(false);
    // A rename asks for the whole list again only when the serial starts with "AE"; a failed send
    // ends the session.
    if (!renamed || serial().rfind("AE", 0) != 0) return;
    auto [listId, listText] = _buildGet(DhdProtocol::kFadersPath);
    s.pendingFaderList = listId;
    try {
        sendText(ws, listText);
    } catch (const Poco::Exception& e) {
        log.warning("DHD[" + id + "] rename rescan: " + e.displayText());
        s.ended = true;
    }
}
