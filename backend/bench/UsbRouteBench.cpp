// Messages per second through the router to a routed USB output; and, in a private
// JACK server, what the route adds beside the platform's own: one source joined to
// one sink three ways (directly, routed by the service with its USB endpoint, router
// and global bus wired as in the service, and through a bare client copying in its
// cycle), with every time taken in the graph's frames. Run on a real-time server in
// asynchronous mode, as a studio runs it, and in synchronous mode.
#include "BenchFigure.h"
#include "core/MidiEventBus.h"
#include "core/MidiIoWorker.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/JackMidiPorts.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/JackServer.h"

#include <Poco/Logger.h>
#include <benchmark/benchmark.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <ctime>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>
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
constexpr auto kGrace = std::chrono::milliseconds(300);

// A JACK client of the benchmark's own, with MIDI ports; its cycle runs once activated.
class BenchClient {
public:
    explicit BenchClient(const std::string& name) : client(jack_client_open(name.c_str(), JackNoStartServer, nullptr)) {}
    ~BenchClient() {
        if (client) jack_client_close(client);
    }
    BenchClient(const BenchClient&) = delete;
    BenchClient& operator=(const BenchClient&) = delete;

    bool ok() const { return client != nullptr; }
    jack_port_t* add(const std::string& name, unsigned long direction) {
        return jack_port_register(client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, direction, 0);
    }
    bool start(JackProcessCallback process, void* arg) {
        return jack_set_process_callback(client, process, arg) == 0 && jack_activate(client) == 0;
    }
    double rate() const { return jack_get_sample_rate(client); }
    double periodUs() const { return 1e6 * jack_get_buffer_size(client) / rate(); }
    // Full names of the MIDI ports in one direction (JackPortIsOutput: sources).
    std::vector<std::string> ports(unsigned long direction) const {
        std::vector<std::string> names;
        const char** found = jack_get_ports(client, nullptr, JACK_DEFAULT_MIDI_TYPE, direction);
        for (const char** p = found; p && *p; ++p) names.emplace_back(*p);
        if (found) jack_free(found);
        return names;
    }
    bool connect(const std::string& from, const std::string& to) const {
        return !from.empty() && !to.empty() && jack_connect(client, from.c_str(), to.c_str()) == 0;
    }

    jack_client_t* client;
};

// Numbered note-ons put out from the source's own cycle as they are asked for; the
// frame of the cycle each went out in is kept.
class FrameSource {
public:
    FrameSource() : client("Bench Source"), out(client.add("Bench Source", JackPortIsOutput)), at(kMessages) {}
    bool start() { return out && client.start(&FrameSource::process, this); }
    void ask(int count) { asked.store(count, std::memory_order_release); }
    int sent() const { return emitted.load(std::memory_order_acquire); }
    jack_nframes_t frameOf(int i) const { return at[i]; }

    BenchClient client;

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<FrameSource*>(arg);
        void* buffer = jack_port_get_buffer(self->out, frames);
        jack_midi_clear_buffer(buffer);
        const jack_nframes_t frame = jack_last_frame_time(self->client.client);
        int n = self->emitted.load(std::memory_order_relaxed);
        for (const int upTo = self->asked.load(std::memory_order_acquire); n < upTo; ++n) {
            jack_midi_data_t* data = jack_midi_event_reserve(buffer, 0, 3);
            if (!data) break;
            data[0] = 0x90;
            data[1] = static_cast<jack_midi_data_t>((n >> 7) & 0x7F);
            data[2] = static_cast<jack_midi_data_t>(n & 0x7F);
            self->at[n] = frame;
        }
        self->emitted.store(n, std::memory_order_release);
        return 0;
    }

    jack_port_t* out;
    std::vector<jack_nframes_t> at;
    std::atomic<int> asked{0};
    std::atomic<int> emitted{0};
};

// One input per path; the frame each numbered note-on arrived at, per path, taken in
// the sink's cycle. A path's ports are alike, so a cycle the sink misses costs every
// path the same.
class FrameSink {
public:
    enum Path { route, direct, bare, kPaths };

    FrameSink() : client("Bench Sink") {
        // The route's input is named like the device the service routes to.
        in[route] = client.add("Bench Sink", JackPortIsInput);
        in[direct] = client.add("direct", JackPortIsInput);
        in[bare] = client.add("bare", JackPortIsInput);
        for (auto& frames : arrived) frames = std::vector<std::atomic<long long>>(kMessages);
    }
    bool start() { return in[route] && in[direct] && in[bare] && client.start(&FrameSink::process, this); }
    std::string port(Path path) const { return jack_port_name(in[path]); }
    // The arrival frame, or -1 while it has not arrived.
    long long frameOf(Path path, int i) const { return arrived[path][i].load(std::memory_order_acquire) - 1; }

