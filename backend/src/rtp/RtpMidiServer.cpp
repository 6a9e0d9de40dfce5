#include "rtp/RtpMidiServer.h"

#include "core/EventLine.h"
#include "core/MidiEventBus.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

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

std::string addressText(const std::string& ip, uint16_t port) { return ip + ":" + std::to_string(port); }

}  // namespace

std::string RtpMidiServer::hostNameFrom(const std::string& nodeName) {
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
    sessionName_ = sessionName.empty() ? hostName_ + "-rtpusb" : sessionName;
}

RtpMidiServer::~RtpMidiServer() { stop(); }

bool RtpMidiServer::start() {
    if (running) return true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        session = std::make_unique<LibSession>(sessionName_.c_str(), port_);
        setupCallbacks();
        if (!session->begin()) {
            logger.error("RTP-MIDI session begin() failed: UDP port " + std::to_string(port_) + "/" +
                         std::to_string(port_ + 1) + " could not be bound (already in use?)");
            session.reset();
            return false;
        }
    }
    logger.information("RTP-MIDI ctrl:" + std::to_string(port_) + "  data:" + std::to_string(port_ + 1));
    rtpAdvertiser = std::make_unique<MdnsAdvertiser>(sessionName(), mdnsHost_, port_, "_apple-midi._udp",
                                                     std::vector<std::string>{}, logger);
    rtpAdvertiser->start();
    running = true;
    pollThread = std::thread([this] { pollLoop(); });
    reconnectThread = std::thread([this] { reconnectLoop(); });
    return true;
}

void RtpMidiServer::stop() {
    if (!running.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        finishPendingLocked(false);
    }
    {
        std::lock_guard<std::mutex> lock(reconnectMutex);
        reconnectCv.notify_all();
    }
    if (reconnectThread.joinable()) reconnectThread.join();
    if (pollThread.joinable()) pollThread.join();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (session) {
            try {
                session->end();
            } catch (...) {
                // The sockets close with the session either way.
            }
            session.reset();
        }
        finishPendingLocked(false);
    }
    rtpAdvertiser.reset();
    webAdvertiser.reset();
}

void RtpMidiServer::finishPendingLocked(bool ok) {
    if (!pending) return;
    pending->done = true;
    pending->ok = ok;
    pending->cv.notify_all();
}

void RtpMidiServer::setMidiRouteCallback(MidiInputCallback cb) {
    std::lock_guard<std::mutex> lock(mutex);
    routeCallback = std::move(cb);
}

void RtpMidiServer::setPeerArrivalCallback(PeerArrivalCallback cb) {
    std::lock_guard<std::mutex> lock(mutex);
    arrivalCallback = std::move(cb);
}

std::string RtpMidiServer::sessionName() const {
    std::lock_guard<std::mutex> lock(mutex);
    return sessionName_;
}

