#pragma once

#include "core/Clock.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct pollfd;

namespace Poco::Net {
class MulticastSocket;
}

// Makes one DNS-SD service visible by multicast DNS on every up, non-loopback
// IPv4 interface: periodic announcements, an answer to any query heard, and a
// withdrawal (TTL 0) at stop. It resolves nothing and never probes. Its sockets
// are served by a thread of its own (start) or by the owner's loop (open, then
// addPollFds and serve); either way nothing wakes between a query and the next
// announcement.
class MdnsAdvertiser {
public:
    static constexpr uint16_t kMdnsPort = 5353;
    static constexpr const char* kMdnsGroup = "224.0.0.251";
    static constexpr uint32_t kTtl = 4500;
    static constexpr size_t kMaxLabel = 63;

    // When one interface announces and answers, apart from its socket.
    class Schedule {
    public:
        // True when a periodic announcement is due; records it as sent.
        bool announceIfDue(int64_t now);
        // True when a query heard now may be answered; records the answer.
        bool answerIfAllowed(int64_t now);
        // When announceIfDue next says yes.
        int64_t nextAnnouncement() const { return sentOnce ? next : 0; }

    private:
        int64_t next = 0;
        int64_t lastSend = 0;
        bool sentOnce = false;
        int count = 0;
    };

    struct Iface {
        std::string ip;
        std::unique_ptr<Poco::Net::MulticastSocket> socket;
        Schedule schedule;
        ~Iface();
    };

    MdnsAdvertiser(const std::string& instance, std::string host, uint16_t port, std::string serviceType,
                   std::vector<std::string> txt, Poco::Logger& logger, Clock& clock = Clock::system());
    ~MdnsAdvertiser();
    MdnsAdvertiser(const MdnsAdvertiser&) = delete;
    MdnsAdvertiser& operator=(const MdnsAdvertiser&) = delete;

    // Opens a socket on every usable interface and serves them on a thread of its own.
    void start();
    // Opens the sockets only; the owner's loop waits on addPollFds and calls serve.
    void open();
    void stop();

    // One entry per interface socket, appended, for the owner's poll().
    void addPollFds(std::vector<pollfd>& fds) const;
    // Answers the queries that arrived (on `fds`, the entries addPollFds added, after
    // the poll) and sends the announcements that are due; returns when the next is
    // due, on the clock. Not to be called from two threads at once.
    Clock::Micros serve(const pollfd* fds);
    // When serve next has an announcement to send, on the clock.
    Clock::Micros nextAnnouncement() const;

    // How many interfaces announce.
    size_t interfaceCount() const { return interfaces.size(); }

    // The whole announcement (four answers) as sent on an interface with this address.
    std::vector<uint8_t> buildAnnouncement(const std::string& ip, uint32_t ttl) const;

    // A name in the multicast DNS domain: name + ".local".
    static std::string localName(const std::string& name) { return name + ".local"; }
    // One length-prefixed label, cut to 63 bytes at a UTF-8 character boundary.
    static void encodeLabel(std::vector<uint8_t>& buffer, const std::string& label);
    // A dotted name in wire form, ending with the root label; no compression.
    static void encodeName(std::vector<uint8_t>& buffer, const std::string& name);
    static void addRecord(std::vector<uint8_t>& buffer, const std::vector<uint8_t>& owner, uint16_t type,
                          uint32_t ttl, const std::vector<uint8_t>& rdata, bool cacheFlush);
    // A datagram that must be answered: a full header with the response bit clear.
    static bool isQuery(const uint8_t* data, size_t size);

private:
    // Milliseconds of the monotonic clock, the schedules' unit.
    int64_t nowMs() const;
    void run();
    void receive(Iface& iface, int64_t now);
    void sendAnnounce(Iface& iface, uint32_t ttl);
    // The service's full name: the instance as one label, then the service name.
    std::vector<uint8_t> fullName() const;

    std::string instance;
    std::string host;
    uint16_t port;
    std::string serviceType;
    std::vector<std::string> txt;
    std::vector<std::unique_ptr<Iface>> interfaces;
    std::atomic<bool> running{false};
    std::thread thread;
    PollWakeup wake;
    Poco::Logger* logger;
    Clock& clock;
};
