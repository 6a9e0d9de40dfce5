#pragma once

#include "rtp/ControlPacket.h"
#include "rtp/Exception.h"
#include "rtp/JournalReceiver.h"
#include "rtp/JournalSender.h"
#include "rtp/MidiCallbacks.h"
#include "rtp/Participant.h"
#include "rtp/Platform.h"
#include "rtp/ReceiveWindow.h"
#include "rtp/RtpMidiPacket.h"
#include "rtp/RtpMidiSettings.h"
#include "rtp/UdpSocket.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <mutex>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace rtpmidi {

enum class ReceiveLoss : uint8_t {
    Gap,          // numbers skipped that no journal of ours restored
    SysEx,        // a segmented system exclusive message cut by a gap: dropped whole
    ReusedNumber, // a number already delivered, with other content
    Unreadable,   // a command list that ended early: what followed was not read
};

// What one participant's packets showed since its session began.
struct ReceiveCounts {
    uint64_t lost = 0;          // packets missing, not restored by a journal
    uint64_t sysexDropped = 0;  // segmented messages dropped for a gap inside
    uint64_t reusedNumbers = 0; // packets that reused a sequence number
    uint64_t repeats = 0;       // packets dropped as repeats
    uint64_t unreadable = 0;    // packets whose command list could not be read to its end
};

struct SessionCallbacks : MidiCallbacks {
    std::function<void(uint32_t ssrc, const char* name)> connected;
    std::function<void(uint32_t ssrc)> disconnected;
    std::function<void(uint32_t ssrc, Exception kind)> exception = defaultExceptionHandler;
    // A message of that many bytes did not reach the participant with that SSRC.
    std::function<void(uint32_t ssrc, size_t bytes)> sendDropped;
    // Something the participant sent was lost or came irregularly; called once
    // for each packet that shows it.
    std::function<void(uint32_t ssrc, ReceiveLoss what)> receiveLoss;
};

// One RTP-MIDI endpoint: control socket on port P, data socket on P + 1, up to
// MaxParticipants peers. Starts no thread: the owner calls read() repeatedly.
// Packets are taken only from the address of the participant they concern and
// on the socket their phase belongs to.
template <class Socket, class Settings, class PlatformT>
class AppleMIDISession {
public:
    static constexpr size_t kSlots = Settings::MaxParticipants;
    static constexpr uint32_t kClockRate = 10000;
    static constexpr uint8_t kMaxInvitations = 13;
    static constexpr uint64_t kInviteIntervalMs = 1000;
    static constexpr uint64_t kListenerTimeoutMs = 13000;
    static constexpr uint64_t kSilenceTimeoutMs = 90000;
    static constexpr uint64_t kSyncIntervalMs = 10000;
    static constexpr uint64_t kFeedbackIntervalMs = 1000;
    static constexpr uint64_t kRetryWaitMs = 5000;

    using ParticipantT = Participant<Settings>;

    // Installed by the owner before begin().
    SessionCallbacks callbacks;

