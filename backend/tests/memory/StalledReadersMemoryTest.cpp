/*
 * Measures the service's resident memory when live event-stream readers stop reading. It starts 32
 * fake DHD consoles with 80 faders each, lists them as cores in settings.json, launches the
 * service and waits until every console is connected. Eight StalledChannel connections then read
 * only their channel id and follow every console. A thread pushes a fader change to every console
 * each 20 ms while the main thread samples VmRSS every 200 ms for 12 s. The peak may rise at most
 * 64 MB above the baseline, and after the channels close memory must fall back to within 16 MB of
 * it.
 */
#include "support/FakeDhdConsole.h"
#include "support/ServiceHarness.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// 32 consoles followed by each of 8 channels gives 256 follows, all fed by the mover thread below.
constexpr int kConsoles = 32;
constexpr int kFaders = 80;
constexpr int kChannels = 8;

// The service's resident memory in MB, from /proc.
double residentMb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // VmRSS is given in kB: after the 6-character label, stod skips the padding and stops at "
    // kB", so "VmRSS:   51200 kB" gives 50.0 MB.
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    // -1 when no VmRSS line is read, as when the process is gone; the ASSERT_GT on the start value
    // catches that.
    return -1;
}

// A live channel whose reader takes in its opening and then nothing more: the service
// has lines to write that nobody reads.
struct StalledChannel {
    Poco::Net::StreamSocket socket{Poco::Net::SocketAddress::IPv4};
    std::string id;

