#pragma once

#include "console/ConsoleSession.h"
#include "console/DhdFader.h"
#include "core/Clock.h"

#include <Poco/JSON/Object.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Poco {
class Logger;
}  // namespace Poco

class WebSocketLink;

// One DHD console connection. Its own thread connects, follows the console's fader
// list and reconnects after every failure; commands are sent by that thread, which a
// command wakes. Between messages it sleeps until the console sends, a command comes,
// the uptime probe or the proof of life is due.
// A console is live only while it answers: after kPingIdleUs without a frame from it, or
// kEchoAtLeastEveryUs after its last echo of our ping however much else it sends, the
// client sends a ping (each carries its own number), and a console that does not echo a
// ping within kAnswerWithinUs has its session ended with the cause "no answer"; the
// connection is reset, so nothing of that session reaches the console when its link returns. The socket itself
// also gives up on bytes left unacknowledged. What "a live session" means, and what becomes of commands, is
// ConsoleSession's.
class DhdClient {
public:
    using Listener =
        std::function<void(const std::vector<DhdFader>& faders, bool connected, bool scanning, const std::string& status)>;
    using ListListener = std::function<void(const std::vector<DhdFader>& faders)>;

    // The largest message read from the console, whole or joined from fragments; a larger one
    // ends the session, its cause naming both sizes. A fader list of thousands of faders fits.
    static constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
    // A frame must arrive whole within this, however slowly the console sends it.
    static constexpr std::int64_t kReceiveTimeoutUs = 5'000'000;
    static constexpr std::int64_t kProbeIntervalUs = 15'000'000;
    // From the console's last echo to the next ping, and how long it has to echo one.
    static constexpr std::int64_t kPingIdleUs = 1'000'000;
    static constexpr std::int64_t kAnswerWithinUs = 3'000'000;
    static constexpr std::int64_t kEchoAtLeastEveryUs = 2'000'000;
    // Bytes the console has not acknowledged for this long end the connection: a backstop
    // behind the ping, which ends the session sooner.
    static constexpr std::int64_t kUnacknowledgedLimitUs = 5'000'000;
    // From the end of a session to the next attempt.
    static constexpr std::int64_t kReconnectWaitUs = 3'000'000;

    // `clock`: the probe's interval, the proof of life, the frame and handshake deadlines,
    // the commands' window and the reconnect wait (tests drive it).
    DhdClient(const std::string& id, const std::string& hostPort, const std::string& token,
              Clock& clock = Clock::system());
    ~DhdClient();
    DhdClient(const DhdClient&) = delete;
    DhdClient& operator=(const DhdClient&) = delete;

    void start();
    // Waits for the client thread; never call it from a listener.
    void stop();

    std::uint64_t setListener(Listener listener);
    void clearListenerIfMatch(std::uint64_t token);
    // The registry's own slot, told before the main listener. Kept apart so that no
    // other caller filling or clearing the main slot can silence the core's lines.
    void setCoreListener(Listener listener);
    std::uint64_t setMeterListener(ListListener listener);
    void clearMeterListenerIfMatch(std::uint64_t token);
    std::uint64_t setFaderListener(ListListener listener);
    void clearFaderListenerIfMatch(std::uint64_t token);
    std::uint64_t setButtonListener(ListListener listener);
    void clearButtonListenerIfMatch(std::uint64_t token);

    std::vector<DhdFader> snapshot() const;

    // The cached list with what it stands for, read together.
    struct Picture {
        std::vector<DhdFader> faders;
        // The live session (ConsoleSession::live()) whose own fader list the cache holds; 0
        // while there is none (before that list arrives and after the session ends).
        std::uint64_t session = 0;
        // The console has been gone for longer than one reconnect attempt: the cache is
        // the last known state, not the console's.
        bool away = false;
    };
    Picture picture() const;
    std::string serial() const;
    // Why the last connection failed or ended (ConnectionCause); kept until a new session
    // proves its console alive, then empty. Listeners read it when told of a state change.
    std::string cause() const;