    AppleMIDISession(const char* name, uint16_t port) : port_(port) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        copyName(name);
        // No reseeding from the clock here: sessions made in the same
        // millisecond on one thread would share an SSRC.
        ssrc_ = platform_.random(0x01000000u, 0xFFFFFFFEu);
    }

    ~AppleMIDISession() {
        controlSocket_.close();
        dataSocket_.close();
    }

    AppleMIDISession(const AppleMIDISession&) = delete;
    AppleMIDISession& operator=(const AppleMIDISession&) = delete;

    bool begin() {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        bool ok = controlSocket_.begin(port_) && dataSocket_.begin(static_cast<uint16_t>(port_ + 1));
        if (!ok) {
            controlSocket_.close();
            dataSocket_.close();
            raise(ssrc_, UdpBeginPacketFailed);
            return false;
        }
        clockRate_ = kClockRate;
        clockStart_ = 0;
        clockStartMs_ = platform_.clockMs();
        return true;
    }

    // Says goodbye to every connected participant and frees every slot, so a
    // session begun again starts with none.
    void end() {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (size_t i = 0; i < kSlots; ++i) {
            auto& p = participants_[i];
            if (p.state == Connected) sendEndSessionToParticipant(p);
            if (p.inUse()) freeSlot(i);
        }
        controlSocket_.close();
        dataSocket_.close();
    }

    // Drains both sockets and runs the timers; true when some MIDI command
    // was dispatched. Every callback runs inside it. An owner whose poll found a
    // socket empty may leave it out: on a busy machine each needless receive
    // costs a system call before the MIDI behind it is dispatched.
    bool read(bool control = true, bool data = true) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        midiHandled_ = false;
        try {
            if (control) readControlPackets();
            if (data) readDataPackets();
            runTimers();
        } catch (const std::bad_alloc&) {
            raise(ssrc_, BufferFullException);
        }
        return midiHandled_;
    }

    // When read() next has timer work to do, in the platform's millis(); kNoTimer when
    // no participant has a timer running. An owner waits for packets until then.
    static constexpr uint64_t kNoTimer = UINT64_MAX;
    uint64_t nextTimerMs() const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        uint64_t next = kNoTimer;
        auto due = [&next](uint64_t at) { next = at < next ? at : next; };
        // The moments at which the tests of runTimers() first hold.
        for (const auto& p : participants_) {
            switch (p.state) {
                case RetryWait: due(p.retryAtMs); break;
                case InvitingControl:
                case InvitingData:
                    if (p.kind == Initiator) due(p.lastInviteMs + kInviteIntervalMs);
                    break;
                case Invited: due(p.lastInviteMs + kListenerTimeoutMs + 1); break;
                case Connected:
                    due(p.lastHeardMs + kSilenceTimeoutMs + 1);
                    if (p.kind == Initiator) due(p.lastSyncSentMs + kSyncIntervalMs + 1);
                    break;
                default: break;
            }
        }
        return next;
    }

    // Invites the peer at that control address, unless it has invited this
    // session itself and is in it, or on its way in: one session per peer.
    void sendInvite(IpAddress ip, uint16_t port, bool autoReconnect) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (findSlot([&](const ParticipantT& p) {
                return p.ip == ip && p.controlPort == port && (p.kind == Listener || p.state == Connected);
            }) != kSlots)
            return;
        size_t idx = findFreeSlotIdx();
        if (idx == kSlots) {
            raise(ssrc_, TooManyParticipantsException);
            return;
        }
        auto& p = openSlot(idx);
        p.kind = Initiator;
        p.ip = ip;
        p.controlPort = port;
        p.autoReconnect = autoReconnect;
        p.token = platform_.random(1, 0xFFFFFFFEu);
        p.state = InvitingControl;
        sendInvitation(p, Control);
    }

    // Abandons an invitation still waiting for its answer, so a late answer
    // finds no slot and opens no second session to the peer.
    void cancelInvite(IpAddress ip, uint16_t port) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        size_t idx = findSlot([&](const ParticipantT& p) {
            return p.kind == Initiator && p.state != Connected && p.ip == ip && p.controlPort == port;
        });
        if (idx == kSlots) return;
        if (participants_[idx].state == InvitingData) sendEndSessionToParticipant(participants_[idx]);
        freeSlot(idx);
    }

    void disconnectParticipant(uint32_t ssrc) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        size_t idx = findParticipantIdx(ssrc);
        if (idx == kSlots) return;
        sendEndSessionToParticipant(participants_[idx]);
        uint32_t epoch = slotEpoch_[idx];
        fire(callbacks.disconnected, ssrc);
        if (slotEpoch_[idx] == epoch) freeSlot(idx);
    }

    IpAddress participantControlIP(uint32_t ssrc) const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        size_t idx = findParticipantIdx(ssrc);
        return idx == kSlots ? 0 : participants_[idx].ip;
    }

    uint16_t participantControlPort(uint32_t ssrc) const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        size_t idx = findParticipantIdx(ssrc);
        return idx == kSlots ? 0 : participants_[idx].controlPort;
    }

    void setName(const char* name) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        copyName(name);
    }

    std::string name() const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return name_;
    }

    // The name the peer at that control address is told from its next invitation
    // or answer on, instead of the session's; an empty name gives it the session's again.
    void setNameFor(IpAddress ip, uint16_t controlPort, const std::string& name) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        std::erase_if(peerNames_, [&](const PeerName& n) { return n.ip == ip && n.port == controlPort; });
        if (!name.empty()) peerNames_.push_back({ip, controlPort, name.substr(0, Settings::MaxSessionNameLength)});
    }

    // What the participant's packets showed; zeros for an SSRC with no session.
    ReceiveCounts receiveCounts(uint32_t ssrc) const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        size_t idx = findSlot([&](const ParticipantT& p) { return p.state == Connected && p.ssrc == ssrc; });
        if (idx == kSlots) return {};
        const auto w = receiveWindows_[idx].counts();
        return {w.lost, sysexDropped_[idx], w.reused, w.repeats, unreadable_[idx]};
    }

    uint32_t currentSenderSsrc() const {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        return currentSenderSsrc_;
    }

    // Typed sends: channel 1 to 16 (anything else sends nothing), data bytes
    // cut to 7 bits, SSRC 0 for every connected participant.
    void sendNoteOn(uint8_t note, uint8_t velocity, uint8_t channel, uint32_t ssrc) {
        note &= 0x7F;
        velocity &= 0x7F;
        typedSend(channel, ssrc, 0x90, {note, velocity},
                  [&](journal::JournalSender& j) { j.noteOn(channel, note, velocity); });
    }
    void sendNoteOff(uint8_t note, uint8_t velocity, uint8_t channel, uint32_t ssrc) {
        note &= 0x7F;
        typedSend(channel, ssrc, 0x80, {note, static_cast<uint8_t>(velocity & 0x7F)},
                  [&](journal::JournalSender& j) { j.noteOff(channel, note); });
    }
    void sendControlChange(uint8_t controller, uint8_t value, uint8_t channel, uint32_t ssrc) {
        controller &= 0x7F;
        value &= 0x7F;
        typedSend(channel, ssrc, 0xB0, {controller, value},
                  [&](journal::JournalSender& j) { j.controlChange(channel, controller, value); });
    }
    void sendProgramChange(uint8_t program, uint8_t channel, uint32_t ssrc) {
        program &= 0x7F;
        typedSend(channel, ssrc, 0xC0, {program},
                  [&](journal::JournalSender& j) { j.programChange(channel, program); });
    }
    void sendAfterTouch(uint8_t pressure, uint8_t channel, uint32_t ssrc) {
        pressure &= 0x7F;
        typedSend(channel, ssrc, 0xD0, {pressure},
                  [&](journal::JournalSender& j) { j.channelPressure(channel, pressure); });
    }
    void sendPolyAfterTouch(uint8_t note, uint8_t pressure, uint8_t channel, uint32_t ssrc) {
        typedSend(channel, ssrc, 0xA0, {static_cast<uint8_t>(note & 0x7F), static_cast<uint8_t>(pressure & 0x7F)},
                  nullptr);
    }
    void sendPitchBend(int16_t value, uint8_t channel, uint32_t ssrc) {
        if (value < -8192) value = -8192;
        if (value > 8191) value = 8191;
        int biased = value + 8192;
        typedSend(channel, ssrc, 0xE0,
                  {static_cast<uint8_t>(biased & 0x7F), static_cast<uint8_t>((biased >> 7) & 0x7F)},
                  [&](journal::JournalSender& j) { j.pitchBend(channel, value); });
    }

    // Sends one message to each connected participant the SSRC selects, in one
    // data packet of at most kMaxDatagramBytes, or a system exclusive message
    // too long for that in segments across packets (F0 .. F0, F7 .. F0, F7 .. F7).
    // Other messages longer than one command section holds are not sent; a
    // message that does not reach a participant is told to sendDropped. Raw
    // bytes journal nothing.
    void flushMidiPacket(const uint8_t* bytes, size_t length, uint32_t ssrc) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (!bytes && length) return;
        uint32_t timestamp = static_cast<uint32_t>(nowTicks());
        try {
            for (size_t i = 0; i < kSlots; ++i) {
                auto& p = participants_[i];
                if (!selected(p, ssrc)) continue;
                if (!sendMessage(i, bytes, length, timestamp)) fire(callbacks.sendDropped, p.ssrc, length);
            }
        } catch (const std::bad_alloc&) {
            raise(ssrc_, BufferFullException);
        }
    }

    // The session lock, for owners that call flushMidiPacket in a larger step.
    std::recursive_mutex& mutex() const { return lock_; }

    uint32_t ssrc() const { return ssrc_; }
    uint16_t port() const { return port_; }
    const ParticipantT& participant(size_t idx) const { return participants_.at(idx); }
    const journal::JournalSender& journalSender(size_t idx) const { return journalSenders_.at(idx); }
    Socket& controlSocket() { return controlSocket_; }
    Socket& dataSocket() { return dataSocket_; }
    PlatformT& platform() { return platform_; }

