// Messages per second through the router to a routed USB output; and, in one private
// JACK server, what the route adds: one source joined directly to one sink and routed
// by the service (its USB endpoint, router and global bus wired as in the service) to
// another, side by side, with the latency of both paths, what the route added to each
// message, their losses and the CPU the service's threads spend per routed message.
#include "BenchFigure.h"
#include "ProcTasks.h"
#include "core/MidiEventBus.h"
#include "core/MidiIoWorker.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/JackServer.h"

#include <Poco/Logger.h>
#include <benchmark/benchmark.h>
#include <jack/jack.h>

#include <atomic>
#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace {
void BM_RouteUsbToRoutedOutput(benchmark::State& state) {
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    Poco::Logger::get("MidiRouter").setLevel(Poco::Message::PRIO_WARNING);
    auto ports = std::make_shared<MemoryMidiPorts>();
    ports->addInput("Desk A");
    ports->addInput("Desk B");
    ports->addOutput("Desk A");
    ports->addOutput("Desk B");
    ports->setRecordSent(false);
    MidiUsb usb(ports);
    MidiRouter router(ports);
    router.setUsb(&usb);
    router.setRoute(0, 1);
    const std::vector<unsigned char> fader{0xE0, 0x12, 0x40};
    for (auto _ : state) router.routeUsb(0, fader);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    if (ports->sentCount() != static_cast<std::size_t>(state.iterations())) state.SkipWithError("messages lost");
}
BENCHMARK(BM_RouteUsbToRoutedOutput);

using SteadyClock = std::chrono::steady_clock;

constexpr int kMessages = 3000;  // one a millisecond
constexpr auto kGrace = std::chrono::milliseconds(200);

// A plain client of the server, never activated: its period, full port names and a direct connection.
class JackGraph {
public:
    JackGraph() : client(jack_client_open("Bench Graph", JackNoStartServer, nullptr)) {}
    ~JackGraph() {
        if (client) jack_client_close(client);
    }
    bool ok() const { return client != nullptr; }
    double periodUs() const { return 1e6 * jack_get_buffer_size(client) / jack_get_sample_rate(client); }
    // The full name of the MIDI port with that short name and direction (JackPortIsOutput: a source).
    std::string port(const std::string& name, unsigned long direction) const {
        std::string found;
        const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, direction);
        for (const char** p = ports; p && *p; ++p) {
            const std::string full = *p;
            if (full.substr(full.find(':') + 1) == name) found = full;
        }
        if (ports) jack_free(ports);
        return found;
    }
    bool connect(const std::string& from, const std::string& to) const {
        return !from.empty() && !to.empty() && jack_connect(client, from.c_str(), to.c_str()) == 0;
    }

private:
    jack_client_t* client;
};

// The RtMidi port layer, counting the thread CPU of every input delivery: the USB
// endpoint, its event line on the bus, the router and the send of a routed message
// all run inside it, on the input's JACK thread.
class TimedPorts : public MidiPortLayer {
public:
    explicit TimedPorts(std::shared_ptr<MidiPortLayer> inner) : inner(std::move(inner)) {}
    std::vector<std::string> inputNames() override { return inner->inputNames(); }
    std::vector<std::string> outputNames() override { return inner->outputNames(); }
    std::vector<MidiOutputState> outputStates() override { return inner->outputStates(); }
    Opened<MidiInputPort> openInput(unsigned index, const std::string& localName, InputHandler handler) override {
        return inner->openInput(index, localName, [this, handler](const MidiBytes& bytes) {
            const long long t0 = threadCpuNs();
            handler(bytes);
            spentNs += threadCpuNs() - t0;
        });
    }
    Opened<MidiOutputPort> openOutput(unsigned index, const std::string& localName) override {
        return inner->openOutput(index, localName);
    }

    std::atomic<long long> spentNs{0};

private:
    static long long threadCpuNs() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec * 1'000'000'000LL + t.tv_nsec;
    }
    std::shared_ptr<MidiPortLayer> inner;
};

