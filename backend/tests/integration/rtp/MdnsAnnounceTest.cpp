/*
 * Checks mDNS announcing on Linux by building a second network namespace, joined to this one by
 * veth pairs, and listening from the far side. The fixture starts a sleeping process in a fresh
 * namespace, links it over qvmdns0/qvmdns1, and waits until both ends are operationally up. The
 * first test runs a Python zeroconf browser over there and expects the server's two services to
 * appear and later be withdrawn. The parameterised test opens a multicast socket over there from a
 * thread moved in with setns. It counts start-up announcements on each link, then checks that a
 * query sent on one link is answered only on that link.
 */
#include "rtp/MdnsAdvertiser.h"
#include "rtp/RtpMidiServer.h"

#include "support/RequirePart.h"
#include "support/ServiceHarness.h"
#include "support/WaitUntil.h"

#include <Poco/Environment.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <thread>
#include <vector>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

// Succeeds only when the command exits with status 0: std::system returns the raw wait status,
// which is zero exactly then. Output is discarded, so a failing ip command shows only as false.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Whether a link is operationally up: only then does the kernel pass its packets on
// (a link just set up drops them for a while, longer on a busy machine).
bool operUp(const std::string& prefix, const std::string& dev) {
    // grep -q exits 0 on a match, so this is true once the one-line listing reports state UP. The
    // prefix lets the same check run through nsenter in the other namespace.
    return run(prefix + "ip -o link show dev " + dev + " | grep -q 'state UP'");
}

// This thread's private network, joined by a veth pair to a second namespace
// held by a sleeping process; the resolver runs over there.
class TwoNamespaces : public testing::Test {
protected:
    void SetUp() override {
        QV_REQUIRE_PART(qvtest::missingPythonModule("zeroconf", "python3-zeroconf"));
        QV_REQUIRE_PART(qvtest::missingPrivateNetwork());
        holder = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/unshare", "-n", "/usr/bin/sleep", "120"});
        const std::string pid = std::to_string(holder->pid());
        // Prefix that runs a command inside the holder's network namespace; every setup step over
        // there goes through it.
        inOther = "nsenter -t " + pid + " -n ";
        // unshare needs a moment before the new namespace is in place; until then the
        // holder is still in ours, and a link handed to it would stay here.
        const auto netns = [](const std::string& link) {
            // readlink does not terminate its output, so the zeroed buffer and the size less one
            // keep a trailing zero. A failed read gives an empty string, which the wait below
            // never accepts.
            char target[128] = {0};
            return ::readlink(link.c_str(), target, sizeof target - 1) > 0 ? std::string(target) : std::string();
        };
        const std::string ours = netns("/proc/thread-self/ns/net");
        ASSERT_TRUE(waitUntil([&] {
            const std::string theirs = netns("/proc/" + pid + "/ns/net");
            return !theirs.empty() && theirs != ours;
        }));
        // The peer end is created straight into the holder's namespace by its pid, so only qvmdns0
        // stays here.
        ASSERT_TRUE(run("ip link add qvmdns0 type veth peer name qvmdns1 netns " + pid));
        ASSERT_TRUE(run("ip addr add 10.231.0.1/24 dev qvmdns0") && run("ip link set qvmdns0 up"));
        ASSERT_TRUE(run(inOther + "ip addr add 10.231.0.2/24 dev qvmdns1") && run(inOther + "ip link set qvmdns1 up") &&
                    run(inOther + "ip link set lo up"));
        // Without waiting for operational state, the first multicast packets could still be
        // dropped on a freshly raised link.
        ASSERT_TRUE(waitUntil([&] { return operUp("", "qvmdns0") && operUp(inOther, "qvmdns1"); }));
    }

    // Runs fn on a thread inside the other namespace.
    void inOtherNetwork(const std::function<void()>& fn) {
        // setns changes only the calling thread, so a throwaway thread leaves the test thread
        // where it was. A failing ASSERT inside returns from this lambda and skips fn. join runs
        // before the captured references go away.
        std::thread worker([&] {
            const int fd = ::open(("/proc/" + std::to_string(holder->pid()) + "/ns/net").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            fn();
        });
        worker.join();
    }

    void TearDown() override {
        // Killing the only process in the other namespace ends that namespace, and its veth ends
        // with it.
        if (holder) holder->signal(SIGKILL), holder->waitExit(2s);
    }

    std::unique_ptr<ChildProcess> holder;
    std::string inOther;
};

}  // namespace

