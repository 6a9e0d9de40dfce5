#pragma once

#include "core/Clock.h"
#include "core/MidiEvent.h"
#include "core/MidiSendTarget.h"
#include "rtp/AppleMIDISession.h"
#include "rtp/MdnsAdvertiser.h"
#include "rtp/PeerNames.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class MidiEventBus;

// One RTP-MIDI endpoint (control port P, data port P + 1) with up to 25 peers,
// each on a virtual port from virtBase. One thread serves it all: the session's
// packets and timers, the invitations of lost outgoing peers and the mDNS
// announcements. It sleeps in poll() until a datagram comes, a timer is due or
// work is handed to it, so an endpoint without traffic costs nothing.
class RtpMidiServer : public MidiSendTarget {
public:
    using LibSession = rtpmidi::AppleMIDISession<rtpmidi::UdpSocket, RtpMidiSettings, rtpmidi::Platform>;

    static constexpr size_t kRecentEvents = 200;
    // A stored message is cut to this size; the router still gets all of it.
    static constexpr size_t kMaxStoredBytes = 1024;

    // Waits of the invitations of lost peers and the clock they and the peers'
    // times are read on (it must move with real time: the loop also waits in
    // poll() for the session's timers); tests shorten and replace them.
    struct Timing {
        int retryWaitMs = 2000;
        int failWaitMs = 5000;
        int connectTimeoutMs = 4000;
        Clock* clock = &Clock::system();
    };

    RtpMidiServer(MidiEventBus* bus, uint16_t port, int virtBase, const std::string& sessionName)
        : RtpMidiServer(bus, port, virtBase, sessionName, Timing{}) {}
    RtpMidiServer(MidiEventBus* bus, uint16_t port, int virtBase, const std::string& sessionName, Timing timing);
    ~RtpMidiServer() override;
    RtpMidiServer(const RtpMidiServer&) = delete;
    RtpMidiServer& operator=(const RtpMidiServer&) = delete;

    bool start();
    void stop();

    void setMidiRouteCallback(MidiInputCallback cb);
    // Told (virtual port, peer name) when a peer has taken a virtual port, and
    // when it has left it; called on the poll thread outside the server lock, in
    // order with the routed messages, so what follows the peer by name is bound
    // before its first message is handed on.
    using PeerArrivalCallback = std::function<void(int virtPort, const std::string& name)>;
    void setPeerArrivalCallback(PeerArrivalCallback cb);
    void setPeerDepartureCallback(PeerArrivalCallback cb);
    // The table the peers' names are kept distinct in; endpoints that share one
    // never list two peers by one name. Set before start().
    void setPeerNames(std::shared_ptr<PeerNames> table);
    std::vector<PeerInfo> peers() const override;
    std::vector<UsbMidiEvent> recentEvents(int virtPort, int64_t sinceMs) const;
    std::vector<UsbMidiEvent> allRecentEvents(int64_t sinceMs) const;
    int virtBase() const override { return virtBase_; }
    void sendMidi(int virtPort, const std::vector<unsigned char>& bytes) override;
    void setSessionName(const std::string& name);
    void closeAndReopenAs(int virtPort, const std::string& name) override;
    void retainRouteNames(const std::set<std::pair<std::string, std::string>>& given) override;
    void disconnect(int virtPort);
    void announceHttp(uint16_t port);

    // A first connection to an address, made by the endpoint's thread.
    void connectToAsync(const std::string& ip, uint16_t port);

    std::string sessionName() const;
    const std::string& hostName() const { return hostName_; }
    uint16_t port() const { return port_; }

    // The node name up to its first point; "quormidi" when there is none.
    static std::string hostNameFrom(const std::string& nodeName);
    // The host name the announcements give (without ".local").
    static std::string mdnsHostName(const std::string& nodeName) { return hostNameFrom(nodeName) + "-midi"; }
    // The names this machine is reached by: "localhost", the node name, its first label
    // with and without ".local", and the host name the announcements give; lower case.
    static std::vector<std::string> ownHostNames(const std::string& nodeName);
    // ownHostNames of this machine's node name (the fixed host name when it has none).
    static std::vector<std::string> thisMachineNames();