void RtpMidiServer::setupCallbacks() {
    auto& cb = session->callbacks;
    cb.connected = [this](uint32_t ssrc, const char* name) { onConnected(ssrc, name); };
    cb.disconnected = [this](uint32_t ssrc) { onDisconnected(ssrc); };
    cb.exception = [this](uint32_t ssrc, rtpmidi::Exception kind) {
        logger.warning(std::string("RTP-MIDI exception: ") + rtpmidi::exceptionName(kind) + " ssrc=0x" + hex(ssrc));
    };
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
        const auto v = static_cast<uint16_t>(value + 8192);
        midi({b(0xE0 | n(c)), b(v & 0x7F), b((v >> 7) & 0x7F)});
    };
    cb.systemExclusive = [=](const uint8_t* data, size_t size) {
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

void RtpMidiServer::pollLoop() {
    pollfd fds[2] = {};
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (session) {
            fds[0] = {session->controlSocket().fd(), POLLIN, 0};
            fds[1] = {session->dataSocket().fd(), POLLIN, 0};
        }
    }
    while (running) {
        bool dispatched = false;
        std::vector<Delivery> taken;
        MidiInputCallback callback;
        PeerArrivalCallback arrived;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (session) {
                try {
                    dispatched = session->read();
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
            taken.swap(routeQueue);
            callback = routeCallback;
            arrived = arrivalCallback;
        }
        for (const auto& delivery : taken) {
            try {
                if (!delivery.arrival) {
                    if (callback) callback(delivery.virtPort, delivery.bytes);
                } else if (arrived) {
                    arrived(delivery.virtPort, delivery.name);
                }
            } catch (const Poco::Exception& e) {
                logger.warning("RTP poll: route callback error: " + e.displayText());
            } catch (const std::exception& e) {
                logger.warning(std::string("RTP poll: route callback error: ") + e.what());
            } catch (...) {
                logger.warning("RTP poll: route callback error (unknown)");
            }
        }
        // Idle: wait for a datagram, at most the idle pause, so the session's timers still run.
        if (!dispatched && taken.empty()) ::poll(fds, 2, kIdlePauseMs);
    }
}

int RtpMidiServer::freeVirtPort() const {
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
    if (findBySsrc(ssrc)) return;
    const rtpmidi::IpAddress ip = session->participantControlIP(ssrc);
    const uint16_t controlPort = session->participantControlPort(ssrc);

    rtpmidi::IpAddress pendingAddr = 0;
    const bool answered = !pendingIp.empty() && parseIp(pendingIp, pendingAddr) && pendingAddr == ip &&
                          pendingPort == controlPort;
    // A peer answering our invitation takes the number held for it, even when all others are taken.
    auto held = reconnectRecords.end();
    if (answered)
        held = std::find_if(reconnectRecords.begin(), reconnectRecords.end(),
                            [&](const auto& r) { return r.ip == pendingIp && r.port == pendingPort; });
    const int virtPort = held != reconnectRecords.end() ? held->virtPort : freeVirtPort();
    if (virtPort < 0) {
        logger.warning(std::string("RtpMidiServer: max peers reached, rejecting ") + (name && *name ? name : "?"));
        return;
    }

    PeerRecord record;
    record.virtPort = virtPort;
    record.name = name ? name : "";
    record.ssrc = ssrc;
    record.connectedAtMs = timing.clock->wallMs();
    record.address = addressText(dotted(ip), controlPort);
    if (answered) {
        record.outgoing = true;
        record.ip = pendingIp;
        record.port = pendingPort;
        if (held != reconnectRecords.end()) reconnectRecords.erase(held);
    }
    peerRecords.push_back(std::move(record));
    const PeerRecord& r = peerRecords.back();
    if (bus) bus->broadcast(portClearLine(virtPort));
    if (arrivalCallback) routeQueue.push_back({virtPort, {}, true, r.name});
    logger.information("RTP peer connected: \"" + r.name + "\" ssrc=0x" + hex(ssrc) +
                       " -> virt:" + std::to_string(virtPort));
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
    if (it->outgoing && !it->manual) {
        reconnectRecords.push_back({it->virtPort, it->name, it->address, it->ip, it->port, PeerState::Connecting});
        queueEntry({it->ip, it->port, false});
    }
    peerRecords.erase(it);
}

void RtpMidiServer::onMidi(uint32_t ssrc, std::vector<unsigned char> bytes) {
    if (bytes.empty()) return;
    PeerRecord* peer = findBySsrc(ssrc);
    if (!peer) return;
    UsbMidiEvent event;
    event.ms = timing.clock->wallMs();
    event.port = peer->virtPort;
    event.name = peer->name;
    if (bytes.size() > kMaxStoredBytes) {
        event.bytes.assign(bytes.begin(), bytes.begin() + kMaxStoredBytes);
        if (bytes.front() == 0xF0) event.bytes.back() = 0xF7;
    } else {
        event.bytes = bytes;
    }
    const unsigned char status = bytes.front();
    if (bus && status != 0xF0 && status != 0xF7 && (status & 0xF0) != 0xD0)
        bus->broadcast(midiEventLine(event.ms, event.port, event.name, bytes));
    peer->recent.push_back(std::move(event));
    while (peer->recent.size() > kRecentEvents) peer->recent.pop_front();
    if (routeCallback) routeQueue.push_back({peer->virtPort, std::move(bytes), false, {}});
}

std::vector<RtpMidiServer::PeerInfo> RtpMidiServer::peers() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PeerInfo> out;
    for (const auto& r : peerRecords)
        out.push_back({r.virtPort, r.name, r.address, PeerState::Connected, r.connectedAtMs});
    for (const auto& r : reconnectRecords) out.push_back({r.virtPort, r.name, r.address, r.status, 0});
    return out;
}

