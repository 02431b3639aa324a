// How many cameras this machine holds at their rate: N detection processes of the built program,
// each on the loopback stream of real footage with the NanoDet model and the demo camera's
// rules, the real task-queue process and the test backend, against the target of 10 frames per
// second.
//
// Three thread settings are compared for each camera count: OPENCV_THREADS unset (the default:
// each process picks its own threads), 1, and the cores shared out (cores / N each, at least
// one; where that is one thread it is the 1-thread setting and runs once). The machine is shared
// and its load moves within a minute, so the settings take turns in short rounds (A B C, B C A,
// C A B, ...): each run starts its cameras afresh, lets them settle (past the model's first runs
// and the default's first decisions, made every 10 frames), then samples each camera's
// processing rate once a second, with the CPU the detection processes used and the machine's
// load. Per setting the bench reports the median over its rounds, and the default's total rate
// over each other setting's in the same round, as a median over the rounds.
//
// The 1-thread runs of one camera give the CPU a frame needs on one thread, from which the
// forward-bound limit follows: the cameras the cores can carry at 10 fps.
//
//   TAVIK_BIN_DIR=build build/bench/detector/detector_cameras_bench
// Needs tools/fetch-assets.sh.
#include <algorithm>
#include <array>
#include <chrono>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/detector/process_rig.hpp"
#include "sources/model.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::bench;
using Steady = std::chrono::steady_clock;

constexpr double kTarget = 10.0;
constexpr int kRounds = 3;
// Past the first second's rate (which wait_running waits for): a few of the default's
// decisions at the target rate, at least one at a third of it.
constexpr auto kSettle = 4s;
constexpr auto kSample = 8s;

struct Run {
    double min_ratio = 0, total_fps = 0, cpu_cores = 0, cpu_ms_per_frame = 0, load = 0;
    double start_s = 0, stop_s = 0;
};

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// N cameras, each with OPENCV_THREADS = `threads` (0: unset); nothing when not every camera
// started. A camera's rate is the frames of the windows it published while sampled over the time
// between the first and the last of them (each seen within 10 ms): exact where the published
// counts alone overstate it (a window closes at the first frame that ends past its second).
std::optional<Run> run_cameras(int cameras, int threads) {
    Run r;
    const auto n = static_cast<std::size_t>(cameras);
    const auto t_start = Steady::now();
    std::optional<Steady::time_point> t_stop;
    {
        CameraProcesses rig(cameras, [&](int) { return threads; });
        if (!rig.wait_running(120s)) return std::nullopt;
        r.start_s = seconds_since(t_start);
        std::this_thread::sleep_for(kSettle);
        for (int i = 1; i <= cameras; ++i) rig.take_window(i);  // published before the sampling
        const double load_before = load_average();
        std::vector<double> cpu_before;
        for (const auto& c : rig.children()) cpu_before.push_back(cpu_seconds(c.pid()));
        struct Windows {
            std::optional<Steady::time_point> first, last;
            int frames = 0;  // of the windows after the first
        };
        std::vector<Windows> seen(n);
        const auto t0 = Steady::now();
        while (Steady::now() - t0 < kSample) {
            std::this_thread::sleep_for(10ms);
            const auto now = Steady::now();
            for (std::size_t i = 0; i < n; ++i) {
                const auto count = rig.take_window(static_cast<int>(i) + 1);
                if (!count) continue;
                if (seen[i].first) {
                    seen[i].frames += *count;
                    seen[i].last = now;
                } else {
                    seen[i].first = now;
                }
            }
        }
        const double seconds = seconds_since(t0);
        double cpu = 0;
        for (std::size_t i = 0; i < n; ++i) cpu += cpu_seconds(rig.children()[i].pid()) - cpu_before[i];
        r.load = (load_before + load_average()) / 2;
        std::vector<double> rates;
        for (const Windows& w : seen)
            rates.push_back(w.last ? w.frames / std::chrono::duration<double>(*w.last - *w.first).count() : 0.0);
        r.total_fps = std::accumulate(rates.begin(), rates.end(), 0.0);
        r.min_ratio = *std::min_element(rates.begin(), rates.end()) / kTarget;
        r.cpu_cores = cpu / seconds;
        r.cpu_ms_per_frame = r.total_fps > 0 ? 1000.0 * r.cpu_cores / r.total_fps : 0;
        t_stop = Steady::now();
    }
    r.stop_s = seconds_since(*t_stop);
    return r;
}

void BM_Cameras(benchmark::State& state) {
    if (!assets_ready()) {
        state.SkipWithError("run tools/fetch-assets.sh first");
        return;
    }
    const int cameras = static_cast<int>(state.range(0));
    const int cores = usable_cores();
    const int shared = std::max(1, cores / cameras);
    struct Setting {
        std::string name;
        int threads;  // 0: unset
        std::vector<Run> runs;
    };
    std::vector<Setting> settings = {{"default", 0, {}}, {"one", 1, {}}};
    if (shared > 1) settings.push_back({"shared", shared, {}});
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (std::size_t k = 0; k < settings.size(); ++k) {
                Setting& s = settings[(static_cast<std::size_t>(round) + k) % settings.size()];
                const auto r = run_cameras(cameras, s.threads);
                if (!r) {
                    state.SkipWithError("not every camera started");
                    return;
                }
                s.runs.push_back(*r);
            }
        }
    }
    const auto of = [](const Setting& s, double Run::*field) {
        std::vector<double> v;
        for (const Run& r : s.runs) v.push_back(r.*field);
        return median(std::move(v));
    };
    for (const Setting& s : settings) {
        state.counters[s.name + "_min_ratio"] = of(s, &Run::min_ratio);
        state.counters[s.name + "_total_fps"] = of(s, &Run::total_fps);
        state.counters[s.name + "_cpu_cores"] = of(s, &Run::cpu_cores);
        state.counters[s.name + "_cpu_ms_per_frame"] = of(s, &Run::cpu_ms_per_frame);
        state.counters[s.name + "_load"] = of(s, &Run::load);
        state.counters[s.name + "_start_s"] = of(s, &Run::start_s);
        state.counters[s.name + "_stop_s"] = of(s, &Run::stop_s);
        // Each round's own, to see the spread.
        for (std::size_t k = 0; k < s.runs.size(); ++k) {
            const std::string p = s.name + "_r" + std::to_string(k + 1);
            state.counters[p + "_min_ratio"] = s.runs[k].min_ratio;
            state.counters[p + "_total_fps"] = s.runs[k].total_fps;
            state.counters[p + "_load"] = s.runs[k].load;
        }
    }
    // The default's total rate over another setting's in the same round.
    for (std::size_t k = 1; k < settings.size(); ++k) {
        std::vector<double> ratios;
        for (int round = 0; round < kRounds; ++round) {
            const double other = settings[k].runs[static_cast<std::size_t>(round)].total_fps;
            if (other > 0) ratios.push_back(settings[0].runs[static_cast<std::size_t>(round)].total_fps / other);
        }
        state.counters["default_over_" + settings[k].name] = median(std::move(ratios));
    }
    std::vector<double> loads;
    for (const Setting& s : settings)
        for (const Run& r : s.runs) loads.push_back(r.load);
    state.counters["load"] = median(std::move(loads));
    state.counters["cameras"] = cameras;
    state.counters["cores"] = cores;
    state.counters["shared_threads"] = shared;
    state.counters["rounds"] = kRounds;
    state.counters["target_fps"] = kTarget;
}
BENCHMARK(BM_Cameras)->ArgName("cameras")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
