#include "rtp/RtpMidiServer.h"

#include "support/PrivateNetwork.h"
#include "support/ServiceHarness.h"

#include <Poco/Environment.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// This thread's private network, joined by a veth pair to a second namespace
// held by a sleeping process; the resolver runs over there.
class TwoNamespaces : public testing::Test {
protected:
    void SetUp() override {
        if (!run("/usr/bin/python3 -c 'import zeroconf'")) GTEST_SKIP() << "python3-zeroconf is not installed";
        if (!qvtest::enterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
        holder = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/unshare", "-n", "/usr/bin/sleep", "120"});
        const std::string pid = std::to_string(holder->pid());
        inOther = "nsenter -t " + pid + " -n ";
        // unshare needs a moment before the new namespace is in place.
        bool linked = false;
        for (int i = 0; i < 50 && !linked; ++i) {
            std::this_thread::sleep_for(20ms);
            linked = run("ip link add qvmdns0 type veth peer name qvmdns1 netns " + pid);
        }
        ASSERT_TRUE(linked);
        ASSERT_TRUE(run("ip addr add 10.231.0.1/24 dev qvmdns0") && run("ip link set qvmdns0 up"));
        ASSERT_TRUE(run(inOther + "ip addr add 10.231.0.2/24 dev qvmdns1") && run(inOther + "ip link set qvmdns1 up") &&
                    run(inOther + "ip link set lo up"));
    }

    void TearDown() override {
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

    ChildProcess resolver({"/usr/bin/nsenter", "-t", std::to_string(holder->pid()), "-n", "/usr/bin/python3",
                           std::string(QV_FIXTURE_DIR) + "/mdns-browse.py", "25", "_apple-midi._udp.local.",
                           "_http._tcp.local."});
    ASSERT_TRUE(resolver.waitForStdoutLine("browsing", 10s)) << resolver.stderrText();
    const std::string target = host + "-midi.local.";
    const std::string rtp = "added\t_apple-midi._udp.local.\tDesk 1.2._apple-midi._udp.local.\t5006\t" + target +
                            "\t10.231.0.1\t";
    const std::string web = "added\t_http._tcp.local.\tQuorvanta MIDI @ " + host + "._http._tcp.local.\t9151\t" +
                            target + "\t10.231.0.1\tpath=/";
    ASSERT_TRUE(resolver.waitForStdoutLine(rtp, 10s)) << resolver.stdoutText() << resolver.stderrText();
    ASSERT_TRUE(resolver.waitForStdoutLine(web, 10s)) << resolver.stdoutText() << resolver.stderrText();

    server.stop();
    EXPECT_TRUE(resolver.waitForStdoutLine("removed\t_apple-midi._udp.local.\tDesk 1.2._apple-midi._udp.local.", 5s))
        << resolver.stdoutText();
    EXPECT_TRUE(resolver.waitForStdoutLine("removed\t_http._tcp.local.\tQuorvanta MIDI @ " + host, 5s))
        << resolver.stdoutText();
    resolver.signal(SIGTERM);
    resolver.waitExit(5s);
}
