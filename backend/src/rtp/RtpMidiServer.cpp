/*
 * Runs one RTP-MIDI endpoint over a LibSession, with a poll thread that reads the session's
 * sockets. The session's callbacks map each peer's SSRC to a virtual port, rebuild raw MIDI bytes,
 * keep recent events, and broadcast lines on the bus. They also queue deliveries, which the thread
 * hands to the route, arrival and departure callbacks after releasing the mutex. One mutex guards
 * the session, the peer and reconnect records, the route names and the queues, and the session's
 * callbacks are reached from calls made while it is held. Outgoing invitations and automatic
 * reconnects form a queue that runReconnects works one entry at a time on the same thread, and its
 * waits become deadlines of the poll. Records take their names from a shared PeerNames table and
 * give them back when dropped.
 */
#include "rtp/RtpMidiServer.h"

#include "core/EventLine.h"
#include "core/MidiEventBus.h"
#include "rtp/MdnsAdvertiser.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace {

// Lowercase hex without a prefix, used for SSRCs in log lines.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

// The address is taken in network order, as the session reports it.
std::string dotted(rtpmidi::IpAddress ip) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr addr{};
    addr.s_addr = ip;
    ::inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

// A dotted IPv4 address in network order; false when the text is not one.
bool parseIp(const std::string& text, rtpmidi::IpAddress& out) {
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    out = addr.s_addr;
    return true;
}

// This ip:port text is the form that keys peer records, reconnect records and route names.
std::string addressText(const std::string& ip, uint16_t port) { return ip + ":" + std::to_string(port); }

}  // namespace

// Returns every name this machine may go by, lowercased and without a trailing dot: localhost, the
// first label, its local forms and the full node name. The list is sorted with duplicates removed.
// An empty node name still gives localhost and the fixed label quormidi.
std::vector<std::string> RtpMidiServer::ownHostNames(const std::string& nodeName) {
    const auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    std::string node = lower(nodeName);
    if (!node.empty() && node.back() == '.') node.pop_back();
    const std::string label = lower(hostNameFrom(node));
    std::vector<std::string> names{"localhost", label, MdnsAdvertiser::localName(label),
                                   lower(MdnsAdvertiser::localName(mdnsHostName(node)))};
    if (!node.empty()) names.push_back(node);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> RtpMidiServer::thisMachineNames() {
    std::string node;
    try {
        node = Poco::Environment::nodeName();
    } catch (const Poco::Exception&) {
        // The announcements then use the fixed host name; so do we.
    }
    return ownHostNames(node);
}

std::string RtpMidiServer::hostNameFrom(const std::string& nodeName) {
    // Takes the text before the first dot, so studio.lan gives studio. An empty result, as from
    // .lan or an empty node name, falls back to quormidi.
    std::string host = nodeName.substr(0, nodeName.find('.'));
    return host.empty() ? "quormidi" : host;
}

RtpMidiServer::RtpMidiServer(MidiEventBus* bus, uint16_t port, int virtBase, const std::string& sessionName,
                             Timing timing)
    : bus(bus), port_(port), virtBase_(virtBase), timing(std::move(timing)), logger(Poco::Logger::get("RtpMidiServer")) {
    std::string node;
    try {
        node = Poco::Environment::nodeName();
    } catch (const Poco::Exception&) {
        // Falls back to the fixed host name below.
    }
    hostName_ = hostNameFrom(node);
    mdnsHost_ = mdnsHostName(node);
    // An empty session name becomes the host name with -rtpusb appended.
    sessionName_ = sessionName.empty() ? hostName_ + "-rtpusb" : sessionName;
}

RtpMidiServer::~RtpMidiServer() {
    // stop() joins the poll thread first, so nothing touches the records while their names are
    // given back.
    stop();
    // A table shared with other endpoints outlives this one.
    for (const auto& r : peerRecords) names->release(r.name);
    for (const auto& r : reconnectRecords) names->release(r.name);
}

bool RtpMidiServer::start() {
    // A second start() while running does nothing.
    if (running) return true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        session = std::make_unique<LibSession>(sessionName_.c_str(), port_);
        // The last seen drop counts restart together with the new session's sockets.
        seenQueueDrops[0] = seenQueueDrops[1] = 0;
        setupCallbacks();
        if (!session->begin()) {
            logger.error("RTP-MIDI session begin() failed: UDP port " + std::to_string(port_) + "/" +
                         std::to_string(port_ + 1) + " could not be bound (already in use?)");
            // On failure no session is left, so the poll loop, sends and invitations all see none
            // and do nothing.
            session.reset();
            return false;
        }
    }
    logger.information("RTP-MIDI ctrl:" + std::to_string(port_) + "  data:" + std::to_string(port_ + 1));
    // The advertiser is opened outside the lock and only then handed to the loop.
    auto advertiser = std::make_unique<MdnsAdvertiser>(sessionName(), mdnsHost_, port_, "_apple-midi._udp",
                                                       std::vector<std::string>{}, logger);
    advertiser->open();
    {
        std::lock_guard<std::mutex> lock(mutex);
        rtpAdvertiser = std::move(advertiser);
    }
    // The wake may have been stopped by an earlier stop(), so it is reset before the new loop
    // waits on it.
    wake.reset();
    running = true;
    pollThread = std::thread([this] { pollLoop(); });
    const std::string threadName = "qv-rtp-" + std::to_string(port_);
    pthread_setname_np(pollThread.native_handle(), threadName.c_str());  // tells endpoints apart in a profile
    return true;
}