// Latency of each numbered note-on that arrived, by its number; the rest were lost.
std::map<int, double> arrivals(JackVirtualDevice& sink, const std::vector<SteadyClock::time_point>& sent) {
    std::map<int, double> us;
    const auto messages = sink.received();
    const auto times = sink.arrivalTimes();
    for (std::size_t k = 0; k < messages.size() && k < times.size(); ++k) {
        if (messages[k].size() != 3 || messages[k][0] != 0x90) continue;
        const int i = (messages[k][1] << 7) | messages[k][2];
        if (i < static_cast<int>(sent.size()) && !us.count(i))
            us[i] = std::chrono::duration<double, std::micro>(times[k] - sent[i]).count();
    }
    return us;
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * q))];
}

void BM_JackSourceToSinkLatency(benchmark::State& state) {
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    // Real-time, as a studio runs it, or the machine's load would be measured; without the right, as tests run it.
    auto jack = std::make_unique<JackServer>(JackServer::Options{true});
    if (!jack->running()) jack = std::make_unique<JackServer>();
    if (!jack->running()) {
        state.SkipWithError(("JACK server unavailable: " + jack->failure()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    JackVirtualDevice source("Bench Source");
    JackVirtualDevice direct("Bench Direct");
    JackVirtualDevice sink("Bench Sink");
    JackGraph graph;
    if (!graph.ok() || !graph.connect(graph.port("Bench Source", JackPortIsOutput),
                                      graph.port("Bench Direct", JackPortIsInput))) {
        state.SkipWithError("the direct connection could not be made");
        for (auto _ : state) {
        }
        return;
    }
    const std::set<int> peerThreads = proctasks::threadIds();

    // The service's side, as the service wires it.
    MidiEventBus bus;
    auto ports = std::make_shared<TimedPorts>(std::make_shared<RtMidiPortLayer>(RtMidiPortLayer::Api::jack));
    MidiUsb usb(ports);
    MidiRouter router(ports);
    router.setUsb(&usb);
    usb.setBus(&bus);
    usb.start([&router](int port, const std::vector<unsigned char>& bytes) { router.routeUsb(port, bytes); });
    const auto ins = usb.inputNames();
    const int from = static_cast<int>(std::find(ins.begin(), ins.end(), "Bench Source") - ins.begin());
    const int to = static_cast<int>(std::find(ins.begin(), ins.end(), "Bench Sink") - ins.begin());
    router.setRoute(from, to);
    // Both paths carry a message before the measurement starts.
    for (int tries = 0; tries < 100 && (sink.received().empty() || direct.received().empty()); ++tries) {
        source.send({0xB0, 0x07, 0x40});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::set<int> serviceThreads;
    for (int id : proctasks::threadIds())
        if (!peerThreads.count(id)) serviceThreads.insert(id);

    std::vector<SteadyClock::time_point> sent(kMessages);
    double runCpu = 0, runSpan = 0, deliveryCpu = 0;
    for (auto _ : state) {
        const auto runStart = SteadyClock::now();
        const double cpu0 = proctasks::cpuSeconds(serviceThreads);
        ports->spentNs = 0;
        for (int i = 0; i < kMessages; ++i) {
            sent[i] = SteadyClock::now();
            source.send({0x90, static_cast<unsigned char>((i >> 7) & 0x7F), static_cast<unsigned char>(i & 0x7F)});
            std::this_thread::sleep_until(sent[i] + std::chrono::milliseconds(1));
        }
        // A lost message is counted, not waited for.
        const auto last = SteadyClock::now();
        while (SteadyClock::now() < last + kGrace &&
               (arrivals(sink, sent).size() < kMessages || arrivals(direct, sent).size() < kMessages))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        runCpu = proctasks::cpuSeconds(serviceThreads) - cpu0;
        deliveryCpu = static_cast<double>(ports->spentNs.load()) / 1e9;
        runSpan = std::chrono::duration<double>(SteadyClock::now() - runStart).count();
    }
    usb.stop();
    router.stop();

    const auto routed = arrivals(sink, sent);
    const auto joined = arrivals(direct, sent);
    std::vector<double> routedUs, directUs;
    for (const auto& [i, us] : routed) routedUs.push_back(us);
    for (const auto& [i, us] : joined) directUs.push_back(us);
    if (routedUs.empty() || directUs.empty()) {
        state.SkipWithError("no message arrived on one of the paths");
        return;
    }
    const double period = graph.periodUs();
    // The delivery on the input thread per message; and all that the service's threads
    // spent while routing, the JACK periods of its clients included.
    const double cpuPerMessageUs = deliveryCpu / static_cast<double>(routedUs.size()) * 1e6;
    const double allCpuPerMessageUs = runCpu / static_cast<double>(routedUs.size()) * 1e6;
    // What the route added to each message that took both paths: its own two arrivals.
    int lostByRoute = 0, slowerByAPeriod = 0;
    std::vector<double> addedUs;
    for (const auto& [i, us] : joined) {
        const auto r = routed.find(i);
        if (r == routed.end()) {
            ++lostByRoute;
            continue;
        }
        addedUs.push_back(r->second - us);
        if (r->second - us > period) ++slowerByAPeriod;
    }
    const double direct50 = percentile(directUs, 0.5), direct99 = percentile(directUs, 0.99);
    const double routed50 = percentile(routedUs, 0.5), routed99 = percentile(routedUs, 0.99);
    const double added50 = percentile(addedUs, 0.5), added99 = percentile(addedUs, 0.99);
    state.counters["direct_p50_us"] = direct50;
    state.counters["direct_p99_us"] = direct99;
    state.counters["route_p50_us"] = routed50;
    state.counters["route_p99_us"] = routed99;
    state.counters["added_p50_us"] = added50;
    state.counters["added_p99_us"] = added99;
    state.counters["lost_direct"] = kMessages - static_cast<double>(directUs.size());
    state.counters["lost_route"] = kMessages - static_cast<double>(routedUs.size());
    state.counters["cpu_us_per_msg"] = cpuPerMessageUs;
    state.counters["all_threads_cpu_us_per_msg"] = allCpuPerMessageUs;
    std::printf("%d messages, one a millisecond; JACK period %.0f us, %s\n", kMessages, period,
                jack->realtime() ? "real-time" : "not real-time");
    std::printf("  direct connection: %zu arrived, p50 %.0f us, p99 %.0f us\n", directUs.size(), direct50, direct99);
    std::printf("  through the route: %zu arrived, p50 %.0f us, p99 %.0f us\n", routedUs.size(), routed50, routed99);
    std::printf("  each message's own added delay (routed minus direct): p50 %.0f us, p99 %.0f us; %d of %zu added "
                "more than one period\n",
                added50, added99, slowerByAPeriod, addedUs.size());
    std::printf("  CPU per message:   %.2f us delivering on the input thread; %.2f us on all the service's threads "
                "over %.1f s, their JACK periods included\n",
                cpuPerMessageUs, allCpuPerMessageUs, runSpan);
    printFigure("USB route: each message's added latency over a direct JACK connection, p50", added50, "us");
    printFigure("USB route: each message's added latency over a direct JACK connection, p99 (goal: one period)",
                added99, "us", "<= " + std::to_string(static_cast<int>(period)));
    printFigure("USB route: messages the route delayed by more than one JACK period", slowerByAPeriod, "");
    printFigure("USB route: CPU per message (USB endpoint, bus, router, send)", cpuPerMessageUs, "us", "< 10");
    printFigure("USB route: messages lost on the direct path (the source's, under load)",
                kMessages - static_cast<double>(directUs.size()), "");
    printFigure("USB route: messages the route lost that the direct path delivered", lostByRoute, "", "== 0");
}
BENCHMARK(BM_JackSourceToSinkLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
