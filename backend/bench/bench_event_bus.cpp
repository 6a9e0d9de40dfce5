#include "core/MidiEventBus.h"

#include <benchmark/benchmark.h>

#include <vector>

// One MIDI event line to many stalled streams: the cost a publisher pays on the
// MIDI input thread. A full queue must cost no more than an empty one.
static void BM_BroadcastToStalledSubscribers(benchmark::State& state) {
    MidiEventBus bus;
    std::vector<std::shared_ptr<MidiEventBus::Sub>> subs;
    for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.subscribe());
    const std::string line = R"({"ms":1700000000000,"port":3,"name":"iCON P1-M","bytes":[224,0,64]})";
    for (int i = 0; i < 600; ++i) bus.broadcast(line);
    for (auto _ : state) bus.broadcast(line);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BroadcastToStalledSubscribers)->Arg(1)->Arg(8)->Arg(64);
BENCHMARK_MAIN();
