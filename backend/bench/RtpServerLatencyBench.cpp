// Latency of the RTP-MIDI server on loopback, inside a private network: a peer's
// packet to the router callback on the server's thread, and sendMidi to the message
// in the hands of the peer's receiving thread; then the first figure between two npm
// rtpmidi sessions (warmed up, bundling off) for comparison, and the machine's own floor:
// a bare thread asleep in poll() woken by a loopback datagram, with nothing of ours between.
// Each side is warmed up first, and messages go a millisecond apart, as from a surface:
// each finds its receiver asleep.
#include "BenchFigure.h"
#include "core/MidiEventBus.h"
#include "rtp/RtpMidiServer.h"
#include "support/PrivateNetwork.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;
using PeerSession = rtpmidi::AppleMIDISession<rtpmidi::UdpSocket, RtpMidiSettings, rtpmidi::Platform>;

constexpr int kWarmUp = 300;
constexpr auto kGap = std::chrono::milliseconds(1);

double percentile(std::vector<double> us, double q) {
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<std::size_t>(static_cast<double>(us.size()) * q))];
}

void report(benchmark::State& state, const std::string& what, const std::vector<double>& us,
            const std::string& p99Goal = {}) {
    if (us.empty()) return;
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
    printFigure("RTP: " + what + ", p50", percentile(us, 0.5), "us");
    printFigure("RTP: " + what + ", p99", percentile(us, 0.99), "us", p99Goal);
}

// Our p50 from a peer's packet to the router callback, for the ratio to the npm pair's;
// and whether that ratio was measured.
double oursToRouterP50 = 0;
bool ratioMeasured = false;

// Spins until the counter moves past `before`; false after a second without.
bool awaitCount(const std::atomic<int>& count, int before) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(1);
    while (count.load(std::memory_order_acquire) == before)
        if (SteadyClock::now() > deadline) return false;
    return true;
}

// Warms the path up, then times one message per iteration (`once` gives its microseconds,
// or less than zero when it did not arrive).
template <class Once>
std::vector<double> timeEach(benchmark::State& state, Once once) {
    for (int i = 0; i < kWarmUp; ++i) once();
    std::vector<double> us;
    for (auto _ : state) {
        const double d = once();
        if (d < 0) {
            state.SkipWithError("a message did not arrive");
            break;
        }
        state.SetIterationTime(d / 1e6);
        us.push_back(d);
    }
    return us;
}

struct Rig {
    MidiEventBus bus;
    std::atomic<int> routed{0};
    std::atomic<SteadyClock::rep> routedAt{0};
    std::unique_ptr<RtpMidiServer> server;
    std::unique_ptr<PeerSession> peer;
    bool ok = false;

