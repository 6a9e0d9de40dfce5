#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "console/ConsoleSession.h"
#include "console/EmberChannelModel.h"
#include "console/S101Pump.h"
#include "core/Clock.h"

namespace Poco {
class Logger;
namespace Net {
class StreamSocket;
}
}  // namespace Poco

// One Ember+ provider connection with its own thread: connects, discovers the
// provider's channels, follows their values and sends queued commands.
class EmberPlusClient {
public:
    using Listener = std::function<void(const std::vector<EmberChannelState>& channels, bool connected, bool scanning,
                                        const std::string& status)>;
    using UpdateListener = std::function<void(const std::vector<EmberChannelState>& channels)>;
    using PendingFrame = std::vector<std::uint8_t>;
    // A command's ticket and what became of it (ConsoleSession).
    using Ticket = ConsoleSession::Ticket;
    using Outcome = ConsoleSession::Outcome;

    struct Endpoint {
        std::string host;
        int port = kDefaultPort;
        bool invalidPort = false;  // a number outside 1..65535 was given
    };

    static constexpr int kDefaultPort = 9000;
    // What one discovery takes in at most; a larger tree is used as far as these reach.
    static constexpr std::size_t kMaxDiscoveredNodes = 4096;
    static constexpr std::size_t kMaxDiscoveredParams = 65536;
    static constexpr std::size_t kMaxDiscoveredDepth = 6;  // nodes deeper than this are not asked
    // A keep-alive request goes out this often. Once the session is live the provider must
    // answer each before the next is due, else the session ends ("no answer"); while the
    // tree is read, any data from it will do.
    static constexpr std::int64_t kKeepAliveUs = 2'000'000;
    // Bytes the provider leaves unacknowledged this long end the connection in the kernel.
    static constexpr unsigned kUnackedLimitMs = 4000;

    EmberPlusClient(const std::string& coreId, const std::string& hostText);
    // ids, when given, keeps the core's channel ids across restarts; without it they last the client's life.
    // named tells which ids of gone channels a strip, favourite or preset still names (EmberChannelModel::keepIds).
    EmberPlusClient(const std::string& coreId, const std::string& hostText, Clock& clock,
                    ChannelIdStore* ids = nullptr, EmberChannelModel::NamedIds named = {});
    ~EmberPlusClient();
    EmberPlusClient(const EmberPlusClient&) = delete;
    EmberPlusClient& operator=(const EmberPlusClient&) = delete;

    void start();
    void stop();

    std::uint64_t setListener(Listener listener);
    void clearListenerIfMatch(std::uint64_t token);
    // The registry's own slot, told before the main listener. Kept apart so that a
    // browser bridge taking or emptying the main slot never silences the core's lines.
    void setCoreListener(Listener listener);
    std::uint64_t setUpdateListener(UpdateListener listener);
    void clearUpdateListenerIfMatch(std::uint64_t token);

    std::vector<EmberChannelState> snapshot() const;
    // Why the last connection failed or ended (ConnectionCause); kept until a new session
    // proves its provider alive, then empty. Listeners read it when told of a state change.
    std::string cause() const;
    // From channels published and a keep-alive answered to the end of that connection: the
    // time commands are taken.
    bool live() const;
    // Commands go out only in a live session, once the provider answered a keep-alive sent
    // after them (ConsoleSession); a newer one for the same channel and control replaces one
    // still waiting. outcome() waits, within the command window, for what became of one. A channel the session lacks, or a level it cannot take, is refused.
    Ticket setFader(int index, double dB);
    Ticket setOn(int index, bool on);
    Ticket setPfl(int index, bool pfl);
    Outcome outcome(const Ticket& ticket);
    // The commands' session, for a caller that follows tickets without blocking.
    ConsoleSession& commands() { return session; }
    // Commands dropped unsent, for any reason, since the client was made.
    std::uint64_t commandsDropped() const;

    const std::string& coreId() const { return coreId_; }
    const std::string& hostText() const { return hostText_; }

    // Host and port from a host text; nothing when no host is named.
    static std::optional<Endpoint> parseHostText(const std::string& hostText);
    // The framed request that sets a parameter to a value of the value's type.
    static PendingFrame buildSet(const std::vector<int>& path, const GlowValue& value);

private:
    enum class Cycle { Next, End };

