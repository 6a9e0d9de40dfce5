// Latency of the RTP-MIDI server on loopback, inside a private network:
// a peer's packet to the router callback, and sendMidi to the datagram at the
// peer; then the same first figure between two npm rtpmidi sessions.
#include "core/MidiEventBus.h"
#include "rtp/RtpMidiServer.h"
#include "support/PrivateNetwork.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using PeerSession = rtpmidi::AppleMIDISession<rtpmidi::UdpSocket, RtpMidiSettings, rtpmidi::Platform>;

void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

struct Rig {
    MidiEventBus bus;
    std::atomic<int> routed{0};
    std::unique_ptr<RtpMidiServer> server;
    std::unique_ptr<PeerSession> peer;
    bool ok = false;

    Rig() {
        server = std::make_unique<RtpMidiServer>(&bus, 5006, 256, "Bench");
        server->setMidiRouteCallback([this](int, const std::vector<unsigned char>&) { ++routed; });
        peer = std::make_unique<PeerSession>("Peer", 5100);
        bool connected = false;
        peer->callbacks.connected = [&](uint32_t, const char*) { connected = true; };
        peer->callbacks.exception = [](uint32_t, rtpmidi::Exception) {};
        if (!server->start() || !peer->begin()) return;
        peer->sendInvite(htonl(INADDR_LOOPBACK), 5006, false);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!connected && Clock::now() < deadline) {
            peer->read();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ok = connected && !server->peers().empty();
        peer->callbacks.connected = nullptr;
    }
};

void BM_PeerPacketToRouter(benchmark::State& state) {
    Rig rig;
    if (!rig.ok) return state.SkipWithError("no connection on loopback");
    std::vector<double> us;
    const uint8_t note[3] = {0x90, 0x40, 0x64};
    for (auto _ : state) {
        const int before = rig.routed.load();
        const auto t0 = Clock::now();
        {
            std::lock_guard<std::recursive_mutex> lock(rig.peer->mutex());
            rig.peer->flushMidiPacket(note, sizeof note, 0);
        }
        while (rig.routed.load() == before) {
        }
        const std::chrono::duration<double> d = Clock::now() - t0;
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
        rig.peer->read();  // answers the server's receiver feedback and syncs
    }
    report(state, us);
}
BENCHMARK(BM_PeerPacketToRouter)->UseManualTime()->Iterations(2000);

void BM_SendMidiToDatagram(benchmark::State& state) {
    Rig rig;
    if (!rig.ok) return state.SkipWithError("no connection on loopback");
    std::vector<double> us;
    pollfd fd{rig.peer->dataSocket().fd(), POLLIN, 0};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        rig.server->sendMidi(256, {0xB0, 0x07, 0x40});
        ::poll(&fd, 1, 1000);
        const std::chrono::duration<double> d = Clock::now() - t0;
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
        rig.peer->read();
    }
    report(state, us);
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
    }
}
BENCHMARK(BM_NpmRtpmidiPair)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qvtest::enterPrivateNetwork()) {
        std::fprintf(stderr, "needs a private network namespace (root)\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