void RtpMidiServer::stop() {
    // Only the caller that turns running off does the shutdown.
    if (!running.exchange(false)) return;
    wake.stop();
    // The thread is joined before the lock is taken. The advertisers it reads through raw pointers
    // are freed only after that.
    if (pollThread.joinable()) pollThread.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Work not yet begun is dropped; an invitation in hand is withdrawn with the session.
        reconnectQueue.clear();
        attempt.reset();
        if (session) {
            try {
                session->end();
            } catch (...) {
                // The sockets close with the session either way.
            }
            session.reset();
        }
        // The pending invitation and its address go with the session.
        pending.reset();
        pendingIp.clear();
        pendingPort = 0;
    }
    rtpAdvertiser.reset();
    webAdvertiser.reset();
}

// Marks the invitation as answered or not. runReconnects reads the result in the Inviting phase.
void RtpMidiServer::finishPendingLocked(bool ok) {
    if (!pending) return;
    pending->done = true;
    pending->ok = ok;
    // The loop that sent the invitation finds the answer when read() returns.
}

void RtpMidiServer::setMidiRouteCallback(MidiInputCallback cb) {
    std::lock_guard<std::mutex> lock(mutex);
    routeCallback = std::move(cb);
}

void RtpMidiServer::setPeerArrivalCallback(PeerArrivalCallback cb) {
    std::lock_guard<std::mutex> lock(mutex);
    arrivalCallback = std::move(cb);
}

void RtpMidiServer::setPeerDepartureCallback(PeerArrivalCallback cb) {
    std::lock_guard<std::mutex> lock(mutex);
    departureCallback = std::move(cb);
}

void RtpMidiServer::setPeerNames(std::shared_ptr<PeerNames> table) {
    if (!table) return;
    std::lock_guard<std::mutex> lock(mutex);
    names = std::move(table);
}

std::string RtpMidiServer::sessionName() const {
    std::lock_guard<std::mutex> lock(mutex);
    return sessionName_;
}

// Every MIDI callback turns decoded fields back into raw bytes and passes them to onMidi with the
// sender's SSRC. Channels arrive as 1-16 and go back to the status nibble 0-15.
void RtpMidiServer::setupCallbacks() {
    auto& cb = session->callbacks;
    cb.connected = [this](uint32_t ssrc, const char* name) { onConnected(ssrc, name); };
    cb.disconnected = [this](uint32_t ssrc) { onDisconnected(ssrc); };
    cb.exception = [this](uint32_t ssrc, rtpmidi::Exception kind) {
        logger.warning(std::string("RTP-MIDI exception: ") + rtpmidi::exceptionName(kind) + " ssrc=0x" + hex(ssrc));
    };
    // Sends run under the server lock, like the records.
    cb.sendDropped = [this](uint32_t ssrc, size_t size) {
        PeerRecord* peer = findBySsrc(ssrc);
        if (!peer) return;
        ++peer->dropped;
        // held is read before pass() resets it, so the line tells how many drops went unlogged
        // since the last line.
        const uint64_t unlogged = peer->sendWarnings.held;
        if (!peer->sendWarnings.pass(timing.clock->now())) return;
        logger.warning("RTP-MIDI: a message of " + std::to_string(size) + " bytes to peer \"" + peer->name + "\" (virt:" +
                       std::to_string(peer->virtPort) + ") could not be sent; dropped " + std::to_string(peer->dropped) +
                       " so far" + (unlogged ? " (" + std::to_string(unlogged) + " not logged one by one)" : ""));
    };
    cb.receiveLoss = [this](uint32_t ssrc, rtpmidi::ReceiveLoss) { onReceiveLoss(ssrc); };
    // currentSenderSsrc names the peer whose packet is being decoded when a callback fires.
    auto midi = [this](std::vector<unsigned char> bytes) { onMidi(session->currentSenderSsrc(), std::move(bytes)); };
    auto b = [](int v) { return static_cast<unsigned char>(v); };
    auto n = [](uint8_t channel) { return static_cast<unsigned char>((channel - 1) & 0x0F); };
    cb.noteOn = [=](uint8_t c, uint8_t k, uint8_t v) { midi({b(0x90 | n(c)), k, v}); };
    cb.noteOff = [=](uint8_t c, uint8_t k, uint8_t v) { midi({b(0x80 | n(c)), k, v}); };
    cb.polyPressure = [=](uint8_t c, uint8_t k, uint8_t p) { midi({b(0xA0 | n(c)), k, p}); };
    cb.controlChange = [=](uint8_t c, uint8_t k, uint8_t v) { midi({b(0xB0 | n(c)), k, v}); };
    cb.programChange = [=](uint8_t c, uint8_t p) { midi({b(0xC0 | n(c)), p}); };
    cb.channelPressure = [=](uint8_t c, uint8_t p) { midi({b(0xD0 | n(c)), p}); };
    cb.pitchBend = [=](uint8_t c, int16_t value) {
        // Goes back to 14 bits, low 7 first: a value of 0 becomes 8192 and is sent as 0x00, 0x40.
        const auto v = static_cast<uint16_t>(value + 8192);
        midi({b(0xE0 | n(c)), b(v & 0x7F), b((v >> 7) & 0x7F)});
    };
    cb.systemExclusive = [=](const uint8_t* data, size_t size) {
        // The decoder hands over only the body, so F0 and F7 are put back around it.
        std::vector<unsigned char> bytes;
        bytes.reserve(size + 2);
        bytes.push_back(0xF0);
        bytes.insert(bytes.end(), data, data + size);
        bytes.push_back(0xF7);
        midi(std::move(bytes));
    };
    cb.clock = [=] { midi({0xF8}); };
    cb.start = [=] { midi({0xFA}); };
    cb.continuePlayback = [=] { midi({0xFB}); };
    cb.stop = [=] { midi({0xFC}); };
    cb.activeSensing = [=] { midi({0xFE}); };
    cb.systemReset = [=] { midi({0xFF}); };
    cb.tuneRequest = [=] { midi({0xF6}); };
    cb.timeCodeQuarterFrame = [=](uint8_t d) { midi({0xF1, d}); };
    cb.songPosition = [=](uint16_t p) { midi({0xF2, b(p & 0x7F), b((p >> 7) & 0x7F)}); };
    cb.songSelect = [=](uint8_t s) { midi({0xF3, b(s & 0x7F)}); };
}