private:
    struct PeerName {
        IpAddress ip = 0;
        uint16_t port = 0;
        std::string name;
    };

    const char* nameFor(IpAddress ip, uint16_t controlPort) const {
        for (const auto& n : peerNames_)
            if (n.ip == ip && n.port == controlPort) return n.name.c_str();
        return name_;
    }

    template <class F, class... Args>
    static void fire(const F& callback, Args... args) {
        if (callback) callback(args...);
    }

    void raise(uint32_t ssrc, Exception kind) { fire(callbacks.exception, ssrc, kind); }

    void copyName(const char* name) {
        std::memset(name_, 0, sizeof name_);
        if (name) std::strncpy(name_, name, Settings::MaxSessionNameLength);
    }

    uint64_t nowTicks() const {
        return clockStart_ + (platform_.clockMs() - clockStartMs_) * clockRate_ / 1000;
    }

    static uint64_t elapsed(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

    // ---- slots

    ParticipantT& openSlot(size_t idx) {
        freeSlot(idx);
        return participants_[idx];
    }

    void freeSlot(size_t idx) {
        participants_[idx].clear();
        receiveWindows_[idx] = ReceiveWindow{};
        sysexDropped_[idx] = 0;
        unreadable_[idx] = 0;
        journalSenders_[idx].reset();
        ++slotEpoch_[idx];
    }

    // Ends a live session with BY and tells the owner; frees the slot either way.
    void endSession(size_t idx) {
        auto& p = participants_[idx];
        const bool connected = p.state == Connected;
        if (connected) sendEndSessionToParticipant(p);
        uint32_t epoch = slotEpoch_[idx];
        if (connected) fire(callbacks.disconnected, p.ssrc);
        if (slotEpoch_[idx] == epoch) freeSlot(idx);
    }

    void enterRetryWait(size_t idx) {
        auto& p = participants_[idx];
        IpAddress ip = p.ip;
        uint16_t controlPort = p.controlPort;
        freeSlot(idx);
        p.ip = ip;
        p.controlPort = controlPort;
        p.kind = Initiator;
        p.autoReconnect = true;
        p.retryAtMs = platform_.millis() + kRetryWaitMs;
        p.state = RetryWait;
    }

    void freeOrRetry(size_t idx) {
        const auto& p = participants_[idx];
        if (p.kind == Initiator && p.autoReconnect) enterRetryWait(idx);
        else freeSlot(idx);
    }

    template <class Pred>
    size_t findSlot(Pred pred) const {
        for (size_t i = 0; i < kSlots; ++i)
            if (participants_[i].inUse() && pred(participants_[i])) return i;
        return kSlots;
    }

    size_t findParticipantIdx(uint32_t ssrc) const {
        return findSlot([&](const ParticipantT& p) { return p.ssrc == ssrc; });
    }

    // A slot whose peer has told its SSRC; an initiator learns it from the
    // first OK, so before that its 0 must not match a packet's SSRC.
    static bool knowsSsrc(const ParticipantT& p) { return p.state != InvitingControl && p.state != RetryWait; }

    size_t findPeerBySsrc(uint32_t ssrc) const {
        return findSlot([&](const ParticipantT& p) { return knowsSsrc(p) && p.ssrc == ssrc; });
    }

    // Another slot than idx holds a live session with this SSRC. A second one
    // would carry every message twice and, when it ends, report the live peer gone.
    bool connectedElsewhere(size_t idx, uint32_t ssrc) const {
        for (size_t i = 0; i < kSlots; ++i)
            if (i != idx && participants_[i].state == Connected && participants_[i].ssrc == ssrc) return true;
        return false;
    }

    size_t findFreeSlotIdx() const {
        for (size_t i = 0; i < kSlots; ++i)
            if (!participants_[i].inUse()) return i;
        return kSlots;
    }

    // The sender must be the participant: its control address on the control
    // socket, its data address (or at least its IP before that is known) on
    // the data socket.
    static bool fromParticipant(const ParticipantT& p, IpAddress ip, uint16_t port, amPortType on) {
        if (p.ip != ip) return false;
        if (on == Control) return port == p.controlPort;
        return p.dataPort == 0 || port == p.dataPort;
    }

    static bool selected(const ParticipantT& p, uint32_t ssrc) {
        return p.state == Connected && (ssrc == 0 || p.ssrc == ssrc);
    }

    // ---- receiving

    void readControlPackets() { drain(controlSocket_, Control); }

    void readDataPackets() { drain(dataSocket_, Data); }

    void drain(Socket& socket, amPortType on) {
        std::vector<uint8_t> datagram;
        while (socket.isOpen()) {
            long n = socket.receive();
            if (n <= 0) break;
            datagram.assign(socket.data(), socket.data() + socket.size());
            IpAddress ip = socket.remoteIp();
            uint16_t port = socket.remotePort();
            if (on == Control || looksLikeControlPacket(datagram.data(), datagram.size()))
                parseControlPacket(datagram.data(), datagram.size(), ip, port, on);
            else
                parseRtpMidiPacket(datagram.data(), datagram.size(), ip, port);
        }
    }

    void parseControlPacket(const uint8_t* data, size_t size, IpAddress ip, uint16_t port, amPortType on) {
        auto packet = ControlPacket::parse(data, size);
        if (!packet) return;
        using C = ControlPacket::Command;
        switch (packet->command) {
            case C::Invitation: onReceivedInvitation(*packet, ip, port, on); break;
            case C::Accepted: onReceivedInvitationAccepted(*packet, ip, port, on); break;
            case C::Rejected: onReceivedInvitationRejected(*packet, ip, port, on); break;
            case C::EndSession: onReceivedEndSession(*packet, ip, port, on); break;
            case C::Synchronization: onReceivedSynchronization(*packet, ip, port, on); break;
            case C::ReceiverFeedback: onReceivedFeedback(*packet, ip, port, on); break;
        }
    }

    void onReceivedInvitation(const ControlPacket& in, IpAddress ip, uint16_t port, amPortType on) {
        uint64_t now = platform_.millis();
        size_t known = findPeerBySsrc(in.ssrc);
        if (on == Data) {
            // Only the data phase of an invitation this session accepted.
            if (known == kSlots) return;
            auto& p = participants_[known];
            if (p.kind != Listener || (p.state != Invited && p.state != Connected) ||
                !fromParticipant(p, ip, port, Data))
                return;
            if (connectedElsewhere(known, p.ssrc)) {
                freeSlot(known);
                return;
            }
            p.dataPort = port;
            sendInvitationAccepted(ip, port, in.token, Data, nameFor(ip, p.controlPort));
            p.state = Connected;
            p.lastHeardMs = now;
            fire(callbacks.connected, p.ssrc, static_cast<const char*>(p.name));
            return;
        }

        size_t idx = findSlot([&](const ParticipantT& p) { return p.ip == ip && p.controlPort == port; });
        if (known != kSlots && known != idx) {
            // The SSRC belongs to a participant at another address. One in session
            // came back from elsewhere (an app restarted without BY): its stale
            // session ends now. A handshake still under way keeps the SSRC.
            if (participants_[known].state != Connected) {
                sendControl(controlSocket_, ip, port, ControlPacket::rejected(in.token, ssrc_));
                return;
            }
            endSession(known);
            idx = findSlot([&](const ParticipantT& p) { return p.ip == ip && p.controlPort == port; });
        }
        if (idx == kSlots) idx = findFreeSlotIdx();
        if (idx == kSlots) {
            sendControl(controlSocket_, ip, port, ControlPacket::rejected(in.token, ssrc_));
            return;
        }
        if (participants_[idx].state == Connected) fire(callbacks.disconnected, participants_[idx].ssrc);
        auto& p = openSlot(idx);
        p.kind = Listener;
        p.ssrc = in.ssrc;
        p.ip = ip;
        p.controlPort = port;
        p.token = in.token;
        p.lastInviteMs = now;
        p.setName(in.name.data(), in.name.size());
        p.state = Invited;
        sendInvitationAccepted(ip, port, in.token, Control, nameFor(ip, port));
    }

    // An initiator slot waiting for an answer on the socket the packet came in on.
    size_t findInvitingSlot(uint32_t token, IpAddress ip, uint16_t port, amPortType on) const {
        uint8_t state = on == Control ? InvitingControl : InvitingData;
        return findSlot([&](const ParticipantT& p) {
            return p.kind == Initiator && p.state == state && p.token == token && fromParticipant(p, ip, port, on);
        });
    }

    void onReceivedInvitationAccepted(const ControlPacket& in, IpAddress ip, uint16_t port, amPortType on) {
        size_t idx = findInvitingSlot(in.token, ip, port, on);
        if (idx == kSlots) return;
        if (connectedElsewhere(idx, in.ssrc)) {
            freeSlot(idx);
            return;
        }
        auto& p = participants_[idx];
        p.ssrc = in.ssrc;
        p.setName(in.name.data(), in.name.size());
        if (on == Control) {
            p.state = InvitingData;
            p.attempts = 0;
            sendInvitation(p, Data);
            return;
        }
        p.state = Connected;
        p.dataPort = port;
        p.lastHeardMs = platform_.millis();
        initiateSync(p);
        fire(callbacks.connected, p.ssrc, static_cast<const char*>(p.name));
    }

    void onReceivedInvitationRejected(const ControlPacket& in, IpAddress ip, uint16_t port, amPortType on) {
        size_t idx = findInvitingSlot(in.token, ip, port, on);
        if (idx != kSlots) freeOrRetry(idx);
    }

    void onReceivedEndSession(const ControlPacket& in, IpAddress ip, uint16_t port, amPortType on) {
        size_t idx = findSlot([&](const ParticipantT& p) {
            return knowsSsrc(p) && p.ssrc == in.ssrc && fromParticipant(p, ip, port, on);
        });
        if (idx == kSlots) return;
        uint32_t epoch = slotEpoch_[idx];
        fire(callbacks.disconnected, participants_[idx].ssrc);
        if (slotEpoch_[idx] == epoch) freeOrRetry(idx);
    }

    void onReceivedSynchronization(const ControlPacket& in, IpAddress ip, uint16_t port, amPortType on) {
        size_t idx = findSlot([&](const ParticipantT& p) {
            return knowsSsrc(p) && p.ssrc == in.ssrc && fromParticipant(p, ip, port, on);
        });
        if (idx == kSlots) return;
        auto& p = participants_[idx];
        const auto& t = in.timestamps;
        if (in.count == 0) sendSynchronization(p, 1, t[0], nowTicks(), 0, port);
        else if (in.count == 1) sendSynchronization(p, 2, t[0], t[1], nowTicks(), port);
        p.lastHeardMs = platform_.millis();
    }

    // The peer has every packet up to the one it names: the journal keeps only
    // what came after. A number beyond what was sent is no report of ours.
    void onReceivedFeedback(const ControlPacket& in, IpAddress ip, uint16_t port, amPortType on) {
        size_t idx = findSlot([&](const ParticipantT& p) {
            return p.state == Connected && p.ssrc == in.ssrc && fromParticipant(p, ip, port, on);
        });
        if (idx == kSlots) return;
        participants_[idx].lastHeardMs = platform_.millis();
        if (static_cast<int16_t>(static_cast<uint16_t>(participants_[idx].sendSeq - in.sequence)) < 0) return;
        journalSenders_[idx].confirm(in.sequence);
    }

    void parseRtpMidiPacket(const uint8_t* data, size_t size, IpAddress ip, uint16_t port) {
        auto header = RtpMidiPacket::parseHeader(data, size);
        if (!header) return;
        size_t idx = findSlot([&](const ParticipantT& p) { return p.state == Connected && p.ssrc == header->ssrc; });
        if (idx == kSlots) return;
        auto& p = participants_[idx];
        if (!fromParticipant(p, ip, port, Data)) return;
        const uint64_t now = platform_.millis();
        p.lastHeardMs = now;

        auto& window = receiveWindows_[idx];
        // The sequence number is left out: a peer that reuses one still differs in what follows.
        const auto verdict = window.accept(header->sequence, ReceiveWindow::digestOf(data + 4, size - 4));
        const uint32_t ssrc = p.ssrc;
        uint32_t epoch = slotEpoch_[idx];
        if (verdict == ReceiveWindow::Verdict::Reused) raiseLoss(idx, epoch, ssrc, ReceiveLoss::ReusedNumber);
        if (verdict == ReceiveWindow::Verdict::AfterGap) {
            // What was between is gone: a message in segments never goes on spliced.
            if (slotEpoch_[idx] == epoch && p.stream.abandonSysEx()) {
                ++sysexDropped_[idx];
                raiseLoss(idx, epoch, ssrc, ReceiveLoss::SysEx);
            }
        }
        if (slotEpoch_[idx] != epoch) return;
        if (ReceiveWindow::delivers(verdict)) deliverPacket(idx, *header, data, size, verdict);

        if (slotEpoch_[idx] == epoch && p.state == Connected &&
            elapsed(now, p.lastFeedbackMs) >= kFeedbackIntervalMs) {
            sendReceiverFeedback(p, p.recvSeq);
            p.lastFeedbackMs = now;
        }
    }

    void raiseLoss(size_t idx, uint32_t epoch, uint32_t ssrc, ReceiveLoss what) {
        if (slotEpoch_[idx] == epoch) fire(callbacks.receiveLoss, ssrc, what);
    }

    // A late packet is read on a stream of its own: it neither takes the running
    // status of the packets around it nor joins a message in segments.
    void deliverPacket(size_t idx, const RtpMidiPacket::Header& header, const uint8_t* data, size_t size,
                       ReceiveWindow::Verdict verdict) {
        auto& p = participants_[idx];
        if (ReceiveWindow::continuesStream(verdict)) p.recvSeq = header.sequence;

        struct SenderScope {
            uint32_t& current;
            SenderScope(uint32_t& c, uint32_t ssrc) : current(c) { current = ssrc; }
            ~SenderScope() { current = 0; }
        } scope(currentSenderSsrc_, header.ssrc);

        const uint32_t epoch = slotEpoch_[idx];
        RtpMidiPacket::StreamState own;
        auto& stream = ReceiveWindow::continuesStream(verdict) ? p.stream : own;
        const uint8_t* section = data + RtpMidiPacket::kHeaderSize;
        size_t sectionSize = size - RtpMidiPacket::kHeaderSize;
        auto result = RtpMidiPacket::decodeCommandSection(section, sectionSize, stream, callbacks);
        if (result.handled) midiHandled_ = true;
        if (slotEpoch_[idx] != epoch) return;
        if (result.cut) {
            ++unreadable_[idx];
            fire(callbacks.receiveLoss, header.ssrc, ReceiveLoss::Unreadable);
            if (slotEpoch_[idx] != epoch) return;
        }
        if (verdict != ReceiveWindow::Verdict::AfterGap) return;
        const bool restored = result.journal && result.size > 0 && result.size < sectionSize &&
                              journal::JournalReceiver::parseJournal(section + result.size, sectionSize - result.size,
                                                                     journal::journalCallbacksFrom(callbacks));
        if (slotEpoch_[idx] != epoch) return;
        if (restored) receiveWindows_[idx].recovered();
        else fire(callbacks.receiveLoss, header.ssrc, ReceiveLoss::Gap);
    }

    // ---- timers

    void runTimers() {
        uint64_t now = platform_.millis();
        for (size_t i = 0; i < kSlots; ++i) {
            auto& p = participants_[i];
            switch (p.state) {
                case RetryWait:
                    if (now >= p.retryAtMs) {
                        p.token = platform_.random(1, 0xFFFFFFFEu);
                        p.attempts = 0;
                        p.state = InvitingControl;
                        sendInvitation(p, Control);
                    }
                    break;
                case InvitingControl:
                case InvitingData:
                    if (p.kind != Initiator || elapsed(now, p.lastInviteMs) < kInviteIntervalMs) break;
                    if (p.attempts < kMaxInvitations) {
                        sendInvitation(p, p.state == InvitingControl ? Control : Data);
                        break;
                    }
                    // The peer accepted on its control port: it holds half a session.
                    if (p.state == InvitingData) sendEndSessionToParticipant(p);
                    if (p.autoReconnect) {
                        enterRetryWait(i);
                    } else {
                        uint32_t epoch = slotEpoch_[i];
                        raise(p.ssrc, NoResponseFromConnectionRequestException);
                        if (slotEpoch_[i] == epoch) freeSlot(i);
                    }
                    break;
                case Invited:
                    if (elapsed(now, p.lastInviteMs) > kListenerTimeoutMs) {
                        sendEndSessionToParticipant(p);
                        uint32_t epoch = slotEpoch_[i];
                        raise(p.ssrc, ListenerTimeOutException);
                        if (slotEpoch_[i] == epoch) freeSlot(i);
                    }
                    break;
                case Connected:
                    if (elapsed(now, p.lastHeardMs) > kSilenceTimeoutMs) {
                        sendEndSessionToParticipant(p);
                        uint32_t epoch = slotEpoch_[i];
                        fire(callbacks.disconnected, p.ssrc);
                        if (slotEpoch_[i] == epoch) freeOrRetry(i);
                    } else if (p.kind == Initiator && elapsed(now, p.lastSyncSentMs) > kSyncIntervalMs) {
                        initiateSync(p);
                    }
                    break;
                default: break;
            }
        }
    }

    // ---- sending

    void sendControl(Socket& socket, IpAddress ip, uint16_t port, const std::vector<uint8_t>& packet) {
        socket.send(ip, port, packet.data(), packet.size());
    }

    void sendInvitation(ParticipantT& p, amPortType phase) {
        auto packet = ControlPacket::invitation(p.token, ssrc_, nameFor(p.ip, p.controlPort));
        if (phase == Control) sendControl(controlSocket_, p.ip, p.controlPort, packet);
        else sendControl(dataSocket_, p.ip, static_cast<uint16_t>(p.controlPort + 1), packet);
        p.lastInviteMs = platform_.millis();
        ++p.attempts;
    }

    void sendInvitationAccepted(IpAddress ip, uint16_t port, uint32_t token, amPortType from, const char* name) {
        sendControl(from == Control ? controlSocket_ : dataSocket_, ip, port, ControlPacket::accepted(token, ssrc_, name));
    }

    void sendEndSessionToParticipant(const ParticipantT& p) {
        sendControl(controlSocket_, p.ip, p.controlPort, ControlPacket::endSession(p.token, ssrc_));
    }

    // Answers go to the participant's data port, or to the sender before that
    // port is known.
    void sendSynchronization(const ParticipantT& p, uint8_t count, uint64_t t1, uint64_t t2, uint64_t t3,
                             uint16_t fallbackPort) {
        sendControl(dataSocket_, p.ip, p.dataPort ? p.dataPort : fallbackPort,
                    ControlPacket::synchronization(ssrc_, count, t1, t2, t3));
    }

    void initiateSync(ParticipantT& p) {
        sendSynchronization(p, 0, nowTicks(), 0, 0, p.dataPort);
        p.lastSyncSentMs = platform_.millis();
    }

    void sendReceiverFeedback(const ParticipantT& p, uint16_t sequence) {
        sendControl(dataSocket_, p.ip, p.dataPort, ControlPacket::receiverFeedback(ssrc_, sequence));
    }

    static constexpr uint8_t kSysExCancel[] = {0xF7, 0xF4};

    // One message to one participant; false when it did not go out whole.
    bool sendMessage(size_t i, const uint8_t* bytes, size_t length, uint32_t timestamp) {
        namespace packet = RtpMidiPacket;
        constexpr size_t kFixed = packet::kHeaderSize + 2;  // RTP header, longest section header
        const bool sysex = length >= 2 && bytes[0] == 0xF0 && bytes[length - 1] == 0xF7;
        if (!sysex || kFixed + length <= packet::kMaxDatagramBytes) {
            if (length > packet::kMaxCommandBytes) return false;
            const size_t used = kFixed + length;
            return sendPacket(i, bytes, length, timestamp,
                              used < packet::kMaxDatagramBytes ? packet::kMaxDatagramBytes - used : 0);
        }
        // A journal never takes the room of the smallest segment.
        constexpr size_t kMinSegment = 256;
        constexpr size_t kJournalRoom = packet::kMaxDatagramBytes - kFixed - kMinSegment;
        std::vector<uint8_t> segment;
        const uint8_t* data = bytes + 1;
        const uint8_t* end = bytes + length - 1;
        for (bool first = true;; first = false) {
            auto journal = journalSenders_[i].build(static_cast<uint16_t>(participants_[i].sendSeq + 1), kJournalRoom);
            const size_t room = packet::kMaxDatagramBytes - kFixed - journal.size() - 2;
            const size_t n = std::min<size_t>(room, static_cast<size_t>(end - data));
            const bool last = data + n == end;
            segment.assign(1, first ? 0xF0 : 0xF7);
            segment.insert(segment.end(), data, data + n);
            segment.push_back(last ? 0xF7 : 0xF0);
            if (!sendBuilt(i, segment.data(), segment.size(), timestamp, journal)) {
                // The peer holds the segments that went: end the message there (RFC 6295 cancel).
                if (!first) sendBuilt(i, kSysExCancel, sizeof kSysExCancel, timestamp, {});
                return false;
            }
            data += n;
            if (last) return true;
        }
    }

    bool sendPacket(size_t i, const uint8_t* bytes, size_t length, uint32_t timestamp, size_t journalRoom) {
        auto journal = journalSenders_[i].build(static_cast<uint16_t>(participants_[i].sendSeq + 1), journalRoom);
        return sendBuilt(i, bytes, length, timestamp, journal);
    }

    bool sendBuilt(size_t i, const uint8_t* bytes, size_t length, uint32_t timestamp,
                   const std::vector<uint8_t>& journal) {
        auto& p = participants_[i];
        ++p.sendSeq;
        auto packet = RtpMidiPacket::build(p.sendSeq, timestamp, ssrc_, bytes, length, journal);
        return !packet.empty() && dataSocket_.send(p.ip, p.dataPort, packet.data(), packet.size());
    }

    template <class Change>
    void typedSend(uint8_t channel, uint32_t ssrc, uint8_t status, std::initializer_list<uint8_t> data,
                   Change change) {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (channel < 1 || channel > 16) return;
        if constexpr (!std::is_same_v<Change, std::nullptr_t>) updateJournal(ssrc, change);
        uint8_t bytes[3] = {static_cast<uint8_t>(status | (channel - 1)), 0, 0};
        size_t n = 1;
        for (uint8_t d : data) bytes[n++] = d;
        flushMidiPacket(bytes, n, ssrc);
    }

    template <class Change>
    void updateJournal(uint32_t ssrc, Change change) {
        for (size_t i = 0; i < kSlots; ++i) {
            if (!selected(participants_[i], ssrc)) continue;
            journalSenders_[i].stamp(static_cast<uint16_t>(participants_[i].sendSeq + 1));
            change(journalSenders_[i]);
        }
    }

    mutable std::recursive_mutex lock_;
    char name_[Settings::MaxSessionNameLength + 1] = {};
    std::vector<PeerName> peerNames_;
    uint16_t port_ = 0;
    uint32_t ssrc_ = 0;
    Socket controlSocket_;
    Socket dataSocket_;
    uint32_t clockRate_ = kClockRate;
    uint64_t clockStart_ = 0;
    uint64_t clockStartMs_ = 0;
    std::array<ParticipantT, kSlots> participants_{};
    uint32_t currentSenderSsrc_ = 0;
    bool midiHandled_ = false;
    std::array<journal::JournalSender, kSlots> journalSenders_{};
    std::array<ReceiveWindow, kSlots> receiveWindows_{};
    std::array<uint64_t, kSlots> sysexDropped_{};
    std::array<uint64_t, kSlots> unreadable_{};
    // Bumped whenever a slot is opened or freed, so code that ran a callback
    // can tell whether the slot it was handling is still the same one.
    std::array<uint32_t, kSlots> slotEpoch_{};
    mutable PlatformT platform_;
};

extern template class AppleMIDISession<UdpSocket, RtpMidiSettings, Platform>;

}  // namespace rtpmidi
