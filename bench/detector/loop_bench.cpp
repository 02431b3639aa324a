// The frame loop of a real Detector on a scripted stream and a fake backend, task sink and
// recorder, with the model's work stood in for by a busy wait:
//   - the processing rate against the target rate when the model leaves headroom;
//   - the frame loop's own cost outside inference (read, heartbeat step, parse, tracker, zones,
//     rules, keys, reports, pacing bookkeeping), per frame, at 0, 10, 50 and 200 objects.
//
//   build/bench/detector/detector_loop_bench
#include <algorithm>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/detector/rig.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using namespace tavik;
using namespace tavik::bench;
using tavik::testing::frames;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

void busy_wait(std::chrono::microseconds d) {
    const auto end = Steady::now() + d;
    while (Steady::now() < end) {
    }
}

// People in a zone over the left half: the zone filter and the rules do real work on every box.
Record zoned_camera() {
    const Record zone{{"objects", records({{{"type", "Polygon"},
                                            {"scaleX", 1},
                                            {"scaleY", 1},
                                            {"angle", 0},
                                            {"left", 0},
                                            {"top", 0},
                                            {"points", records({{{"x", 0}, {"y", 0}}, {{"x", 320}, {"y", 0}},
                                                                {{"x", 320}, {"y", 480}}, {{"x", 0}, {"y", 480}}})}}})}};
    return people_camera({{"detection_mapping", {{"data", records({zone})}}}});
}

// A model object for its class names; predictions come from the bench.
ModelPtr names_model() {
    static ModelPtr model = Model::load(TAVIK_TINY_MODEL);
    return model;
}

// Boxes of `n` people in a grid that drifts a few pixels each frame (tracks persist).
std::vector<Prediction> people(int n, int frame) {
    Prediction p;
    for (int i = 0; i < n; ++i) {
        const float x = float(20 + (i % 10) * 60 + frame % 5);
        const float y = float(20 + (i / 10) * 90);
        p.boxes.push_back(Box{{x, y, x + 40, y + 80}, 0.8f, 0});
    }
    return {p};
}

// Processing rate at a target of 10 frames per second with a model that takes `range(0)` ms.
void BM_ProcessingRate(benchmark::State& state) {
    const auto model_cost = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        Rig rig(zoned_camera(), names_model(), frames(1), 25.0);
        std::vector<int> windows;
        DetectorOptions o;
        int frame = 0;
        o.predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
            busy_wait(model_cost);
            return people(10, ++frame);
        };
        rig.reader->on_read = [&](std::size_t) {
            const Record r = rig.stats.get("cam-1");
            if (r.contains("processing_fps") && (windows.empty() || frame % 10 == 1))
                windows.push_back(r["processing_fps"].get<int>());
            if (windows.size() >= 21) rig.stop.set();
        };
        const auto start = Steady::now();
        rig.run(std::move(o));
        const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
        windows.erase(windows.begin());  // the first window opens before the first frame
        double sum = 0;
        for (int w : windows) sum += w;
        state.counters["windows_mean_fps"] = sum / double(windows.size());
        state.counters["windows_min_fps"] = *std::min_element(windows.begin(), windows.end());
        state.counters["overall_fps"] = double(frame) / seconds;
        state.counters["ratio_to_target"] = double(frame) / seconds / 10.0;
        state.counters["model_ms"] = double(model_cost.count());
    }
}
BENCHMARK(BM_ProcessingRate)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// The loop's cost outside inference: the time from one model call's return to the next one's
// start, with the pacing sleep taken out (a sleep that returns at once).
void BM_FrameOverhead(benchmark::State& state) {
    const int objects = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Rig rig(zoned_camera(), names_model(), frames(1), 25.0);
        std::vector<double> outside;
        Steady::time_point last_return{};
        int frame = 0;
        DetectorOptions o;
        o.sleep = [](std::chrono::duration<double>) {};
        o.predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
            const auto now = Steady::now();
            if (frame > 0) outside.push_back(std::chrono::duration<double, std::micro>(now - last_return).count());
            auto result = people(objects, ++frame);
            if (frame >= 20000) rig.stop.set();
            last_return = Steady::now();
            return result;
        };
        rig.run(std::move(o));
        state.counters["p50_us"] = percentile(outside, 0.50);
        state.counters["p99_us"] = percentile(outside, 0.99);
        state.counters["max_us"] = percentile(outside, 1.0);
        state.counters["frames"] = double(outside.size());
        state.counters["tasks_put"] = double(rig.sink.count());
    }
}
BENCHMARK(BM_FrameOverhead)->Arg(0)->Arg(10)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