    BenchClient client;

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<FrameSink*>(arg);
        const jack_nframes_t frame = jack_last_frame_time(self->client.client);
        for (int path = 0; path < kPaths; ++path) {
            void* buffer = jack_port_get_buffer(self->in[path], frames);
            const std::uint32_t count = jack_midi_get_event_count(buffer);
            for (std::uint32_t e = 0; e < count; ++e) {
                jack_midi_event_t event;
                if (jack_midi_event_get(&event, buffer, e) != 0 || event.size != 3 || event.buffer[0] != 0x90) continue;
                const int i = (event.buffer[1] << 7) | event.buffer[2];
                if (i < kMessages)
                    self->arrived[path][i].store(static_cast<long long>(frame) + event.time + 1,
                                                 std::memory_order_release);
            }
        }
        return 0;
    }

    std::array<jack_port_t*, kPaths> in{};
    std::array<std::vector<std::atomic<long long>>, kPaths> arrived;
};

// The platform's own route: a bare client copying every event from its input to its
// output inside its cycle. Its other inputs join it to the sources the service listens
// to as well, so its cycle waits for the same clients.
class BareCopier {
public:
    BareCopier() : client("Bench Bare"), in(client.add("in", JackPortIsInput)), out(client.add("out", JackPortIsOutput)) {}
    bool start() { return in && out && client.start(&BareCopier::process, this); }
    std::string input() const { return jack_port_name(in); }
    std::string output() const { return jack_port_name(out); }
    // Joins one more source that it only listens to.
    bool listen(const std::string& source) {
        jack_port_t* extra = client.add("listen " + std::to_string(++listened), JackPortIsInput);
        return extra && client.connect(source, jack_port_name(extra));
    }

    BenchClient client;

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<BareCopier*>(arg);
        void* from = jack_port_get_buffer(self->in, frames);
        void* to = jack_port_get_buffer(self->out, frames);
        jack_midi_clear_buffer(to);
        const std::uint32_t count = jack_midi_get_event_count(from);
        for (std::uint32_t e = 0; e < count; ++e) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, from, e) == 0) jack_midi_event_write(to, event.time, event.buffer, event.size);
        }
        return 0;
    }

    jack_port_t* in;
    jack_port_t* out;
    int listened = 0;
};

// The RtMidi port layer, counting the thread CPU of every input delivery: the USB
// endpoint, its event line on the bus, the router and the send of a routed message
// all run inside it, on the client's delivery thread.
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

double percentile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(static_cast<double>(values.size()) * q))];
}

// What one server's run measured, in frames turned into microseconds.
struct PathRun {
    bool ok = false;
    std::string why;
    double periodUs = 0;
    bool realtime = false;
    int sent = 0;
    int lostBySink = 0;          // reached not even the direct port: the source's or the sink's
    int lostByRoute = 0;         // reached the direct port but not through the route
    int lostByBare = 0;          // reached the direct port but not through the bare client
    std::vector<double> routeUs;  // each message's added delay over the direct port
    std::vector<double> bareUs;
    double cpuPerMessageUs = 0;
};

