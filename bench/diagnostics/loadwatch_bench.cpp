// The cost of a resource snapshot on this host, apart from the one-second network window:
// real /proc, /sys, statvfs, getifaddrs and the NVML lookup, with a clock whose sleep is free.
#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "diagnostics/loadwatch.hpp"

namespace {

using namespace tavik;

// Steady time, moved forward by each sleep instead of waiting.
class NoWaitClock : public WindowClock {
public:
    double now() override { return real_.now() + skipped_; }
    void sleep(double seconds) override { skipped_ += seconds; }

private:
    SteadyWindowClock real_;
    double skipped_ = 0;
};

LoadWatch host_watch(std::chrono::steady_clock::duration nvml_retry = std::chrono::minutes(1)) {
    return LoadWatch({std::make_unique<LinuxHostSource>(), std::make_unique<NvmlGpuQuery>("libnvidia-ml.so.1", nvml_retry),
                      std::make_unique<NoWaitClock>()});
}

double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void BM_SnapshotJson(benchmark::State& state) {
    LoadWatch watch = host_watch();
    for (auto _ : state) benchmark::DoNotOptimize(watch.get_json());
}
BENCHMARK(BM_SnapshotJson)->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("max", max_of);

void BM_Snapshot(benchmark::State& state) {
    LoadWatch watch = host_watch();
    for (auto _ : state) benchmark::DoNotOptimize(watch.get());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// The same where the NVML library is looked for on every snapshot (the first snapshot's cost
// on a host without the driver).
void BM_SnapshotJsonLookingForNvml(benchmark::State& state) {
    LoadWatch watch = host_watch(std::chrono::seconds(0));
    for (auto _ : state) benchmark::DoNotOptimize(watch.get_json());
}
BENCHMARK(BM_SnapshotJsonLookingForNvml)->Unit(benchmark::kMillisecond);

void BM_SystemResources(benchmark::State& state) {
    LoadWatch watch = host_watch();
    for (auto _ : state) benchmark::DoNotOptimize(watch.get_system_resources());
}
BENCHMARK(BM_SystemResources)->Unit(benchmark::kMicrosecond);

}  // namespace
