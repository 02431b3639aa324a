// How many cameras this machine holds at their rate: N detection processes of the built program,
// each on the loopback stream of real footage with the NanoDet model and the demo camera's
// rules, the real task-queue process and the test backend. After every camera runs and a few
// seconds of settling, each one's processing rate is sampled once a second for 12 s against
// the target of 10 frames per second, with the CPU the detection processes used meanwhile and
// the machine's load.
//
// For each camera count the three thread settings run one after the other, in a rotating
// order: OPENCV_THREADS unset (the default: each process picks its own threads), 1, and the
// cores shared out (cores / N each, at least one). The 1-thread run of one camera gives the
// CPU a frame needs on one thread, from which the forward-bound limit follows: the cameras the
// cores can carry at 10 fps.
//
//   TAVIK_BIN_DIR=build build/bench/detector/detector_cameras_bench
// Needs tools/fetch-assets.sh.
#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/detector/process_rig.hpp"
#include "sources/model.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::bench;

constexpr double kTarget = 10.0;

struct Run {
    double min_fps = 0, total_fps = 0, cpu_cores = 0, cpu_ms_per_frame = 0, load = 0;
    bool started = false;
};

// N cameras, each with OPENCV_THREADS = `threads` (0: unset).
Run run_cameras(int cameras, int threads) {
    Run r;
    CameraProcesses rig(cameras, [&](int) { return threads; });
    if (!rig.wait_running(120s)) return r;
    r.started = true;
    // Past the first windows, the model's first runs and the default's thread choice.
    std::this_thread::sleep_for(6s);
    const double load_before = load_average();
    std::vector<double> cpu_before;
    for (const auto& c : rig.children()) cpu_before.push_back(cpu_seconds(c.pid()));
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<double> sums(static_cast<std::size_t>(cameras), 0.0);
    const int samples = 12;
    for (int s = 0; s < samples; ++s) {
        std::this_thread::sleep_for(1s);
        for (int i = 1; i <= cameras; ++i) sums[static_cast<std::size_t>(i - 1)] += rig.processing_fps(i);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = 0;
    for (std::size_t i = 0; i < rig.children().size(); ++i) cpu += cpu_seconds(rig.children()[i].pid()) - cpu_before[i];
    std::vector<double> rates;
    for (double s : sums) rates.push_back(s / samples);
    r.total_fps = std::accumulate(rates.begin(), rates.end(), 0.0);
    r.min_fps = *std::min_element(rates.begin(), rates.end());
    r.cpu_cores = cpu / seconds;
    r.cpu_ms_per_frame = r.total_fps > 0 ? 1000.0 * cpu / (r.total_fps * seconds) : 0;
    r.load = (load_before + load_average()) / 2;
    return r;
}

void BM_Cameras(benchmark::State& state) {
    if (!assets_ready()) {
        state.SkipWithError("run tools/fetch-assets.sh first");
        return;
    }
    const int cameras = static_cast<int>(state.range(0));
    const int cores = usable_cores();
    // default, 1 thread, cores shared out; the order rotates with the camera count.
    const std::array<std::pair<const char*, int>, 3> settings = {
        {{"default", 0}, {"one", 1}, {"shared", std::max(1, cores / cameras)}}};
    const std::size_t first = static_cast<std::size_t>(cameras) % settings.size();
    for (auto _ : state) {
        for (std::size_t k = 0; k < settings.size(); ++k) {
            const auto& [name, threads] = settings[(first + k) % settings.size()];
            const Run r = run_cameras(cameras, threads);
            if (!r.started) {
                state.SkipWithError("not every camera started");
                return;
            }
            const std::string p = name;
            state.counters[p + "_min_fps"] = r.min_fps;
            state.counters[p + "_total_fps"] = r.total_fps;
            state.counters[p + "_cpu_cores"] = r.cpu_cores;
            state.counters[p + "_cpu_ms_per_frame"] = r.cpu_ms_per_frame;
            state.counters[p + "_load"] = r.load;
            state.counters[p + "_order"] = double(k);
        }
        state.counters["cameras"] = cameras;
        state.counters["cores"] = cores;
        state.counters["shared_threads"] = std::max(1, cores / cameras);
        state.counters["target_fps"] = kTarget;
    }
}
BENCHMARK(BM_Cameras)->ArgName("cameras")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
