// Messages per second through the router to a routed USB output, and the
// latency of one message from a JACK source through the route to a JACK sink.
#include "core/MidiIoWorker.h"
#include "midi/MidiRouter.h"
#include "midi/MidiUsb.h"
#include "midi/ports/MemoryMidiPorts.h"
#include "midi/ports/RtMidiPortLayer.h"
#include "support/JackServer.h"

#include <Poco/Logger.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

void BM_JackSourceToSinkLatency(benchmark::State& state) {
    Poco::Logger::root().setLevel(Poco::Message::PRIO_WARNING);
    JackServer jack;
    if (!jack.running()) {
        state.SkipWithError(("JACK server unavailable: " + jack.failure()).c_str());
        for (auto _ : state) {
        }
        return;
    }
    constexpr int kMessages = 10000;
    JackVirtualDevice source("Bench Source");
    JackVirtualDevice sink("Bench Sink");
    auto ports = std::make_shared<RtMidiPortLayer>(RtMidiPortLayer::Api::jack);
    MidiUsb usb(ports);
    MidiRouter router(ports);
    router.setUsb(&usb);
    usb.start([&router](int port, const std::vector<unsigned char>& bytes) { router.routeUsb(port, bytes); });
    const auto ins = usb.inputNames();
    const int from = static_cast<int>(std::find(ins.begin(), ins.end(), "Bench Source") - ins.begin());
    const int to = static_cast<int>(std::find(ins.begin(), ins.end(), "Bench Sink") - ins.begin());
    router.setRoute(from, to);

    std::vector<std::chrono::steady_clock::time_point> sent(kMessages);
    for (auto _ : state) {
        // One message per millisecond, each numbered in its data bytes.
        for (int i = 0; i < kMessages; ++i) {
            sent[i] = std::chrono::steady_clock::now();
            source.send({0x90, static_cast<unsigned char>((i >> 7) & 0x7F), static_cast<unsigned char>(i & 0x7F)});
            std::this_thread::sleep_until(sent[i] + std::chrono::milliseconds(1));
        }
        sink.waitReceived(kMessages, std::chrono::seconds(10));
    }
    const auto messages = sink.received();
    const auto times = sink.arrivalTimes();
    std::vector<double> latencyUs;
    for (std::size_t k = 0; k < messages.size() && k < times.size(); ++k) {
        if (messages[k].size() != 3) continue;
        const int i = (messages[k][1] << 7) | messages[k][2];
        if (i < kMessages) latencyUs.push_back(std::chrono::duration<double, std::micro>(times[k] - sent[i]).count());
    }
    usb.stop();
    router.stop();
    if (latencyUs.empty()) {
        state.SkipWithError("no message arrived");
        return;
    }
    std::sort(latencyUs.begin(), latencyUs.end());
    const double median = latencyUs[latencyUs.size() / 2];
    const double p99 = latencyUs[std::min(latencyUs.size() - 1, latencyUs.size() * 99 / 100)];
    state.counters["messages"] = static_cast<double>(latencyUs.size());
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    std::printf("JACK source -> route -> JACK sink: %zu of %d messages, median %.0f us, p99 %.0f us\n",
                latencyUs.size(), kMessages, median, p99);
}
BENCHMARK(BM_JackSourceToSinkLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