// Each pass reads the session under the lock and takes the queued deliveries and a copy of the
// callbacks. It then runs them with the lock released, so they may call back into the server, for
// example sendMidi. Finally it works the reconnects and waits on the sockets, the announcers and
// the earliest deadline.
void RtpMidiServer::pollLoop() {
    std::vector<pollfd> fds;
    // Which session sockets to read: those the last poll found ready, or both.
    bool controlReady = true, dataReady = true;
    while (running) {
        bool dispatched = false;
        std::vector<Delivery> taken;
        MidiInputCallback callback;
        PeerArrivalCallback arrived;
        PeerArrivalCallback departed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (session) {
                try {
                    dispatched = session->read(controlReady, dataReady);
                    // Kernel drops are checked after every read.
                    noteQueueOverflowLocked();
                } catch (const Poco::Exception& e) {
                    logger.warning("RTP poll: session.read error: " + e.displayText());
                    dispatched = false;
                } catch (const std::exception& e) {
                    logger.warning(std::string("RTP poll: session.read error: ") + e.what());
                    dispatched = false;
                } catch (...) {
                    logger.warning("RTP poll: session.read error (unknown)");
                    dispatched = false;
                }
            }
            // Taking the whole queue leaves an empty one for the session's next callbacks.
            taken.swap(routeQueue);
            // The callbacks are copied, so a setter on another thread cannot replace one while it
            // runs.
            callback = routeCallback;
            arrived = arrivalCallback;
            departed = departureCallback;
        }
        for (const auto& delivery : taken) {
            try {
                switch (delivery.kind) {
                    case Delivery::Kind::Midi:
                        if (callback) callback(delivery.virtPort, delivery.bytes);
                        break;
                    case Delivery::Kind::Arrival:
                        if (arrived) arrived(delivery.virtPort, delivery.name);
                        break;
                    case Delivery::Kind::Departure:
                        if (departed) departed(delivery.virtPort, delivery.name);
                        break;
                }
            } catch (const Poco::Exception& e) {
                logger.warning("RTP poll: route callback error: " + e.displayText());
            } catch (const std::exception& e) {
                logger.warning(std::string("RTP poll: route callback error: ") + e.what());
            } catch (...) {
                logger.warning("RTP poll: route callback error (unknown)");
            }
        }
        Clock::Micros deadline = runReconnects();
        MdnsAdvertiser* announcers[2] = {};
        fds.clear();
        // Both sockets are read on the next pass unless the wait below narrows them.
        controlReady = dataReady = true;
        bool sessionPolled = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (session) {
                sessionPolled = true;
                // The control socket is at index 0 and the data socket at 1; reading readiness
                // after the wait relies on this order.
                fds.push_back({session->controlSocket().fd(), POLLIN, 0});
                fds.push_back({session->dataSocket().fd(), POLLIN, 0});
                deadline = std::min(deadline, sessionDeadlineLocked());
            }
            // Both live until stop() has joined this thread.
            announcers[0] = rtpAdvertiser.get();
            announcers[1] = webAdvertiser.get();
        }
        // Records where each announcer's descriptors begin in fds, so serve() gets its own.
        size_t firstFd[2] = {};
        for (int k = 0; k < 2; ++k) {
            firstFd[k] = fds.size();
            if (!announcers[k]) continue;
            announcers[k]->addPollFds(fds);
            deadline = std::min(deadline, announcers[k]->nextAnnouncement());
        }
        // After a pass that carried MIDI, look again at once; else sleep until there is work.
        if (!dispatched && taken.empty()) {
            // A false return from the wait ends the loop.
            if (!wake.waitUntil(*timing.clock, fds, deadline)) break;
            if (sessionPolled) {
                controlReady = fds[0].revents != 0;
                dataReady = fds[1].revents != 0;
            }
        }
        // Announcers are served on every pass, whether or not the loop waited.
        for (int k = 0; k < 2; ++k)
            if (announcers[k]) announcers[k]->serve(fds.data() + firstFd[k]);
    }
}