TEST_F(TwoNamespaces, ResolverFindsBothServicesAndSeesThemWithdrawn) {
    const std::string host = RtpMidiServer::hostNameFrom(Poco::Environment::nodeName());
    RtpMidiServer server(nullptr, 5006, 256, "Desk 1.2");
    ASSERT_TRUE(server.start());
    server.announceHttp(9151);

    // Running through nsenter puts the browser over there, so everything it resolves must arrive
    // over the veth pair from 10.231.0.1.
    ChildProcess resolver({"/usr/bin/nsenter", "-t", std::to_string(holder->pid()), "-n", "/usr/bin/python3",
                           std::string(QV_FIXTURE_DIR) + "/mdns-browse.py", "25", "_apple-midi._udp.local.",
                           "_http._tcp.local."});
    // Waiting for this line first means no announcement is missed before the browser listens.
    ASSERT_TRUE(resolver.waitForStdoutLine("browsing", kWaitDeadline)) << resolver.stderrText();
    const std::string target = host + "-midi.local.";
    // Expected tab-separated lines hold event, service type, instance name, port, target host,
    // address and text record. Port 5006 and "Desk 1.2" come from the constructor, and 9151 comes
    // from announceHttp.
    const std::string rtp = "added\t_apple-midi._udp.local.\tDesk 1.2._apple-midi._udp.local.\t5006\t" + target +
                            "\t10.231.0.1\t";
    const std::string web = "added\t_http._tcp.local.\tQuorvanta MIDI @ " + host + "._http._tcp.local.\t9151\t" +
                            target + "\t10.231.0.1\tpath=/";
    ASSERT_TRUE(resolver.waitForStdoutLine(rtp, kWaitDeadline)) << resolver.stdoutText() << resolver.stderrText();
    ASSERT_TRUE(resolver.waitForStdoutLine(web, kWaitDeadline)) << resolver.stdoutText() << resolver.stderrText();

    // Stopping must withdraw both services; only the start of each removal line is matched.
    server.stop();
    EXPECT_TRUE(resolver.waitForStdoutLine("removed\t_apple-midi._udp.local.\tDesk 1.2._apple-midi._udp.local.",
                                           kWaitDeadline))
        << resolver.stdoutText();
    EXPECT_TRUE(resolver.waitForStdoutLine("removed\t_http._tcp.local.\tQuorvanta MIDI @ " + host, kWaitDeadline))
        << resolver.stdoutText();
    resolver.signal(SIGTERM);
    resolver.waitExit(5s);
}

// The A record addresses of the responses heard, one per response, until `enough`
// holds for them or the deadline passes; then for `quiet` longer, so that one
// too many shows.
std::vector<std::string> responses(int fd, const std::function<bool(const std::vector<std::string>&)>& enough,
                                   std::chrono::milliseconds quiet) {
    std::vector<std::string> addresses;
    // Fixed byte run searched for in each packet; only its first match is read, so each response
    // yields at most one address.
    const uint8_t aRecord[] = {0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x11, 0x94, 0x00, 0x04};
    auto deadline = std::chrono::steady_clock::now() + kWaitDeadline;
    bool complete = false;
    while (std::chrono::steady_clock::now() < deadline) {
        // Once enough holds, the deadline moves to now plus quiet. With quiet 0 the loop ends at
        // once; with 500 ms an extra response still gets recorded. complete stops the deadline
        // from moving again.
        if (!complete && enough(addresses)) {
            complete = true;
            deadline = std::chrono::steady_clock::now() + quiet;
        }
        pollfd p{fd, POLLIN, 0};
        // The 20 ms poll lets the loop re-check the deadline even when nothing arrives.
        if (::poll(&p, 1, 20) <= 0) continue;
        uint8_t buf[9000];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Packets shorter than 12 bytes, or with the top bit of their third byte clear, are
        // skipped. This also drops the test's own query looped back to this socket.
        if (n < 12 || (buf[2] & 0x80) == 0) continue;
        const uint8_t* end = buf + n;
        const uint8_t* at = std::search(static_cast<const uint8_t*>(buf), end, std::begin(aRecord), std::end(aRecord));
        // std::search returns end when the run is absent, so this one check rejects both a missing
        // run and one cut off before its four bytes.
        if (at + sizeof aRecord + 4 > end) continue;
        at += sizeof aRecord;
        addresses.push_back(std::to_string(at[0]) + "." + std::to_string(at[1]) + "." + std::to_string(at[2]) + "." +
                            std::to_string(at[3]));
    }
    return addresses;
}