PathRun runPaths(JackServer::Options options) {
    PathRun run;
    auto jack = std::make_unique<JackServer>(options);
    // Without the right to real time, as tests run it.
    if (!jack->running() && options.realtime) jack = std::make_unique<JackServer>();
    if (!jack->running()) {
        run.why = "JACK server unavailable: " + jack->failure();
        return run;
    }
    run.realtime = jack->realtime();
    FrameSource source;
    FrameSink sink;
    BareCopier copier;
    // The device the service routes to, as it sees it: a source and a sink of one name.
    JackMidiOutput sinkDevice("Bench Sink", "Bench Sink");
    if (!source.client.ok() || !sink.client.ok() || !copier.client.ok() || !source.start() || !sink.start() ||
        !copier.start()) {
        run.why = "the benchmark's clients could not be made";
        return run;
    }
    run.periodUs = sink.client.periodUs();
    const std::string from = jack_port_name(jack_port_by_name(source.client.client, "Bench Source:Bench Source"));
    bool wired = source.client.connect(from, sink.port(FrameSink::direct)) && source.client.connect(from, copier.input()) &&
                 source.client.connect(copier.output(), sink.port(FrameSink::bare));

    // The service's side, as the service wires it.
    MidiEventBus bus;
    auto ports = std::make_shared<TimedPorts>(std::make_shared<RtMidiPortLayer>(RtMidiPortLayer::Api::jack));
    MidiUsb usb(ports);
    MidiRouter router(ports);
    router.setUsb(&usb);
    usb.setBus(&bus);
    usb.start([&router](int port, const std::vector<unsigned char>& bytes) { router.routeUsb(port, bytes); });
    // Every source the service listens to, the bare client listens to too.
    for (const auto& port : source.client.ports(JackPortIsOutput))
        if (!RtMidiPortLayer::isOwnPort(port) && port != from && port != copier.output()) wired = copier.listen(port) && wired;
    const auto ins = usb.inputNames();
    const int in = static_cast<int>(std::find(ins.begin(), ins.end(), "Bench Source") - ins.begin());
    const int to = static_cast<int>(std::find(ins.begin(), ins.end(), "Bench Sink") - ins.begin());
    router.setRoute(in, to);
    if (!wired || !router.outputError(to).empty()) {
        run.why = "the paths could not be wired: " + router.outputError(to);
        return run;
    }

    // Both paths carry the first message before the measurement starts.
    source.ask(1);
    const auto warm = SteadyClock::now() + std::chrono::seconds(5);
    while (SteadyClock::now() < warm && (sink.frameOf(FrameSink::route, 0) < 0 || sink.frameOf(FrameSink::bare, 0) < 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ports->spentNs = 0;
    auto next = SteadyClock::now();
    for (int i = 2; i <= kMessages; ++i) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        source.ask(i);
    }
    // A lost message is counted, not waited for.
    const auto last = SteadyClock::now() + kGrace;
    while (SteadyClock::now() < last && source.sent() < kMessages) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_until(SteadyClock::now() + kGrace);
    usb.stop();
    router.stop();

    const double usPerFrame = 1e6 / sink.client.rate();
    run.sent = source.sent() - 1;
    int routed = 0;
    for (int i = 1; i <= run.sent; ++i) {
        const long long direct = sink.frameOf(FrameSink::direct, i);
        const long long viaRoute = sink.frameOf(FrameSink::route, i);
        const long long viaBare = sink.frameOf(FrameSink::bare, i);
        if (viaRoute >= 0) ++routed;
        if (direct < 0) {
            ++run.lostBySink;
            continue;
        }
        if (viaRoute < 0) ++run.lostByRoute;
        else run.routeUs.push_back(static_cast<double>(viaRoute - direct) * usPerFrame);
        if (viaBare < 0) ++run.lostByBare;
        else run.bareUs.push_back(static_cast<double>(viaBare - direct) * usPerFrame);
    }
    run.cpuPerMessageUs = routed ? static_cast<double>(ports->spentNs.load()) / 1e3 / routed : 0;
    run.ok = !run.routeUs.empty() && !run.bareUs.empty();
    if (!run.ok) run.why = "no message arrived on one of the paths";
    return run;
}

void report(const PathRun& run, const std::string& server) {
    const double route50 = percentile(run.routeUs, 0.5), route99 = percentile(run.routeUs, 0.99);
    const double bare50 = percentile(run.bareUs, 0.5), bare99 = percentile(run.bareUs, 0.99);
    std::printf("%s server (%s), JACK period %.0f us; %d messages, one a millisecond; times in the graph's frames\n",
                server.c_str(), run.realtime ? "real-time" : "not real-time", run.periodUs, run.sent);
    std::printf("  lost before any path (the source's or the sink's own): %d\n", run.lostBySink);
    std::printf("  through the route:      %d lost, added over the direct port p50 %.0f us, p99 %.0f us\n",
                run.lostByRoute, route50, route99);
    std::printf("  through a bare copier:  %d lost, added over the direct port p50 %.0f us, p99 %.0f us\n",
                run.lostByBare, bare50, bare99);
    const std::string tag = " (" + server + " server)";
    printFigure("USB route: messages lost before any path, the platform's" + tag, run.lostBySink, "");
    printFigure("USB route: messages a bare copying client lost" + tag, run.lostByBare, "");
    printFigure("USB route: messages the route lost (goal: no more than the bare client)" + tag, run.lostByRoute, "",
                "<= " + std::to_string(run.lostByBare));
    printFigure("USB route: a bare copying client's added latency, p99" + tag, bare99, "us");
    printFigure("USB route: the route's added latency over a direct connection, p50" + tag, route50, "us");
    printFigure("USB route: the route's added latency over a direct connection, p99 (goal: the bare client's)" + tag,
                route99, "us", "<= " + std::to_string(static_cast<long long>(bare99 + 0.5)));
}

void BM_JackRouteBesideABareClient(benchmark::State& state) {
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    PathRun async, sync;
    for (auto _ : state) {
        // Real-time, as a studio runs it, or the machine's load would be measured.
        async = runPaths(JackServer::Options{true, false});
        sync = runPaths(JackServer::Options{true, true});
    }
    if (!async.ok || !sync.ok) {
        state.SkipWithError((async.ok ? sync.why : async.why).c_str());
        return;
    }
    state.counters["route_lost"] = async.lostByRoute;
    state.counters["bare_lost"] = async.lostByBare;
    state.counters["route_added_p99_us"] = percentile(async.routeUs, 0.99);
    state.counters["bare_added_p99_us"] = percentile(async.bareUs, 0.99);
    report(async, "asynchronous");
    report(sync, "synchronous");
    printFigure("USB route: messages the route lost with the server in synchronous mode", sync.lostByRoute, "", "== 0");
    printFigure("USB route: CPU per message (USB endpoint, bus, router, send)", async.cpuPerMessageUs, "us", "< 10");
}
BENCHMARK(BM_JackRouteBesideABareClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
