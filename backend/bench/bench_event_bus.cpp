// One MIDI event line to many stalled streams: the cost a publisher pays on the
// MIDI input thread, with every subscriber's queue empty and full side by side. A full
// queue (each new line drops the oldest) must cost no more than an empty one.
#include "BenchFigure.h"
#include "core/MidiEventBus.h"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace {

const std::string kLine = R"({"ms":1700000000000,"port":3,"name":"iCON P1-M","bytes":[224,0,64]})";
// Lines an empty queue takes before it is emptied again, well below its bound.
constexpr int kBatch = MidiEventBus::Sub::kMaxLines / 2;

void BM_BroadcastToStalledSubscribers(benchmark::State& state) {
    const bool full = state.range(1) != 0;
    MidiEventBus bus;
    std::vector<std::shared_ptr<MidiEventBus::Sub>> subs;
    for (int i = 0; i < state.range(0); ++i) subs.push_back(bus.subscribe());
    auto drain = [&] {
        for (auto& sub : subs)
            while (auto line = sub->pop(0))
                if (line->empty()) break;
    };
    if (full)
        for (std::size_t i = 0; i < MidiEventBus::Sub::kMaxLines; ++i) bus.broadcast(kLine);
    int queued = 0;
    for (auto _ : state) {
        if (!full && ++queued == kBatch) {
            state.PauseTiming();
            drain();
            queued = 0;
            state.ResumeTiming();
        }
        bus.broadcast(kLine);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetLabel(full ? "full queues" : "empty queues");
}
BENCHMARK(BM_BroadcastToStalledSubscribers)->ArgsProduct({{1, 8, 64}, {0, 1}})->ArgNames({"subs", "full"});

// Keeps the time of every run, so the two cases can be compared after the table.
class Keep : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) nsPerLine[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> nsPerLine;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Keep keep;
    benchmark::RunSpecifiedBenchmarks(&keep);
    benchmark::Shutdown();
    const double empty = keep.nsPerLine["BM_BroadcastToStalledSubscribers/subs:64/full:0"];
    const double full = keep.nsPerLine["BM_BroadcastToStalledSubscribers/subs:64/full:1"];
    if (empty > 0 && full > 0) {
        printFigure("event bus: one line to 64 stalled streams, empty queues", empty / 1000, "us");
        printFigure("event bus: one line to 64 stalled streams, full queues", full / 1000, "us");
        printFigure("event bus: full queues against empty ones", full / empty, "x", "<= 1");
    }
    return 0;
}