std::vector<UsbMidiEvent> RtpMidiServer::recentEvents(int virtPort, int64_t sinceMs) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<UsbMidiEvent> out;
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
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.ms < b.ms; });
    return out;
}

void RtpMidiServer::sendMidi(int virtPort, const std::vector<unsigned char>& bytes) {
    if (bytes.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!session) return;
    auto it = std::find_if(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.virtPort == virtPort; });
    if (it == peerRecords.end()) {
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
    const auto channel = static_cast<uint8_t>((s & 0x0F) + 1);
    const size_t size = bytes.size();
    const uint8_t d1 = size > 1 ? bytes[1] : 0;
    const uint8_t d2 = size > 2 ? bytes[2] : 0;
    switch (s & 0xF0) {
        case 0x80: if (size >= 3) return session->sendNoteOff(d1, d2, channel, ssrc); break;
        case 0x90: if (size >= 3) return session->sendNoteOn(d1, d2, channel, ssrc); break;
        case 0xA0: if (size >= 3) return session->sendPolyAfterTouch(d1, d2, channel, ssrc); break;
        case 0xB0: if (size >= 3) return session->sendControlChange(d1, d2, channel, ssrc); break;
        case 0xC0: if (size >= 2) return session->sendProgramChange(d1, channel, ssrc); break;
        case 0xD0: if (size >= 2) return session->sendAfterTouch(d1, channel, ssrc); break;
        case 0xE0:
            if (size >= 3)
                return session->sendPitchBend(static_cast<int16_t>((d1 & 0x7F) + 128 * (d2 & 0x7F) - 8192), channel,
                                              ssrc);
            break;
        default: break;
    }
    std::lock_guard<std::recursive_mutex> sessionLock(session->mutex());
    session->flushMidiPacket(bytes.data(), bytes.size(), ssrc);
}

void RtpMidiServer::renameSessionLocked(const std::string& name) {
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

void RtpMidiServer::closeAndReopenAs(int virtPort, const std::string& name) {
    if (name.empty()) return;
    std::string ip;
    uint16_t port = 0;
    std::string address;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!session) return;
        auto it =
            std::find_if(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.virtPort == virtPort; });
        // Already going by that name: every resolution of the route would
        // otherwise drop and invite the peer again.
        if (it == peerRecords.end() || sessionName_ == name) return;
        if (!it->outgoing) {
            // It invited us and may not take invitations: it keeps its session,
            // and the name is ours from its next one on.
            renameSessionLocked(name);
            logger.information("RTP session renamed \"" + name + "\"; peer \"" + it->name + "\" at " + it->address +
                               " invited us and keeps its session");
            return;
        }
        address = it->address;
        const size_t colon = address.rfind(':');
        if (colon == std::string::npos) return;
        const std::string digits = address.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return;
        port = static_cast<uint16_t>(std::stoul(digits));
        ip = address.substr(0, colon);
        it->manual = true;
        session->disconnectParticipant(it->ssrc);
        renameSessionLocked(name);
    }
    logger.information("RTP session closed, reopening as \"" + name + "\" to " + ip + ":" + std::to_string(port));
    connectToAsync(ip, port);
}

void RtpMidiServer::disconnect(int virtPort) {
    std::lock_guard<std::mutex> lock(mutex);
    auto peer = std::find_if(peerRecords.begin(), peerRecords.end(), [&](const auto& r) { return r.virtPort == virtPort; });
    if (peer != peerRecords.end()) {
        peer->manual = true;
        if (session) session->disconnectParticipant(peer->ssrc);
        return;
    }
    auto held = std::find_if(reconnectRecords.begin(), reconnectRecords.end(),
                             [&](const auto& r) { return r.virtPort == virtPort; });
    if (held == reconnectRecords.end()) return;
    const std::string ip = held->ip;
    const uint16_t port = held->port;
    reconnectRecords.erase(held);
    std::lock_guard<std::mutex> queueLock(reconnectMutex);
    reconnectQueue.erase(std::remove_if(reconnectQueue.begin(), reconnectQueue.end(),
                                        [&](const auto& e) { return e.ip == ip && e.port == port; }),
                         reconnectQueue.end());
}