    // A peer's warnings of the same kind take one line per interval; the counts in
    // each line and in peers() hold what came between.
    static constexpr Clock::Micros kWarnInterval = std::chrono::seconds(10);

private:
    struct WarnGate {
        std::optional<Clock::Micros> lastLine;
        uint64_t held = 0;  // warnings not written since the last line
        // True when a line may be written now; `held` is then what it stands for too.
        bool pass(Clock::Micros now);
    };
    struct PeerRecord {
        int virtPort = 0;
        std::string name;  // taken from `names`
        std::string sessionName;
        std::string address;
        uint32_t ssrc = 0;
        int64_t connectedAtMs = 0;
        uint64_t dropped = 0;  // messages that could not be sent to it
        WarnGate sendWarnings;
        WarnGate receiveWarnings;
        std::deque<UsbMidiEvent> recent;
        bool outgoing = false;
        bool manual = false;
        std::string ip;
        uint16_t port = 0;
    };
    struct ReconnectRecord {
        int virtPort = 0;
        std::string name;  // the lost peer's, still taken from `names`; empty for a first connection
        std::string sessionName;
        std::string address;
        std::string ip;
        uint16_t port = 0;
        PeerState status = PeerState::Connecting;
    };
    // A session name a named route gave a peer, and the peer's name then.
    struct GivenName {
        std::string name;
        std::string peer;
    };
    struct ReconnectEntry {
        std::string ip;
        uint16_t port = 0;
        bool manual = false;
    };
    struct PendingConnect {
        bool done = false;
        bool ok = false;
    };
    // The queued entry the endpoint's thread works on: its wait before the
    // invitation (automatic entries), the invitation, or the wait after a failure.
    struct Attempt {
        enum class Phase { Before, Inviting, After };
        ReconnectEntry entry;
        Phase phase = Phase::Before;
        Clock::Micros until{};
        rtpmidi::IpAddress address = 0;
    };

    // Works the reconnect queue one entry at a time, as far as the clock allows;
    // returns when it next has something to do.
    Clock::Micros runReconnects();
    // Sends the invitation of the attempt in hand; false when it cannot be made.
    bool inviteLocked(Attempt& attempt);
    void failAttempt(Attempt& attempt);
    // The session's next timer on the clock.
    Clock::Micros sessionDeadlineLocked() const;
    void pollLoop();
    void setupCallbacks();
    void onConnected(uint32_t ssrc, const char* name);
    void onDisconnected(uint32_t ssrc);
    void onMidi(uint32_t ssrc, std::vector<unsigned char> bytes);
    void onReceiveLoss(uint32_t ssrc);
    // Tells (one line per interval) of datagrams the system dropped for a full
    // receive queue; each peer that lost one also counts it as lost.
    void noteQueueOverflowLocked();
    int freeVirtPort() const;
    PeerRecord* findBySsrc(uint32_t ssrc);
    void finishPendingLocked(bool ok);
    // Queues work for the endpoint's thread and wakes it.
    void queueEntryLocked(ReconnectEntry entry);
    // A live peer, whichever side invited, sits at this control address.
    bool addressLiveLocked(const std::string& ip, uint16_t port) const;
    bool hasReconnectRecordLocked(const std::string& ip, uint16_t port) const;
    void setStatusLocked(const std::string& ip, uint16_t port, PeerState status);
    void renameSessionLocked(const std::string& name);
    void eraseReconnectRecordsLocked(const std::function<bool(const ReconnectRecord&)>& which);
    void forgetRouteNameLocked(std::map<std::string, GivenName>::iterator given);

    std::unique_ptr<LibSession> session;
    std::shared_ptr<PendingConnect> pending;
    std::string pendingIp;
    uint16_t pendingPort = 0;
    // A received message, or a peer that took or left the port.
    struct Delivery {
        enum class Kind { Midi, Arrival, Departure };
        int virtPort = 0;
        std::vector<unsigned char> bytes;
        Kind kind = Kind::Midi;
        std::string name;
    };
    MidiInputCallback routeCallback;
    PeerArrivalCallback arrivalCallback;
    PeerArrivalCallback departureCallback;
    // Guarded by the server lock, like the records it serves.
    std::vector<Delivery> routeQueue;
    std::deque<ReconnectEntry> reconnectQueue;
    std::optional<Attempt> attempt;  // the endpoint's thread only
    PollWakeup wake;
    MidiEventBus* bus;
    std::string sessionName_;
    std::string hostName_;
    std::string mdnsHost_;
    uint16_t port_;
    int virtBase_;
    std::thread pollThread;
    std::atomic<bool> running{false};
    int lastWarnedPort = -1;
    uint32_t seenQueueDrops[2] = {};  // control, data socket
    uint64_t queueDrops = 0;
    WarnGate queueWarnings;
    std::unique_ptr<MdnsAdvertiser> rtpAdvertiser;
    std::unique_ptr<MdnsAdvertiser> webAdvertiser;
    mutable std::mutex mutex;
    std::vector<PeerRecord> peerRecords;
    std::vector<ReconnectRecord> reconnectRecords;
    std::shared_ptr<PeerNames> names = std::make_shared<PeerNames>();
    // The session name a named route gave the peer at a control address, and the
    // peer's name then; one address per name, and only names a route still gives.
    std::map<std::string, GivenName> routeNames;
    Timing timing;
    Poco::Logger& logger;
};