    // Commands go out only in a live session (see ConsoleSession): without one they are
    // dropped, never replayed later. Given in a live session, the cached fader changes at
    // once, and back again if the command is dropped. A newer command for the same fader
    // and control replaces one still waiting (Superseded). Each returns its ticket; outcome()
    // waits (within the command window) and tells what became of it, sent() whether it went out.
    // setFader and setPan refuse unusable values: a warning is logged and nothing changes
    // or is sent (they never throw, whatever thread calls them).
    using Ticket = ConsoleSession::Ticket;
    using Outcome = ConsoleSession::Outcome;
    Ticket setFader(int index, double db);
    Ticket setOn(int index, bool value);
    Ticket setPfl(int index, bool value);
    Ticket setMute(int index, bool value);
    Ticket setSolo(int index, bool value);
    Ticket setSel(int index, bool value);
    Ticket setRecord(int index, bool value);
    Ticket setOffair(int index, bool value);
    Ticket setPan(int index, double pan);
    bool sent(const Ticket& ticket);
    Outcome outcome(const Ticket& ticket);
    // The commands' session, for a caller that follows tickets without blocking.
    ConsoleSession& commands() { return session; }
    // Commands dropped unsent, for any reason, since the client was made.
    std::uint64_t commandsDropped() const;
    // Messages from the console that could not be read (each logged), since the client was
    // made, and why the last one could not (DhdProtocol::unreadableCause). Listeners read it
    // when told; a new one tells them.
    struct Unreadable {
        std::uint64_t count = 0;
        std::string cause;
        bool operator==(const Unreadable&) const = default;
    };
    Unreadable unreadable() const;
    std::uint64_t unreadableMessages() const { return unreadable().count; }

private:
    struct SessionState;
    template <typename Fn>
    struct Slot {
        Fn fn;
        std::uint64_t counter = 0;
    };

    void _run();
    void _runSession(WebSocketLink& ws, Poco::Logger& log);
    void _sendOpening(WebSocketLink& ws, SessionState& s);
    void _dispatch(const Poco::JSON::Object& msg, WebSocketLink& ws, SessionState& s, Poco::Logger& log);
    void _dispatchReply(const Poco::JSON::Object& msg, WebSocketLink& ws, SessionState& s, Poco::Logger& log);
    void _dispatchUpdate(const Poco::JSON::Object& msg, WebSocketLink& ws, SessionState& s, Poco::Logger& log);
    void _notifyListener(bool connected, bool scanning, const std::string& status);
    void _setCause(const std::string& text);
    // The session went live: the console proved itself, the last failure is history.
    void _wentLive();
    // Tells the listener of the session's state: connected only while it is live.
    void _notifySession(bool scanning);
    bool _stopRequested() const;

    std::pair<int, std::string> _buildAuth();
    std::pair<int, std::string> _buildGet(const std::string& path);
    std::string _buildSubscribe(const std::string& path);
    std::string _buildSetDouble(const std::string& path, double value);
    std::string _buildSetBool(const std::string& path, bool value);
    void _applySnapshot(const Poco::JSON::Object::Ptr& faders);
    bool _patchFader(int index, const Poco::JSON::Object::Ptr& obj);

    template <typename T, typename Build>
    Ticket _enqueue(ControlKey key, T DhdFader::*field, T value, Build build);
    Ticket _commandBool(ControlKey key, bool DhdFader::*field, const char* suffix, bool value);

    template <typename Fn>
    static std::uint64_t _setSlot(std::mutex& lock, Slot<Fn>& slot, Fn fn);
    template <typename Fn>
    static void _clearSlotIfMatch(std::mutex& lock, Slot<Fn>& slot, std::uint64_t token);

    const std::string id;
    const std::string hostPort;
    const std::string token;
    Clock& clock;

    mutable std::mutex listenerLock;
    Slot<Listener> coreListener;
    Slot<Listener> mainListener;
    Slot<ListListener> meterListener;
    Slot<ListListener> faderListener;
    Slot<ListListener> buttonListener;

    std::thread thread;
    std::atomic<bool> stopFlag{false};
    // Ends the session's wait for the console on a command or a stop.
    PollWakeup wake;
    // Ends the reconnect wait on a stop; nothing else wakes it.
    Wakeup retryWake;
    std::atomic<int> msgCounter{0};

    mutable std::mutex stateLock;
    std::vector<DhdFader> faders;
    std::string serialText;
    // Connection attempts since the last one that brought a fader list.
    int failedAttempts = 0;
    std::string causeText;
    Unreadable unreadableSoFar;
    // causeText was given by the session under way (or the last attempt), not an earlier one.
    bool causeStated = false;

    // Taken before stateLock where both are held.
    ConsoleSession session{clock, [this] { wake.notify(); }};
};
