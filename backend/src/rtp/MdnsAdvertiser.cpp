/*
 * Sends one service's multicast DNS announcement on each usable IPv4 interface and answers queries
 * heard there. open() keeps the first usable IPv4 address of each up, non-loopback interface and
 * gives it a multicast socket tied to that interface by index. serve() asks each interface's
 * Schedule whether an announcement is due, then drains that socket through receive(), which
 * answers queries within the schedule's rate limit. The poll entries from addPollFds() must stay
 * in the same order as `interfaces`, because serve() indexes them by position. stop() ends the
 * loop, joins the thread, and only then sends the TTL 0 withdrawal.
 */
#include "rtp/MdnsAdvertiser.h"

#include "rtp/ByteReader.h"

#include <Poco/Exception.h>
#include <Poco/Net/MulticastSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/SocketAddress.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// DNS resource record type codes for the four records each announcement carries.
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeSrv = 33;

using rtpmidi::detail::pushU16be;
using rtpmidi::detail::pushU32be;

// Four numbers 0 to 255 separated by points, else 0.0.0.0.
std::vector<uint8_t> addressBytes(const std::string& ip) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(ip.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a < 256 && b < 256 && c < 256 &&
        d < 256)
        return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
    return {0, 0, 0, 0};
}

}  // namespace

// The first call always sends. After that, the first two follow-ups come 1000 ms apart and later
// ones 60000 ms apart. Calls at 0, 1000 and 2000 set next to 1000, 2000 and 62000.
bool MdnsAdvertiser::Schedule::announceIfDue(int64_t now) {
    if (sentOnce && now < next) return false;
    next = now + (count < 2 ? 1000 : 60000);
    lastSend = now;
    sentOnce = true;
    ++count;
    return true;
}

// The limit is one reply per second per interface, measured from any send, announcements included.
// An announcement at 5000 blocks a reply to a query heard at 5400.
bool MdnsAdvertiser::Schedule::answerIfAllowed(int64_t now) {
    if (sentOnce && now - lastSend < 1000) return false;
    lastSend = now;
    sentOnce = true;
    return true;
}

MdnsAdvertiser::Iface::~Iface() = default;

// The clock's microsecond reading is truncated to whole milliseconds.
int64_t MdnsAdvertiser::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now()).count();
}

MdnsAdvertiser::MdnsAdvertiser(const std::string& instance, std::string host, uint16_t port, std::string serviceType,
                               std::vector<std::string> txt, Poco::Logger& logger, Clock& clock)
    : instance(instance),
      host(std::move(host)),
      port(port),
      serviceType(std::move(serviceType)),
      txt(std::move(txt)),
      logger(&logger),
      clock(clock) {}

MdnsAdvertiser::~MdnsAdvertiser() { stop(); }

// The cut keeps n at most 63, so the length byte never sets the two top bits. label[n] is the
// first byte left out; if it is a continuation byte, the character began before n.
void MdnsAdvertiser::encodeLabel(std::vector<uint8_t>& buffer, const std::string& label) {
    size_t n = label.size();
    if (n > kMaxLabel) {
        n = kMaxLabel;
        // Never split a multi-byte character: back off over continuation bytes.
        while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80) --n;
    }
    buffer.push_back(static_cast<uint8_t>(n));
    buffer.insert(buffer.end(), label.begin(), label.begin() + static_cast<std::ptrdiff_t>(n));
}

// Each dot-separated piece becomes one label. "_x._udp.local" gives three labels and the 0 root
// byte. A trailing dot adds no empty label, and an empty name yields only the root byte.
void MdnsAdvertiser::encodeName(std::vector<uint8_t>& buffer, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        encodeLabel(buffer, name.substr(start, dot - start));
        start = dot + 1;
    }
    buffer.push_back(0);
}

void MdnsAdvertiser::addRecord(std::vector<uint8_t>& buffer, const std::vector<uint8_t>& owner, uint16_t type,
                               uint32_t ttl, const std::vector<uint8_t>& rdata, bool cacheFlush) {
    buffer.insert(buffer.end(), owner.begin(), owner.end());
    pushU16be(buffer, type);
    // The top bit of the class field is the mDNS cache-flush flag; the next byte makes the class
    // IN.
    buffer.push_back(cacheFlush ? 0x80 : 0x00);
    buffer.push_back(0x01);
    pushU32be(buffer, ttl);
    pushU16be(buffer, static_cast<uint16_t>(rdata.size()));
    buffer.insert(buffer.end(), rdata.begin(), rdata.end());
}