std::size_t occurrences(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<std::size_t>(std::count(list.begin(), list.end(), item));
}

// One or two announcers on each of two interfaces: a query is answered by every announcer, once,
// on the interface it came in on.
class QueryOnTwoInterfaces : public TwoNamespaces, public testing::WithParamInterface<int> {};

TEST_P(QueryOnTwoInterfaces, IsAnsweredOnThatInterfaceOnly) {
    ASSERT_TRUE(run("ip link add qvmdns2 type veth peer name qvmdns3 netns " + std::to_string(holder->pid())));
    ASSERT_TRUE(run("ip addr add 10.232.0.1/24 dev qvmdns2") && run("ip link set qvmdns2 up"));
    ASSERT_TRUE(run(inOther + "ip addr add 10.232.0.2/24 dev qvmdns3") && run(inOther + "ip link set qvmdns3 up"));
    ASSERT_TRUE(waitUntil([&] { return operUp("", "qvmdns2") && operUp(inOther, "qvmdns3"); }));

    // The listener, made over there before anything announces, so it hears every announcement.
    int fd = -1;
    int outIndex = 0;
    // The socket is made over there and stays in that namespace after the thread leaves, so the
    // test thread can use it directly. It joins the group on both local addresses to hear either
    // link.
    inOtherNetwork([&] {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(5353);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        for (const char* local : {"10.231.0.2", "10.232.0.2"}) {
            ip_mreq join{};
            join.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
            join.imr_interface.s_addr = inet_addr(local);
            ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
        }
        // Looked up over there, since qvmdns3 exists only in that namespace; it later chooses the
        // link the query leaves on.
        outIndex = static_cast<int>(if_nametoindex("qvmdns3"));
    });
    ASSERT_GE(fd, 0);
    // Closes the socket however the test ends, including on a failed ASSERT below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    ASSERT_GT(outIndex, 0);

    MdnsAdvertiser advertiser("Desk", "studio-midi", 5006, "_apple-midi._udp", {}, Poco::Logger::get("RtpMidiServer"));
    MdnsAdvertiser web("Web", "studio-midi", 9151, "_http._tcp", {"path=/"}, Poco::Logger::get("RtpMidiServer"));
    advertiser.start();
    ASSERT_EQ(advertiser.interfaceCount(), 2u);
    // With parameter 2 a second announcer doubles every expected count.
    if (GetParam() == 2) web.start();

    // Three start-up announcements per announcer and interface; an answer waits a second after the last.
    const std::size_t announcements = 3u * static_cast<std::size_t>(GetParam());
    const auto early = responses(
        fd,
        [&](const auto& heard) {
            return occurrences(heard, "10.231.0.1") >= announcements && occurrences(heard, "10.232.0.1") >= announcements;
        },
        std::chrono::milliseconds(0));
    // Exactly the expected count must arrive on the second link, e.g. 6 with two announcers; the
    // first link only needs at least that many.
    ASSERT_EQ(occurrences(early, "10.232.0.1"), announcements) << testing::PrintToString(early);
    std::this_thread::sleep_for(1100ms);

    ip_mreqn out{};
    out.imr_ifindex = outIndex;
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out), 0);
    const uint8_t query[] = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 'D', 'e', 's', 'k', 0, 0, 0xFF, 0, 1};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr.s_addr = inet_addr("224.0.0.251");
    ASSERT_EQ(::sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&group), sizeof group),
              static_cast<ssize_t>(sizeof query));
    // Collects one answer per announcer, then 500 ms more, so that a duplicate or an answer on the
    // other link would show.
    const auto heard = responses(
        fd, [&](const auto& got) { return got.size() >= static_cast<std::size_t>(GetParam()); }, 500ms);
    EXPECT_EQ(heard, std::vector<std::string>(GetParam(), "10.232.0.1")) << "heard before the query: "
                                                             << testing::PrintToString(early);
}

INSTANTIATE_TEST_SUITE_P(Announcers, QueryOnTwoInterfaces, testing::Values(1, 2));