    Rig() {
        server = std::make_unique<RtpMidiServer>(&bus, 5006, 256, "Bench");
        // The time is taken on the server's thread, where the router would run.
        server->setMidiRouteCallback([this](int, const std::vector<unsigned char>&) {
            routedAt.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
            routed.fetch_add(1, std::memory_order_release);
        });
        peer = std::make_unique<PeerSession>("Peer", 5100);
        bool connected = false;
        peer->callbacks.connected = [&](uint32_t, const char*) { connected = true; };
        peer->callbacks.exception = [](uint32_t, rtpmidi::Exception) {};
        if (!server->start() || !peer->begin()) return;
        peer->sendInvite(htonl(INADDR_LOOPBACK), 5006, false);
        const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
        while (!connected && SteadyClock::now() < deadline) {
            peer->read();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ok = connected && !server->peers().empty();
        peer->callbacks.connected = nullptr;
    }
};

double sinceUs(SteadyClock::time_point t0, SteadyClock::rep at) {
    return std::chrono::duration<double, std::micro>(SteadyClock::time_point(SteadyClock::duration(at)) - t0).count();
}

void BM_PeerPacketToRouter(benchmark::State& state) {
    Rig rig;
    if (!rig.ok) return state.SkipWithError("no connection on loopback");
    const uint8_t note[3] = {0x90, 0x40, 0x64};
    auto once = [&] {
        const int before = rig.routed.load();
        const auto t0 = SteadyClock::now();
        {
            std::lock_guard<std::recursive_mutex> lock(rig.peer->mutex());
            rig.peer->flushMidiPacket(note, sizeof note, 0);
        }
        const bool arrived = awaitCount(rig.routed, before);
        rig.peer->read();  // answers the server's receiver feedback and syncs
        std::this_thread::sleep_for(kGap);
        return arrived ? sinceUs(t0, rig.routedAt.load(std::memory_order_relaxed)) : -1.0;
    };
    const auto us = timeEach(state, once);
    report(state, "a peer's packet to the router callback", us, "< 100");
    if (!us.empty()) oursToRouterP50 = percentile(us, 0.5);
}
BENCHMARK(BM_PeerPacketToRouter)->UseManualTime()->Iterations(2000);

// The hand-off every receiver on its own thread pays, measured the same way: what this
// machine gives before any code of ours runs.
void BM_BarePollWakeFloor(benchmark::State& state) {
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(5300);
    if (rx < 0 || tx < 0 || ::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (rx >= 0) ::close(rx);
        if (tx >= 0) ::close(tx);
        return state.SkipWithError("no loopback socket");
    }
    std::atomic<int> woken{0};
    std::atomic<SteadyClock::rep> wokenAt{0};
    std::atomic<bool> reading{true};
    std::thread receiver([&] {
        pollfd fd{rx, POLLIN, 0};
        char byte = 0;
        while (reading) {
            if (::poll(&fd, 1, 20) <= 0) continue;
            if (::recv(rx, &byte, 1, 0) < 0) continue;
            wokenAt.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
            woken.fetch_add(1, std::memory_order_release);
        }
    });
    auto once = [&] {
        const int before = woken.load();
        const auto t0 = SteadyClock::now();
        const char byte = 1;
        ::sendto(tx, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const bool arrived = awaitCount(woken, before);
        std::this_thread::sleep_for(kGap);
        return arrived ? sinceUs(t0, wokenAt.load(std::memory_order_relaxed)) : -1.0;
    };
    const auto us = timeEach(state, once);
    reading = false;
    receiver.join();
    ::close(rx);
    ::close(tx);
    report(state, "this machine's floor, a bare thread in poll() woken by a loopback datagram", us);
}
BENCHMARK(BM_BarePollWakeFloor)->UseManualTime()->Iterations(2000);

void BM_SendMidiToDatagram(benchmark::State& state) {
    Rig rig;
    if (!rig.ok) return state.SkipWithError("no connection on loopback");
    // The peer reads on a thread of its own, as a receiver would, and notes when each message is in its hands.
    std::atomic<int> received{0};
    std::atomic<SteadyClock::rep> receivedAt{0};
    rig.peer->callbacks.controlChange = [&](uint8_t, uint8_t, uint8_t) {
        receivedAt.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
        received.fetch_add(1, std::memory_order_release);
    };
    std::atomic<bool> reading{true};
    std::thread receiver([&] {
        pollfd fds[2] = {{rig.peer->controlSocket().fd(), POLLIN, 0}, {rig.peer->dataSocket().fd(), POLLIN, 0}};
        while (reading) {
            ::poll(fds, 2, 20);
            rig.peer->read();
        }
    });
    auto once = [&] {
        const int before = received.load();
        const auto t0 = SteadyClock::now();
        rig.server->sendMidi(256, {0xB0, 0x07, 0x40});
        const bool arrived = awaitCount(received, before);
        std::this_thread::sleep_for(kGap);
        return arrived ? sinceUs(t0, receivedAt.load(std::memory_order_relaxed)) : -1.0;
    };
    const auto us = timeEach(state, once);
    reading = false;
    receiver.join();
    report(state, "sendMidi to the peer's receiving thread", us);
}
BENCHMARK(BM_SendMidiToDatagram)->UseManualTime()->Iterations(2000);

// Two npm rtpmidi sessions, measured by tests-npm/rtpmidi-latency.js, for the ratio.
void BM_NpmRtpmidiPair(benchmark::State& state) {
    const std::string command =
        "cd " QV_SOURCE_ROOT "/tests-npm && node rtpmidi-latency.js 2000 2>/dev/null";
    for (auto _ : state) {
        FILE* pipe = ::popen(command.c_str(), "r");
        double median = 0, p99 = 0;
        int got = 0;
        char line[512];
        // The library logs its own lines on standard output too.
        while (pipe && got != 2 && std::fgets(line, sizeof line, pipe))
            got = std::sscanf(line, "median_us %lf p99_us %lf", &median, &p99);
        if (pipe) ::pclose(pipe);
        if (got != 2) return state.SkipWithError("npm rtpmidi pair did not run (tests-npm installed?)");
        state.counters["median_us"] = median;
        state.counters["p99_us"] = p99;
        printFigure("RTP: npm rtpmidi pair, one session's message to the other's handler, p50", median, "us");
        printFigure("RTP: npm rtpmidi pair, one session's message to the other's handler, p99", p99, "us");
        if (oursToRouterP50 > 0) {
            printFigure("RTP: npm rtpmidi pair's p50 over ours (a peer's packet to the router callback)",
                        median / oursToRouterP50, "x", ">= 4");
            ratioMeasured = true;
        }
    }
}
BENCHMARK(BM_NpmRtpmidiPair)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qvtest::enterPrivateNetwork()) {
        std::fprintf(stderr, "needs a private network namespace (root)\n");
        return 1;
    }
    const bool filtered =
        std::any_of(argv + 1, argv + argc, [](const char* a) { return std::strstr(a, "--benchmark_filter") == a; });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A goal without its figure must not pass unnoticed.
    if (!filtered && !ratioMeasured) {
        std::fprintf(stderr, "the ratio to the npm rtpmidi pair was not measured\n");
        return 1;
    }
    return 0;
}