Clock::Micros RtpMidiServer::sessionDeadlineLocked() const {
    // The session's timer counts in Platform::millis, so it is turned into a time on the server
    // clock. A timer already due gives now.
    const uint64_t due = session->nextTimerMs();
    if (due == LibSession::kNoTimer) return Clock::kNoDeadline;
    const uint64_t now = rtpmidi::Platform::millis();
    return timing.clock->now() + std::chrono::milliseconds(due > now ? due - now : 0);
}

int RtpMidiServer::freeVirtPort() const {
    // Returns the lowest number in [virtBase_, virtBase_ + kVirtualPorts) held neither by a live
    // peer nor by a reconnect record, or -1 when all are taken.
    for (int p = virtBase_; p < virtBase_ + kVirtualPorts; ++p) {
        const bool held =
            std::any_of(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.virtPort == p; }) ||
            std::any_of(reconnectRecords.begin(), reconnectRecords.end(),
                        [&](const auto& r) { return r.virtPort == p; });
        if (!held) return p;
    }
    return -1;
}

RtpMidiServer::PeerRecord* RtpMidiServer::findBySsrc(uint32_t ssrc) {
    for (auto& r : peerRecords)
        if (r.ssrc == ssrc) return &r;
    return nullptr;
}

void RtpMidiServer::onConnected(uint32_t ssrc, const char* name) {
    // This runs from the session while the server mutex is held. A second report for a known SSRC
    // is ignored.
    if (findBySsrc(ssrc)) return;
    const rtpmidi::IpAddress ip = session->participantControlIP(ssrc);
    const uint16_t controlPort = session->participantControlPort(ssrc);

    rtpmidi::IpAddress pendingAddr = 0;
    // The peer counts as the answer to our invitation only when its control address and port match
    // the pending ones exactly.
    const bool answered = !pendingIp.empty() && parseIp(pendingIp, pendingAddr) && pendingAddr == ip &&
                          pendingPort == controlPort;
    const std::string address = addressText(dotted(ip), controlPort);
    // A peer answering our invitation takes the number held for it, even when all others are taken.
    auto held = reconnectRecords.end();
    if (answered)
        held = std::find_if(reconnectRecords.begin(), reconnectRecords.end(),
                            [&](const auto& r) { return r.ip == pendingIp && r.port == pendingPort; });
    // With virtBase_ 4 and number 4 held for the invited address, the peer gets 4 again. Otherwise
    // it takes the lowest free number, or is rejected when there is none.
    const int virtPort = held != reconnectRecords.end() ? held->virtPort : freeVirtPort();
    if (virtPort < 0) {
        logger.warning(std::string("RtpMidiServer: max peers reached, rejecting ") + (name && *name ? name : "?"));
        return;
    }

    PeerRecord record;
    record.virtPort = virtPort;
    record.sessionName = name ? name : "";
    record.ssrc = ssrc;
    record.connectedAtMs = timing.clock->wallMs();
    record.address = address;
    // A lost peer of ours comes back under the name it had, whichever side invited:
    // what follows it by that name finds it again. The number held for it goes
    // with its hold.
    auto back = held != reconnectRecords.end()
                    ? held
                    : std::find_if(reconnectRecords.begin(), reconnectRecords.end(),
                                   [&](const auto& r) { return r.address == address && !r.name.empty(); });
    // The name comes back only when the peer's session name is unchanged. Moving it out of the
    // record keeps the release below from giving back the name the peer now uses. A record found
    // by address but not held keeps its number until its attempt finds the address live and erases
    // it.
    if (back != reconnectRecords.end() && !back->name.empty() && back->sessionName == record.sessionName)
        record.name = std::exchange(back->name, {});
    // The held record goes, because its number now belongs to the live peer.
    if (held != reconnectRecords.end()) {
        names->release(held->name);
        reconnectRecords.erase(held);
    }
    // Otherwise the table gives a name for this session name and address.
    if (record.name.empty()) record.name = names->take(record.sessionName, address);
    // Only an answered invitation marks the peer outgoing, and only outgoing peers are reconnected
    // when lost.
    if (answered) {
        record.outgoing = true;
        record.ip = pendingIp;
        record.port = pendingPort;
    }
    peerRecords.push_back(std::move(record));
    const PeerRecord& r = peerRecords.back();
    if (bus) bus->broadcast(portClearLine(virtPort));
    // The arrival is queued only if a callback is set now, and the poll thread runs it once the
    // lock is released.
    if (arrivalCallback) routeQueue.push_back({virtPort, {}, Delivery::Kind::Arrival, r.name});
    logger.information("RTP peer connected: \"" + r.name + "\" ssrc=0x" + hex(ssrc) +
                       " -> virt:" + std::to_string(virtPort));
    // A peer that invited us leaves the pending invitation alone.
    if (!answered) return;
    if (pending) finishPendingLocked(true);
    // Answered: until the waiting thread gets to run, another session from this
    // address must not pass for the answer to our invitation too.
    pendingIp.clear();
    pendingPort = 0;
}