    void _run();
    Cycle _session(const Endpoint& ep);
    void _notifyListener(bool connected, bool scanning, const std::string& status);
    bool _wait5s();
    bool _discover(Poco::Net::StreamSocket& socket, S101Pump& pump, const std::string& host);
    // The channels of the tree as it stands; `tell`: nodes short of a channel's parts are logged.
    std::vector<EmberChannelState> _build(const std::string& host, bool tell);
    // One read; counts the keep-alive answers in it.
    S101Pump::ReadResult _read(S101Pump& pump, int timeoutMs);
    // False when the provider left a keep-alive request unanswered too long.
    bool _keepAliveTick(Poco::Net::StreamSocket& socket);
    // When _keepAliveTick has something to do.
    Clock::Micros _keepAliveDue() const;
    bool _sendKeepAlive(Poco::Net::StreamSocket& socket);
    // One frame, whole within ConsoleSession::kWriteWithinUs (sendWhole).
    void _write(Poco::Net::StreamSocket& socket, const std::string& bytes);
    void _write(Poco::Net::StreamSocket& socket, const PendingFrame& frame);
    bool _subscribe(Poco::Net::StreamSocket& socket, S101Pump& pump);
    bool _initialDrain(Poco::Net::StreamSocket& socket, S101Pump& pump);
    // Returns why the connection ended.
    std::string _steadyState(Poco::Net::StreamSocket& socket, S101Pump& pump);
    // Sends the commands a keep-alive answer has cleared and asks for the next clearance
    // while commands wait. False on a send error.
    bool _sendQueued(Poco::Net::StreamSocket& socket);
    // No command from now on, and none of those given is sent any more.
    void _endSession();
    // Applies every parameter of the roots, new ones too; returns how many there were.
    // Nodes not seen before go to `newNodes`, when given.
    std::size_t _apply(const std::vector<BerNode>& roots, std::vector<std::vector<int>>* newNodes = nullptr);
    Ticket _queue(const PendingFrame& frame, ControlKey key);
    // The refusal of a command for a channel the session lacks: one the console had is offline.
    Ticket _noChannel(int index) const;
    std::optional<EmberChannelState> _channel(int index) const;
    void _clearChannels();
    // Tells the listener of the session's state: connected only while it is live.
    void _notifySession();
    // The provider proved itself: the last failure is history.
    void _wentLive();
    void _setCause(const std::string& text);
    bool stopping() const { return stopFlag.load(std::memory_order_acquire); }

    const std::string coreId_;
    const std::string hostText_;
    Clock& clock;
    Poco::Logger& logger;

    std::mutex listenerLock;
    Listener coreListener;
    Listener listener;
    std::uint64_t listenerCounter = 0;
    UpdateListener updateListener;
    std::uint64_t updateListenerCounter = 0;

    std::thread thread;
    std::atomic<bool> stopFlag{false};
    // Ends the retry wait on a stop; nothing else wakes it.
    Wakeup retryWake;
    // Ends the steady state's wait for the provider on a command or a stop.
    PollWakeup wake;

    // What the provider reported, by path; the client thread's own.
    EmberChannelModel::Tree tree;
    EmberChannelModel::Nodes nodeStates;
    // The id of each channel ever seen (EmberChannelModel::keepIds); the client thread's own.
    ChannelIdTable idTable;
    ChannelIdStore* const idStore;
    const EmberChannelModel::NamedIds namedIds;
    ChannelIdStore::Owner idOwner = 0;
    // Nodes found in this session; the client thread's own.
    std::set<std::vector<int>> nodesSeen;
    mutable std::mutex stateLock;
    std::vector<EmberChannelState> channels;
    std::set<int> knownIds;  // every id idTable holds
    std::string causeText;

    // Data came from the provider since the last keep-alive request.
    bool heardSinceKeepAlive = false;
    std::int64_t keepAliveAt = 0;  // clock microseconds of the last periodic keep-alive request
    // Taken before stateLock where both are held.
    ConsoleSession session{clock, [this] { wake.notify(); }};
};