    StalledChannel() {
        // A small receive buffer, set before connecting, lets unread lines back up into the
        // service after only a few kilobytes.
        socket.setReceiveBufferSize(4096);
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", 9151), Poco::Timespan(5, 0));
        socket.setReceiveTimeout(Poco::Timespan(5, 0));
        const std::string request = "GET /api/live/stream HTTP/1.1\r\nHost: 127.0.0.1:9151\r\nAccept: text/event-stream\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        std::string got;
        const std::string prefix = "event: channel\ndata: ";
        char buffer[512];
        // Reads up to 50 chunks of at most 512 bytes until the first channel event's data line is
        // complete; if the connection ends first, id stays empty, which the test asserts on.
        for (int reads = 0; reads < 50; ++reads) {
            const auto at = got.find(prefix);
            // The data line counts only once its closing newline has arrived; its JSON gives the
            // channel id, and nothing more is read from this socket afterwards.
            if (at != std::string::npos && got.find('\n', at + prefix.size()) != std::string::npos) {
                const std::string data = got.substr(at + prefix.size(), got.find('\n', at + prefix.size()) - at - prefix.size());
                id = Poco::JSON::Parser().parse(data).extract<Poco::JSON::Object::Ptr>()->getValue<std::string>("id");
                return;
            }
            const int n = socket.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) return;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

// Returns the HTTP status of a follow request, or 0 for a reply shorter than 13 bytes.
int follow(const std::string& channel, const std::string& core) {
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", 9151));
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    const std::string body = R"({"channel":")" + channel + R"(","core":")" + core + R"(","kind":"dhd"})";
    const std::string request = "POST /api/live/follow HTTP/1.1\r\nHost: 127.0.0.1:9151\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    char head[64] = {};
    const int n = socket.receiveBytes(head, sizeof head - 1);
    // The status code starts after "HTTP/1.1 " at offset 9: for "HTTP/1.1 200 OK" atoi reads 200
    // and stops at the space.
    return n > 12 ? std::atoi(head + 9) : 0;
}

}  // namespace

// Eight live channels that stopped reading, each following 32 consoles that send their
// whole fader list (80 faders, about 15 KB) on every change: the service stays within
// 64 MB of its start, and hands memory back once the channels are cut.
TEST(StalledReadersMemory, EightStalledChannelsOnBusyConsolesCostTensOfMegabytesAtMost) {
    TempDir library;
    const std::string data = hostDataDir(library.path());
    Poco::File(data).createDirectories();
    PrivateNamespace ns(library.path());
    std::vector<std::unique_ptr<FakeDhdConsole>> consoles;
    // The consoles are created inside ns.runInNetwork, the same namespace the service command is
    // built from, as are the channels below.
    ns.runInNetwork([&] {
        for (int c = 0; c < kConsoles; ++c) {
            consoles.push_back(std::make_unique<FakeDhdConsole>());
            for (int f = 1; f <= kFaders; ++f)
                consoles.back()->setFaderObject(
                    f, R"({"label":"Channel )" + std::to_string(f) +
                           R"(","fader":-10.0,"on":true,"pfl1":false,"mute":false,"_colour":[255,0,0],"meter":{"_input":[-12.5,-14]}})");
        }
    });
    // Each console becomes a core "desk<c>" at its host and port; follow() names the cores by
    // these ids.
    std::string cores;
    for (int c = 0; c < kConsoles; ++c)
        cores += std::string(c ? "," : "") + R"({"id":"desk)" + std::to_string(c) + R"(","host":")" +
                 consoles[static_cast<std::size_t>(c)]->hostPort() + R"(","connMode":"dhd"})";
    writeFile(data + "/settings.json", R"({"cores":[)" + cores + "]}");

    ChildProcess svc(serviceCommand(ns));
    ASSERT_TRUE(svc.waitForStdoutLine(kServiceStartLine, 30s)) << svc.stderrText();
    // Waits until every console reports an open connection from the service.
    ASSERT_TRUE(waitUntil([&] {
        for (auto& console : consoles)
            if (console->openConnection() == 0) return false;
        return true;
    })) << "every console connected";
    // The baseline is taken only after the first fader lists arrive, so the startup cost isn't
    // counted against the channels.
    std::this_thread::sleep_for(2s);  // the cores' first fader lists read
    const double start = residentMb(svc.pid());
    ASSERT_GT(start, 0);

    std::vector<std::unique_ptr<StalledChannel>> channels;
    ns.runInNetwork([&] {
        for (int i = 0; i < kChannels; ++i) {
            channels.push_back(std::make_unique<StalledChannel>());
            ASSERT_FALSE(channels.back()->id.empty()) << "channel " << i;
            // Each channel follows all 32 consoles, 256 follow requests in all, and each must
            // answer 200.
            for (int c = 0; c < kConsoles; ++c) ASSERT_EQ(follow(channels.back()->id, "desk" + std::to_string(c)), 200);
        }
    });
    // An ASSERT inside the lambda only leaves the lambda, so this check stops the test if channel
    // setup ended early.
    ASSERT_EQ(channels.size(), static_cast<std::size_t>(kChannels));

    // Every console moves a fader every 20 ms for 12 s; the service's peak is what counts.
    std::atomic<bool> busy{true};
    std::thread mover([&] {
        // Step n moves fader n % 80 + 1 to the level -(n % 60) on every console, so each push
        // carries a changed level to all followers.
        for (int step = 0; busy; ++step) {
            for (auto& console : consoles)
                console->pushUpdate(step % kFaders + 1, R"({"fader":)" + std::to_string(-(step % 60)) + "}");
            std::this_thread::sleep_for(20ms);
        }
    });
    double peak = start;
    // Samples resident memory every 200 ms for 12 s, keeping the highest value seen.
    for (auto end = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < end;) {
        peak = std::max(peak, residentMb(svc.pid()));
        std::this_thread::sleep_for(200ms);
    }
    busy = false;
    mover.join();
    EXPECT_LE(peak - start, 64.0) << "from " << start << " MB";

    // Destroying the channels closes their sockets, ending the stalled streams.
    channels.clear();
    double after = peak;
    // Polls for up to 10 s until memory is back within 16 MB of the start; the result is ignored
    // because the check below reports the last sample.
    waitUntil([&] {
        after = residentMb(svc.pid());
        return after - start <= 16.0;
    }, 10s);
    EXPECT_LE(after - start, 16.0) << "memory handed back after the channels were cut";
    std::printf("eight stalled channels on %d busy consoles: service %.0f MB at start, %.0f MB at most, %.0f MB after\n",
                kConsoles, start, peak, after);
}