// The QR flag is the top bit of header byte 2. Shorter datagrams lack a full 12-byte header and
// are ignored.
bool MdnsAdvertiser::isQuery(const uint8_t* data, size_t size) { return size >= 12 && (data[2] & 0x80) == 0; }

std::vector<uint8_t> MdnsAdvertiser::fullName() const {
    std::vector<uint8_t> name;
    // Encoding the instance as one label keeps any dots in it from splitting it into several
    // labels.
    encodeLabel(name, instance);
    encodeName(name, localName(serviceType));
    return name;
}

std::vector<uint8_t> MdnsAdvertiser::buildAnnouncement(const std::string& ip, uint32_t ttl) const {
    std::vector<uint8_t> service, hostName;
    encodeName(service, localName(serviceType));
    encodeName(hostName, localName(host));
    const std::vector<uint8_t> full = fullName();

    // SRV priority and weight are both 0, followed by the port and the target host name.
    std::vector<uint8_t> srv = {0, 0, 0, 0};
    pushU16be(srv, port);
    srv.insert(srv.end(), hostName.begin(), hostName.end());

    std::vector<uint8_t> txtData;
    for (const auto& s : txt) {
        const size_t n = s.size() < 255 ? s.size() : 255;
        txtData.push_back(static_cast<uint8_t>(n));
        txtData.insert(txtData.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // TXT rdata may not be empty, so no strings become a single zero-length string.
    if (txtData.empty()) txtData.push_back(0);

    // ID 0, flags 0x84 (response, authoritative), no questions, and an answer count of 4, matching
    // the four addRecord calls below.
    std::vector<uint8_t> packet = {0, 0, 0x84, 0x00, 0, 0, 0, 4, 0, 0, 0, 0};
    // PTR is the only record sent without cache-flush.
    addRecord(packet, service, kTypePtr, ttl, full, false);
    addRecord(packet, full, kTypeSrv, ttl, srv, true);
    addRecord(packet, hostName, kTypeA, ttl, addressBytes(ip), true);
    addRecord(packet, full, kTypeTxt, ttl, txtData, true);
    return packet;
}

void MdnsAdvertiser::start() {
    open();
    if (interfaces.empty()) return;
    // stop() calls wake.stop(), so the wakeup is reset before a new serving thread begins.
    wake.reset();
    thread = std::thread([this] { run(); });
}

void MdnsAdvertiser::open() {
    std::vector<std::pair<std::string, Poco::Net::NetworkInterface>> found;
    try {
        for (const auto& nic : Poco::Net::NetworkInterface::list(true, true)) {
            if (nic.isLoopback() || !nic.supportsIPv4()) continue;
            try {
                for (const auto& entry : nic.addressList()) {
                    const auto& address = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
                    if (address.family() != Poco::Net::IPAddress::IPv4) continue;
                    if (!address.isLoopback() && !address.isWildcard()) found.emplace_back(address.toString(), nic);
                    // Only the first IPv4 entry of an interface is considered. If that entry is
                    // loopback or wildcard, the interface is skipped.
                    break;
                }
            } catch (const Poco::Exception&) {
                // An interface whose address cannot be read is skipped.
            }
        }
    } catch (const Poco::Exception& e) {
        logger->warning("mDNS adv: NIC enumeration failed: " + e.displayText());
    }

    // running is set even when no socket opens, so serve() and nextAnnouncement() still report no
    // deadline and stop() still clears up.
    running = true;
    for (const auto& [ip, nic] : found) {
        try {
            auto iface = std::make_unique<Iface>();
            iface->ip = ip;
            iface->socket = std::make_unique<Poco::Net::MulticastSocket>(Poco::Net::SocketAddress::IPv4);
            // Only this interface's multicast, so a query is answered once per interface.
            int off = 0;
            ::setsockopt(iface->socket->impl()->sockfd(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
            // Address reuse only: on Linux SO_REUSEPORT hands each multicast datagram to one socket of
            // the group, whichever interface it came in on.
            iface->socket->bind(Poco::Net::SocketAddress(Poco::Net::IPAddress(), kMdnsPort), true, false);
            // Membership and outgoing interface by index, so each socket is tied to its own interface.
            ip_mreqn membership{};
            membership.imr_multiaddr.s_addr = ::inet_addr(kMdnsGroup);
            membership.imr_ifindex = static_cast<int>(nic.index());
            iface->socket->impl()->setRawOption(IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
            iface->socket->impl()->setRawOption(IPPROTO_IP, IP_MULTICAST_IF, &membership, sizeof membership);
            // The socket hears its own announcements, but isQuery() rejects responses, so they
            // trigger no reply.
            iface->socket->setLoopback(true);
            // Non-blocking, so receive() can drain the socket until EAGAIN.
            iface->socket->setBlocking(false);
            interfaces.push_back(std::move(iface));
            logger->information("mDNS advertiser on " + ip + " (\"" + instance + "\")");
        } catch (const Poco::Exception& e) {
            logger->warning("mDNS adv failed on " + ip + ": " + e.displayText());
        }
    }
}

void MdnsAdvertiser::stop() {
    // Only the first call proceeds; the destructor calls stop() again.
    if (!running.exchange(false)) return;
    wake.stop();
    // The thread is joined before the withdrawal is sent, so no socket is ever used from two
    // threads.
    if (thread.joinable()) thread.join();
    for (auto& iface : interfaces) {
        try {
            sendAnnounce(*iface, 0);
        } catch (...) {
            // A failed withdrawal is ignored: the records expire on their own.
        }
        iface->socket->close();
    }
    interfaces.clear();
}

void MdnsAdvertiser::sendAnnounce(Iface& iface, uint32_t ttl) {
    const auto packet = buildAnnouncement(iface.ip, ttl);
    iface.socket->sendTo(packet.data(), static_cast<int>(packet.size()),
                         Poco::Net::SocketAddress(kMdnsGroup, kMdnsPort));
}

void MdnsAdvertiser::addPollFds(std::vector<pollfd>& fds) const {
    // Entries are appended in `interfaces` order, which serve() relies on when it reads fds[i].
    for (const auto& iface : interfaces) fds.push_back({iface->socket->impl()->sockfd(), POLLIN, 0});
}

Clock::Micros MdnsAdvertiser::serve(const pollfd* fds) {
    if (!running) return Clock::kNoDeadline;
    for (size_t i = 0; i < interfaces.size(); ++i) {
        Iface& iface = *interfaces[i];
        const int64_t now = nowMs();
        // Announcing comes before reading. If an announcement goes out at `now`, a query drained
        // in the same pass is not answered, because lastSend equals now.
        if (iface.schedule.announceIfDue(now)) {
            try {
                sendAnnounce(iface, kTtl);
            } catch (const Poco::Exception& e) {
                logger->warning("mDNS announce: " + e.displayText());
            }
        }
        if (fds && fds[i].revents) receive(iface, now);
    }
    return nextAnnouncement();
}

Clock::Micros MdnsAdvertiser::nextAnnouncement() const {
    if (!running || interfaces.empty()) return Clock::kNoDeadline;
    int64_t next = INT64_MAX;
    for (const auto& iface : interfaces) next = std::min(next, iface->schedule.nextAnnouncement());
    // A schedule that has never sent reports 0, so a new interface makes the deadline immediate.
    return Clock::Micros(std::chrono::milliseconds(next));
}

// Any query triggers the full announcement whatever name it asks for. `now` stays fixed for the
// whole drain, so at most one reply goes out per call. Every datagram is read either way, so the
// queue empties.
void MdnsAdvertiser::receive(Iface& iface, int64_t now) {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const ssize_t n = ::recv(iface.socket->impl()->sockfd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            // EINTR is retried. Any other error ends the drain, and it is logged only while
            // running and when it is not the usual empty-queue result.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && running)
                logger->warning(std::string("mDNS recv: ") + std::strerror(errno));
            if (errno != EINTR) return;
            continue;
        }
        if (!isQuery(buffer.data(), static_cast<size_t>(n)) || !iface.schedule.answerIfAllowed(now)) continue;
        try {
            sendAnnounce(iface, kTtl);
        } catch (const Poco::Exception& e) {
            logger->warning("mDNS reply: " + e.displayText());
        }
    }
}

void MdnsAdvertiser::run() {
    std::vector<pollfd> fds;
    // The first pass has no poll results, so it only sends the announcements that are due.
    Clock::Micros next = serve(nullptr);
    for (;;) {
        fds.clear();
        addPollFds(fds);
        // The thread ends when waitUntil reports false.
        if (!wake.waitUntil(clock, fds, next)) return;
        next = serve(fds.data());
    }
}