void RtpMidiServer::onDisconnected(uint32_t ssrc) {
    auto it = std::find_if(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.ssrc == ssrc; });
    if (it == peerRecords.end()) return;
    logger.information("RTP peer disconnected: \"" + it->name + "\" virt:" + std::to_string(it->virtPort));
    if (departureCallback) routeQueue.push_back({it->virtPort, {}, Delivery::Kind::Departure, it->name});
    // An outgoing peer that was not dropped on purpose keeps its number and name in a reconnect
    // record. An automatic entry is queued for it, which waits retryWaitMs first.
    if (it->outgoing && !it->manual) {
        reconnectRecords.push_back(
            {it->virtPort, it->name, it->sessionName, it->address, it->ip, it->port, PeerState::Connecting});
        queueEntryLocked({it->ip, it->port, false});
    } else {
        // Any other peer gives its name back and frees its number.
        names->release(it->name);
    }
    peerRecords.erase(it);
    // Ended from another thread (disconnect, a new name): the loop hands it on now, not after its next packet.
    if (std::this_thread::get_id() != pollThread.get_id()) wake.notify();
}

void RtpMidiServer::onMidi(uint32_t ssrc, std::vector<unsigned char> bytes) {
    // This is called from the MIDI callbacks under the lock. Bytes from an unknown SSRC are
    // dropped.
    if (bytes.empty()) return;
    PeerRecord* peer = findBySsrc(ssrc);
    if (!peer) return;
    UsbMidiEvent event;
    event.ms = timing.clock->wallMs();
    event.port = peer->virtPort;
    event.name = peer->name;
    // Stored events are cut to kMaxStoredBytes, and a cut SysEx gets F7 as its last byte so it
    // still reads as one message. The bus line and the route get the full bytes.
    if (bytes.size() > kMaxStoredBytes) {
        event.bytes.assign(bytes.begin(), bytes.begin() + kMaxStoredBytes);
        if (bytes.front() == 0xF0) event.bytes.back() = 0xF7;
    } else {
        event.bytes = bytes;
    }
    const unsigned char status = bytes.front();
    // SysEx, a lone F7 and channel pressure are not broadcast on the bus, but they are still
    // stored and routed.
    if (bus && status != 0xF0 && status != 0xF7 && (status & 0xF0) != 0xD0)
        bus->broadcast(midiEventLine(event.ms, event.port, event.name, bytes));
    peer->recent.push_back(std::move(event));
    while (peer->recent.size() > kRecentEvents) peer->recent.pop_front();
    // bytes is moved only here, after its last other use.
    if (routeCallback) routeQueue.push_back({peer->virtPort, std::move(bytes), Delivery::Kind::Midi, {}});
}

bool RtpMidiServer::WarnGate::pass(Clock::Micros now) {
    // The first call passes. Later calls pass once kWarnInterval has gone by since the last line
    // that passed, and the ones held back in between are counted.
    if (lastLine && now - *lastLine < kWarnInterval) {
        ++held;
        return false;
    }
    lastLine = now;
    held = 0;
    return true;
}

void RtpMidiServer::noteQueueOverflowLocked() {
    rtpmidi::UdpSocket* sockets[2] = {&session->controlSocket(), &session->dataSocket()};
    uint64_t grown = 0;
    for (int k = 0; k < 2; ++k) {
        const uint32_t now = sockets[k]->droppedByKernel();
        // The difference is taken in 32 bits, so a counter that wraps still gives the right
        // growth: 0xFFFFFFFE followed by 1 gives 3.
        grown += static_cast<uint32_t>(now - seenQueueDrops[k]);
        seenQueueDrops[k] = now;
    }
    if (!grown) return;
    // queueDrops is the running total that the line reports.
    queueDrops += grown;
    if (!queueWarnings.pass(timing.clock->now())) return;
    logger.warning("RTP-MIDI: the system dropped " + std::to_string(queueDrops) + " datagrams to port " +
                   std::to_string(port_) + "/" + std::to_string(port_ + 1) + " for a full receive queue so far");
}

void RtpMidiServer::onReceiveLoss(uint32_t ssrc) {
    PeerRecord* peer = findBySsrc(ssrc);
    if (!peer) return;
    if (!peer->receiveWarnings.pass(timing.clock->now())) return;
    // Counts are read only when a line will be logged.
    const auto c = session->receiveCounts(ssrc);
    logger.warning("RTP-MIDI: from peer \"" + peer->name + "\" (virt:" + std::to_string(peer->virtPort) + ") so far " +
                   std::to_string(c.lost) + " packets lost, " + std::to_string(c.sysexDropped) +
                   " SysEx messages dropped for a lost part, " + std::to_string(c.reusedNumbers) +
                   " packets with a reused sequence number, " + std::to_string(c.unreadable) +
                   " packets not read to the end");
}

std::vector<RtpMidiServer::PeerInfo> RtpMidiServer::peers() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PeerInfo> out;
    for (const auto& r : peerRecords) {
        // Live peers come with their receive counts, which are zero without a session. Reconnect
        // records follow with their own status and zero connect time and drops.
        const auto c = session ? session->receiveCounts(r.ssrc) : rtpmidi::ReceiveCounts{};
        PeerInfo info{r.virtPort, r.name, r.address, PeerState::Connected, r.connectedAtMs, r.dropped, r.sessionName};
        info.lost = c.lost;
        info.sysexDropped = c.sysexDropped;
        info.reusedNumbers = c.reusedNumbers;
        info.unreadable = c.unreadable;
        out.push_back(std::move(info));
    }
    for (const auto& r : reconnectRecords)
        out.push_back({r.virtPort, r.name, r.address, r.status, 0, 0, r.sessionName});
    return out;
}