void RtpMidiServer::announceHttp(uint16_t port) {
    if (webAdvertiser) return;
    webAdvertiser = std::make_unique<MdnsAdvertiser>("Quorvanta MIDI @ " + hostName_, mdnsHost_, port,
                                                     "_http._tcp", std::vector<std::string>{"path=/"}, logger);
    webAdvertiser->start();
}

// ---- outgoing connections

void RtpMidiServer::queueEntry(ReconnectEntry entry) {
    std::lock_guard<std::mutex> lock(reconnectMutex);
    reconnectQueue.push_back(std::move(entry));
    reconnectCv.notify_one();
}

bool RtpMidiServer::waitWhileRunning(int ms) {
    std::unique_lock<std::mutex> lock(reconnectMutex);
    timing.clock->waitFor(lock, reconnectCv, std::chrono::milliseconds(ms), [&] { return !running; });
    return running;
}

bool RtpMidiServer::addressLiveLocked(const std::string& ip, uint16_t port) const {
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
    if (!running) return;
    {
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
            reconnectRecords.push_back({virtPort, "", addressText(ip, port), ip, port, PeerState::Connecting});
        }
    }
    queueEntry({ip, port, true});
}

bool RtpMidiServer::connectTo(const std::string& ip, uint16_t port, int timeoutMs) {
    if (!running) return false;
    rtpmidi::IpAddress addr = 0;
    if (!parseIp(ip, addr) || addr == 0) {
        logger.warning("connectTo: cannot parse IP \"" + ip + "\"");
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // stop() clears running before it looks for a pending attempt under this lock.
    if (!running || !session) return false;
    auto attempt = std::make_shared<PendingConnect>();
    pending = attempt;
    pendingIp = ip;
    pendingPort = port;
    session->sendInvite(addr, port, false);
    timing.clock->waitFor(lock, attempt->cv, std::chrono::milliseconds(timeoutMs), [&] { return attempt->done; });
    const bool ok = attempt->done && attempt->ok;
    // A given-up invitation must not complete later as a second session.
    if (!ok && session) session->cancelInvite(addr, port);
    pendingIp.clear();
    pendingPort = 0;
    pending.reset();
    return ok;
}

void RtpMidiServer::reconnectLoop() {
    while (true) {
        std::deque<ReconnectEntry> batch;
        {
            std::unique_lock<std::mutex> lock(reconnectMutex);
            reconnectCv.wait(lock, [&] { return !reconnectQueue.empty() || !running; });
            if (!running) return;
            batch.swap(reconnectQueue);
        }
        for (const auto& entry : batch) {
            if (!entry.manual && !waitWhileRunning(timing.retryWaitMs)) break;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (addressLiveLocked(entry.ip, entry.port)) {
                    // The peer is back (it may have invited us): never open a second session to it.
                    reconnectRecords.erase(std::remove_if(reconnectRecords.begin(), reconnectRecords.end(),
                                                          [&](const auto& r) {
                                                              return r.ip == entry.ip && r.port == entry.port;
                                                          }),
                                           reconnectRecords.end());
                    continue;
                }
                setStatusLocked(entry.ip, entry.port, PeerState::Connecting);
            }
            logger.information(std::string(entry.manual ? "RTP connect: " : "RTP auto-reconnect: ") + entry.ip +
                               ":" + std::to_string(entry.port));
            if (connectTo(entry.ip, entry.port, timing.connectTimeoutMs)) continue;
            {
                std::lock_guard<std::mutex> lock(mutex);
                setStatusLocked(entry.ip, entry.port, PeerState::Disconnected);
            }
            if (!waitWhileRunning(timing.failWaitMs)) break;
            bool wanted;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // A number dropped by disconnect() while this attempt ran ends its retries.
                wanted = hasReconnectRecordLocked(entry.ip, entry.port);
            }
            if (wanted) queueEntry({entry.ip, entry.port, false});
        }
    }
}
