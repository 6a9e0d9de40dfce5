// The control API's pushes: 8 subscribed clients while the 64 favourite faders of a fake
// console each change 10 times a second. Counts the update frames and fader changes pushed
// per second, the console changes that never reached a client (neither their value nor a
// later one of the same fader), and the latency from the console sending a change to the
// first update frame that shows it or a later value (p50, p99). Goal: nothing lost, p99
// within one push period (200 ms) plus 10 ms.
#include "BenchFigure.h"

#include "console/DhdManager.h"
#include "control/WsControlServer.h"
#include "stores/MapperPresetStore.h"
#include "stores/MatrixStore.h"
#include "stores/SettingsStore.h"
#include "support/FakeDhdConsole.h"
#include "support/TempDir.h"
#include "support/WsTestClient.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Poco::JSON::Object;

namespace {

constexpr int kFaders = 64;
constexpr int kClients = 8;
constexpr auto kChangePeriod = 100ms;  // per fader
constexpr auto kRun = 10s;
constexpr auto kSettle = 1s;

// Change k of a fader sets this level; the level tells the change back.
double levelOf(int change) { return -1.0 - 0.1 * change; }
int changeOf(double level) { return static_cast<int>(std::lround((-1.0 - level) / 0.1)); }

struct Change {
    Steady::time_point sent{};
};

// What one client saw: per fader the highest change delivered, and per change when.
struct Seen {
    std::mutex lock;
    std::vector<int> highest = std::vector<int>(kFaders + 1, -1);
    std::vector<std::vector<Steady::time_point>> at =
        std::vector<std::vector<Steady::time_point>>(kFaders + 1);
    long frames = 0;
    long entries = 0;
    std::vector<Steady::time_point> frameTimes;
};

void follow(WsTestClient& client, Seen& seen, const std::atomic<bool>& done) {
    Poco::JSON::Parser parser;
    while (!done) {
        auto frame = client.receive(200ms);
        if (!frame) continue;
        if (frame->flags == 0) return;
        const auto now = Steady::now();
        parser.reset();
        Object::Ptr msg;
        try {
            msg = parser.parse(frame->payload).extract<Object::Ptr>();
        } catch (const Poco::Exception&) {
            continue;
        }
        if (msg->optValue<std::string>("method", "") != "update") continue;
        auto faders =
            msg->getObject("payload")->getObject("audio")->getObject("mixers")->getObject("0")->getObject("faders");
        std::lock_guard<std::mutex> guard(seen.lock);
        ++seen.frames;
        seen.frameTimes.push_back(now);
        for (const auto& [id, value] : *faders) {
            auto row = value.extract<Object::Ptr>();
            if (!row->has("fader")) continue;
            ++seen.entries;
            const int fader = std::stoi(id);
            const int change = changeOf(row->getValue<double>("fader"));
            // Every change up to this one is now shown (or superseded) at this client.
            auto& at = seen.at[fader];
            if (static_cast<int>(at.size()) <= change) at.resize(change + 1, Steady::time_point{});
            for (int k = seen.highest[fader] + 1; k <= change; ++k) at[k] = now;
            seen.highest[fader] = std::max(seen.highest[fader], change);
        }
    }
}

void BM_ControlApiPushes(benchmark::State& state) {
    Poco::Logger::root().setLevel(Poco::Message::PRIO_ERROR);
    Poco::Logger::get("DhdClient").setLevel(Poco::Message::PRIO_ERROR);
    TempDir dir;
    SettingsStore settings(dir.file("settings.json"));
    MatrixStore matrix(dir.file("matrix.json"));
    MapperPresetStore presets(dir.file("Presets"));
    FakeDhdConsole console;
    console.clearFaders();
    for (int i = 1; i <= kFaders; ++i)
        console.setFaderObject(i, R"({"label":"Ch )" + std::to_string(i) + R"(","fader":-50,"on":true})");
    CoreRecord desk;
    desk.id = "desk";
    desk.host = console.hostPort();
    settings.upsert(desk);
    for (int i = 1; i <= kFaders; ++i) matrix.setFavorite("desk", i, true);
    DhdManager dhd;
    auto client = dhd.getOrCreate("desk", console.hostPort(), "").client;
    if (!console.waitFor([&] { return client->snapshot().size() == kFaders; }, 5s)) {
        state.SkipWithError("the console's faders did not arrive");
        return;
    }
    const int port = freeLoopbackPort();
    WsControlServer server(port, "", &matrix, &settings, &dhd, &presets, nullptr);
    server.start();

    std::vector<std::unique_ptr<WsTestClient>> clients;
    std::vector<std::unique_ptr<Seen>> seen;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<WsTestClient>(port));
        if (!clients.back()->request(R"({"method":"subscribe","msgID":1,"path":"/audio/mixers/0/faders"})")) {
            state.SkipWithError("subscribe failed");
            return;
        }
        seen.push_back(std::make_unique<Seen>());
    }

    std::vector<std::vector<Change>> changes(kFaders + 1);
    std::mutex changesLock;
    int sentChanges = 0;
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int c = 0; c < kClients; ++c)
            readers.emplace_back([&, c] { follow(*clients[c], *seen[c], done); });

        // Each fader in turn, spread evenly over the change period.
        const auto start = Steady::now();
        const auto step = std::chrono::duration_cast<Steady::duration>(kChangePeriod) / kFaders;
        auto next = start;
        for (int n = 0; Steady::now() - start < kRun; ++n) {
            const int fader = n % kFaders + 1;
            const int change = n / kFaders;
            {
                std::lock_guard<std::mutex> guard(changesLock);
                changes[fader].emplace_back();
            }
            console.pushUpdate(fader, R"({"fader":)" + std::to_string(levelOf(change)) + "}",
                               [&changes, &changesLock, fader, change] {
                                   std::lock_guard<std::mutex> guard(changesLock);
                                   changes[fader][change].sent = Steady::now();
                               });
            ++sentChanges;
            next += step;
            std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(kSettle);
        done = true;
        for (auto& r : readers) r.join();
    }
    server.stop();

    // Latency of every change at every client; a change no client frame ever covered is lost.
    std::vector<double> latencyMs;
    long lost = 0, frames = 0, entries = 0;
    for (auto& s : seen) {
        frames += s->frames;
        entries += s->entries;
        for (int fader = 1; fader <= kFaders; ++fader)
            for (std::size_t k = 0; k < changes[fader].size(); ++k) {
                if (static_cast<int>(k) > s->highest[fader]) {
                    ++lost;
                    continue;
                }
                latencyMs.push_back(
                    std::chrono::duration<double, std::milli>(s->at[fader][k] - changes[fader][k].sent).count());
            }
    }
    std::sort(latencyMs.begin(), latencyMs.end());
    // The time between two update frames of one client: the server's push period as it runs.
    std::vector<double> gapsMs;
    for (auto& s : seen)
        for (std::size_t i = 1; i < s->frameTimes.size(); ++i)
            gapsMs.push_back(std::chrono::duration<double, std::milli>(s->frameTimes[i] - s->frameTimes[i - 1]).count());
    std::sort(gapsMs.begin(), gapsMs.end());
    auto pct = [](const std::vector<double>& sorted, double p) {
        return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(sorted.size() * p))];
    };
    const double seconds = std::chrono::duration<double>(kRun).count();
    state.counters["console_changes/s"] = sentChanges / seconds;
    state.counters["update_frames/s"] = frames / seconds;
    state.counters["fader_entries/s"] = entries / seconds;
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["p50_ms"] = pct(latencyMs, 0.50);
    state.counters["p99_ms"] = pct(latencyMs, 0.99);
    state.counters["push_gap_p99_ms"] = pct(gapsMs, 0.99);
    state.counters["max_ms"] = latencyMs.empty() ? 0.0 : latencyMs.back();
    std::printf("%d console changes/s; to %d clients: %.1f update frames/s and %.0f fader entries/s in all; "
                "%ld of %zu client deliveries lost; latency p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
                "frames %.1f ms apart (p50), %.1f ms (p99)\n",
                static_cast<int>(sentChanges / seconds), kClients, frames / seconds, entries / seconds, lost,
                latencyMs.size() + static_cast<std::size_t>(lost), pct(latencyMs, 0.50), pct(latencyMs, 0.99),
                latencyMs.empty() ? 0.0 : latencyMs.back(), pct(gapsMs, 0.50), pct(gapsMs, 0.99));
    printFigure("control API pushes, 8 clients x 64 faders at 10/s: changes never pushed", static_cast<double>(lost), "",
                "== 0");
    printFigure("control API pushes, 8 clients x 64 faders at 10/s: change to client p99", pct(latencyMs, 0.99), "ms",
                "<= 210");
}
BENCHMARK(BM_ControlApiPushes)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