std::vector<UsbMidiEvent> RtpMidiServer::recentEvents(int virtPort, int64_t sinceMs) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<UsbMidiEvent> out;
    // Only a live peer has events, and only those strictly after sinceMs are returned.
    auto it = std::find_if(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.virtPort == virtPort; });
    if (it == peerRecords.end()) return out;
    for (const auto& e : it->recent)
        if (e.ms > sinceMs) out.push_back(e);
    return out;
}

std::vector<UsbMidiEvent> RtpMidiServer::allRecentEvents(int64_t sinceMs) const {
    std::vector<UsbMidiEvent> out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& r : peerRecords)
            for (const auto& e : r.recent)
                if (e.ms > sinceMs) out.push_back(e);
    }
    // Sorting happens outside the lock. It is stable, so events of one peer in the same
    // millisecond keep their order.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    return out;
}

void RtpMidiServer::sendMidi(int virtPort, const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!session) return;
    auto it = std::find_if(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.virtPort == virtPort; });
    if (it == peerRecords.end()) {
        // The warning is logged once per port in a row. A send to a live peer resets it.
        if (virtPort != lastWarnedPort) {
            lastWarnedPort = virtPort;
            logger.warning("sendMidi: no live peer for virtPort " + std::to_string(virtPort) +
                           " -- dropping (not broadcasting)");
        }
        return;
    }
    lastWarnedPort = -1;
    const uint32_t ssrc = it->ssrc;
    const unsigned char s = bytes[0];
    // The typed senders take the channel as 1-16.
    const auto channel = static_cast<uint8_t>((s & 0x0F) + 1);
    const size_t size = bytes.size();
    const uint8_t d1 = size > 1 ? bytes[1] : 0;
    const uint8_t d2 = size > 2 ? bytes[2] : 0;
    // Channel messages with enough bytes go through the typed senders. System messages, SysEx and
    // short channel messages go out as raw bytes below.
    switch (s & 0xF0) {
        case 0x80: if (size >= 3) return session->sendNoteOff(d1, d2, channel, ssrc); break;
        case 0x90: if (size >= 3) return session->sendNoteOn(d1, d2, channel, ssrc); break;
        case 0xA0: if (size >= 3) return session->sendPolyAfterTouch(d1, d2, channel, ssrc); break;
        case 0xB0: if (size >= 3) return session->sendControlChange(d1, d2, channel, ssrc); break;
        case 0xC0: if (size >= 2) return session->sendProgramChange(d1, channel, ssrc); break;
        case 0xD0: if (size >= 2) return session->sendAfterTouch(d1, channel, ssrc); break;
        case 0xE0:
            // Rebuilt as a signed value, so 0x00 and 0x40 give 0.
            if (size >= 3)
                return session->sendPitchBend(static_cast<int16_t>((d1 & 0x7F) + 128 * (d2 & 0x7F) - 8192), channel,
                                              ssrc);
            break;
        default: break;
    }
    // The raw send also holds the session's own recursive mutex.
    std::lock_guard<std::recursive_mutex> sessionLock(session->mutex());
    session->flushMidiPacket(bytes.data(), bytes.size(), ssrc);
}

void RtpMidiServer::renameSessionLocked(const std::string& name) {
    // The session takes at most MaxSessionNameLength characters, while the server keeps the full
    // name that sessionName() returns.
    const std::string cut = name.substr(0, RtpMidiSettings::MaxSessionNameLength);
    if (session) {
        std::lock_guard<std::recursive_mutex> sessionLock(session->mutex());
        session->setName(cut.c_str());
    }
    sessionName_ = name;
}

void RtpMidiServer::setSessionName(const std::string& name) {
    if (name.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    renameSessionLocked(name);
}

// Each named route gives its own peer its name; the endpoint's own name, which
// every other peer and the announcements use, stays.
void RtpMidiServer::closeAndReopenAs(int virtPort, const std::string& name) {
    if (name.empty()) return;
    std::string ip;
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!session) return;
        auto it =
            std::find_if(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.virtPort == virtPort; });
        if (it == peerRecords.end()) return;
        // Route names are keyed by the peer's address text.
        const auto given = routeNames.find(it->address);
        // Already going by that name: every resolution of the route would
        // otherwise drop and invite the peer again.
        if ((given == routeNames.end() ? sessionName_ : given->second.name) == name) return;
        // One route gives a name: the peer it gave it before goes by the endpoint's again.
        for (auto other = routeNames.begin(); other != routeNames.end();) {
            // The next iterator is taken first, because forgetting erases the current one.
            auto next = std::next(other);
            if (other->second.name == name) forgetRouteNameLocked(other);
            other = next;
        }
        // Stores the given name together with the peer's own name at this time, the pair that
        // retainRouteNames checks.
        routeNames[it->address] = {name, it->name};
        const rtpmidi::IpAddress controlIp = session->participantControlIP(it->ssrc);
        const uint16_t controlPort = session->participantControlPort(it->ssrc);
        // The session uses this name toward that control address from now on.
        session->setNameFor(controlIp, controlPort, name);
        if (!it->outgoing) {
            // It invited us and may not take invitations: it keeps its session,
            // and the name is its from its next one on.
            logger.information("RTP session name \"" + name + "\" for peer \"" + it->name + "\" at " + it->address +
                               ", which invited us and keeps its session");
            return;
        }
        ip = dotted(controlIp);
        port = controlPort;
        // manual keeps the disconnection from queuing an automatic reconnect, since the reopening
        // below makes a new attempt instead. The record may go with the disconnection, so only the
        // copied ip and port are used after it.
        it->manual = true;
        session->disconnectParticipant(it->ssrc);
    }
    logger.information("RTP session closed, reopening as \"" + name + "\" to " + ip + ":" + std::to_string(port));
    // This runs outside the lock, which connectToAsync takes itself.
    connectToAsync(ip, port);
}

