// How many cameras this machine holds: N detection processes of the built program, each on the
// loopback stream of real footage with the NanoDet model and the demo camera's rules, the real
// task-queue process and the test backend. After every camera runs, each one's processing rate
// is sampled once a second for 15 s against the target of 10 frames per second, with the CPU
// the detection processes used in that time.
//
// Arguments: cameras, OpenCV threads per process (0: the cores shared out as cameras start,
// camera i of N taking max(1, cores / i)). The rows compare one thread per process (the
// default) with that sharing, and with fewer processes of more threads on the same thread
// budget (8 x 1 against 4 x 2 and 2 x 4).
//
//   build/bench/detector/detector_cameras_bench
// Needs tools/fetch-assets.sh.
#include <algorithm>
#include <numeric>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/detector/process_rig.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::bench;

constexpr double kTarget = 10.0;

void BM_Cameras(benchmark::State& state) {
    if (!assets_ready()) {
        state.SkipWithError("run tools/fetch-assets.sh first");
        return;
    }
    const int cameras = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        CameraProcesses rig(cameras, [&](int i) { return threads > 0 ? threads : std::max(1, cores / i); });
        if (!rig.wait_running(120s)) {
            state.SkipWithError("not every camera started");
            return;
        }
        std::this_thread::sleep_for(3s);  // past the first windows and the model's first runs
        const double load_before = load_average();
        std::vector<double> cpu_before;
        for (const auto& c : rig.children()) cpu_before.push_back(cpu_seconds(c.pid()));
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<double> sums(static_cast<std::size_t>(cameras), 0.0);
        const int samples = 15;
        for (int s = 0; s < samples; ++s) {
            std::this_thread::sleep_for(1s);
            for (int i = 1; i <= cameras; ++i) sums[static_cast<std::size_t>(i - 1)] += rig.processing_fps(i);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = 0;
        for (std::size_t i = 0; i < rig.children().size(); ++i) cpu += cpu_seconds(rig.children()[i].pid()) - cpu_before[i];
        std::vector<double> rates;
        for (double s : sums) rates.push_back(s / samples);
        const double mean = std::accumulate(rates.begin(), rates.end(), 0.0) / double(rates.size());
        const double lowest = *std::min_element(rates.begin(), rates.end());
        state.counters["cameras"] = cameras;
        state.counters["threads"] = threads;
        state.counters["mean_fps"] = mean;
        state.counters["min_fps"] = lowest;
        state.counters["min_ratio"] = lowest / kTarget;
        state.counters["held"] = lowest >= 0.97 * kTarget ? 1 : 0;
        state.counters["cpu_cores"] = cpu / seconds;
        state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / (mean * cameras * seconds);
        state.counters["load"] = (load_before + load_average()) / 2;
    }
}
BENCHMARK(BM_Cameras)
    ->ArgNames({"cameras", "threads"})
    ->Args({1, 0})->Args({2, 0})->Args({4, 0})->Args({8, 0})->Args({12, 0})
    ->Args({1, 1})->Args({2, 1})->Args({4, 1})->Args({8, 1})->Args({12, 1})
    ->Args({4, 2})->Args({2, 4})
    ->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