// Parses ip:port back out of the key and clears the session's name for that peer, so the peer goes
// by the endpoint's name again.
void RtpMidiServer::forgetRouteNameLocked(std::map<std::string, GivenName>::iterator given) {
    const std::string& address = given->first;
    const auto colon = address.rfind(':');
    rtpmidi::IpAddress ip = 0;
    if (session && colon != std::string::npos && parseIp(address.substr(0, colon), ip))
        session->setNameFor(ip, static_cast<uint16_t>(std::stoul(address.substr(colon + 1))), "");
    routeNames.erase(given);
}

void RtpMidiServer::retainRouteNames(const std::set<std::pair<std::string, std::string>>& given) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = routeNames.begin(); it != routeNames.end();) {
        auto next = std::next(it);
        // A name stays only while some route still gives that name to that same peer.
        if (!given.count({it->second.name, it->second.peer})) {
            logger.information("RTP session name \"" + it->second.name + "\" taken back from \"" + it->second.peer +
                               "\" at " + it->first + ": no route gives it any more");
            forgetRouteNameLocked(it);
        }
        it = next;
    }
}

// Each erased record gives its name back.
void RtpMidiServer::eraseReconnectRecordsLocked(const std::function<bool(const ReconnectRecord&)>& which) {
    std::erase_if(reconnectRecords, [&](const ReconnectRecord& r) {
        if (!which(r)) return false;
        names->release(r.name);
        return true;
    });
}

void RtpMidiServer::disconnect(int virtPort) {
    std::lock_guard<std::mutex> lock(mutex);
    auto peer = std::find_if(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.virtPort == virtPort; });
    if (peer != peerRecords.end()) {
        // With manual set, the disconnection releases the name instead of holding it for a
        // reconnect. The session's callback does the rest.
        peer->manual = true;
        if (session) session->disconnectParticipant(peer->ssrc);
        return;
    }
    auto held = std::find_if(reconnectRecords.begin(), reconnectRecords.end(),
                             [&](const auto& r) { return r.virtPort == virtPort; });
    // A held number is dropped together with its queued entries. An attempt already under way
    // finds no record after its wait and ends.
    if (held == reconnectRecords.end()) return;
    const std::string ip = held->ip;
    const uint16_t port = held->port;
    names->release(held->name);
    reconnectRecords.erase(held);
    reconnectQueue.erase(std::remove_if(reconnectQueue.begin(), reconnectQueue.end(),
                                        [&](const auto& e) { return e.ip == ip && e.port == port; }),
                         reconnectQueue.end());
}

void RtpMidiServer::announceHttp(uint16_t port) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The check is made before and after opening, because the advertiser is opened outside the
        // lock. Of two racing callers, only the first advertiser is kept.
        if (webAdvertiser) return;
    }
    auto advertiser = std::make_unique<MdnsAdvertiser>("Quorvanta MIDI @ " + hostName_, mdnsHost_, port,
                                                       "_http._tcp", std::vector<std::string>{"path=/"}, logger);
    advertiser->open();
    std::lock_guard<std::mutex> lock(mutex);
    if (webAdvertiser) return;
    webAdvertiser = std::move(advertiser);
    // The endpoint's loop serves it from its next pass.
    wake.notify();
}

// ---- outgoing connections, worked on the endpoint's thread

void RtpMidiServer::queueEntryLocked(ReconnectEntry entry) {
    reconnectQueue.push_back(std::move(entry));
    wake.notify();
}

bool RtpMidiServer::addressLiveLocked(const std::string& ip, uint16_t port) const {
    // The text goes through parse and dotted form, so it compares equal to the addresses
    // onConnected builds.
    rtpmidi::IpAddress addr = 0;
    if (!parseIp(ip, addr)) return false;
    const std::string address = addressText(dotted(addr), port);
    return std::any_of(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.address == address; });
}

bool RtpMidiServer::hasReconnectRecordLocked(const std::string& ip, uint16_t port) const {
    return std::any_of(reconnectRecords.begin(), reconnectRecords.end(),
                       [&](const auto& r) { return r.ip == ip && r.port == port; });
}

void RtpMidiServer::setStatusLocked(const std::string& ip, uint16_t port, PeerState status) {
    for (auto& r : reconnectRecords)
        if (r.ip == ip && r.port == port) r.status = status;
}

void RtpMidiServer::connectToAsync(const std::string& ip, uint16_t port) {
    // Does nothing when stopped or when an outgoing session to that address is live. A held record
    // is reused with its number. Otherwise a number is reserved now, with an empty name until the
    // peer arrives. The entry is manual, so it is tried without the retry wait.
    if (!running) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (std::any_of(peerRecords.begin(), peerRecords.end(),
                    [&](const auto& r) { return r.outgoing && r.ip == ip && r.port == port; }))
        return;
    auto held = std::find_if(reconnectRecords.begin(), reconnectRecords.end(),
                             [&](const auto& r) { return r.ip == ip && r.port == port; });
    if (held != reconnectRecords.end()) {
        held->status = PeerState::Connecting;
    } else {
        const int virtPort = freeVirtPort();
        if (virtPort < 0) {
            logger.warning("connectToAsync: max peers reached, rejecting " + ip);
            return;
        }
        reconnectRecords.push_back({virtPort, "", "", addressText(ip, port), ip, port, PeerState::Connecting});
    }
    queueEntryLocked({ip, port, true});
}

bool RtpMidiServer::inviteLocked(Attempt& a) {
    if (!session) return false;
    // Address 0 is refused along with any text that is not an IPv4 address.
    if (!parseIp(a.entry.ip, a.address) || a.address == 0) {
        logger.warning("connectTo: cannot parse IP \"" + a.entry.ip + "\"");
        return false;
    }
    // Pending is set before the invitation goes out, so onConnected can match the answer.
    pending = std::make_shared<PendingConnect>();
    pendingIp = a.entry.ip;
    pendingPort = a.entry.port;
    session->sendInvite(a.address, a.entry.port, false);
    return true;
}

void RtpMidiServer::failAttempt(Attempt& a) {
    setStatusLocked(a.entry.ip, a.entry.port, PeerState::Disconnected);
    a.phase = Attempt::Phase::After;
    // After a failure the attempt waits failWaitMs, then requeues an automatic entry, which waits
    // retryWaitMs again.
    a.until = timing.clock->now() + std::chrono::milliseconds(timing.failWaitMs);
}

// One entry at a time, in order: an automatic one waits first, every invitation
// waits for the peer's arrival up to its timeout, and a failed one waits again
// before it is queued anew. The waits are deadlines of the endpoint's loop.
Clock::Micros RtpMidiServer::runReconnects() {
    // Steps the current attempt as far as it can go. It returns the deadline the loop should wait
    // for, or kNoDeadline when nothing is queued.
    for (;;) {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const Clock::Micros now = timing.clock->now();
            if (!attempt) {
                if (reconnectQueue.empty()) return Clock::kNoDeadline;
                attempt = Attempt{reconnectQueue.front(), Attempt::Phase::Before,
                                  now + std::chrono::milliseconds(reconnectQueue.front().manual ? 0 : timing.retryWaitMs)};
                reconnectQueue.pop_front();
            }
            Attempt& a = *attempt;
            switch (a.phase) {
                case Attempt::Phase::Before:
                    if (now < a.until) return a.until;
                    // An address already live ends the attempt and erases its records, which frees
                    // their numbers and names.
                    if (addressLiveLocked(a.entry.ip, a.entry.port)) {
                        // The peer is back (it may have invited us): never open a second session to it.
                        eraseReconnectRecordsLocked(
                            [&](const auto& r) { return r.ip == a.entry.ip && r.port == a.entry.port; });
                        attempt.reset();
                        continue;
                    }
                    setStatusLocked(a.entry.ip, a.entry.port, PeerState::Connecting);
                    line = std::string(a.entry.manual ? "RTP connect: " : "RTP auto-reconnect: ") + a.entry.ip + ":" +
                           std::to_string(a.entry.port);
                    break;
                case Attempt::Phase::Inviting: {
                    // An answer arrives through onConnected and finishPendingLocked during an
                    // earlier read().
                    const bool answered = pending && pending->done && pending->ok;
                    if (!answered && now < a.until) return a.until;
                    // A given-up invitation must not complete later as a second session.
                    if (!answered && session) session->cancelInvite(a.address, a.entry.port);
                    // Pending state is cleared either way, so a later session from that address is
                    // not taken for this answer.
                    pendingIp.clear();
                    pendingPort = 0;
                    pending.reset();
                    if (answered) attempt.reset();
                    else failAttempt(a);
                    continue;
                }
                case Attempt::Phase::After:
                    if (now < a.until) return a.until;
                    // A number dropped by disconnect() while this attempt ran ends its retries.
                    if (hasReconnectRecordLocked(a.entry.ip, a.entry.port))
                        reconnectQueue.push_back({a.entry.ip, a.entry.port, false});
                    attempt.reset();
                    continue;
            }
        }
        // The attempt's line comes before its invitation, outside the lock.
        logger.information(line);
        std::lock_guard<std::mutex> lock(mutex);
        // stop() may have dropped the attempt while the lock was released.
        if (!attempt) continue;
        Attempt& a = *attempt;
        if (inviteLocked(a)) {
            a.phase = Attempt::Phase::Inviting;
            // The peer has connectTimeoutMs to arrive before the Inviting phase gives up.
            a.until = timing.clock->now() + std::chrono::milliseconds(timing.connectTimeoutMs);
        } else {
            failAttempt(a);
        }
    }
}
