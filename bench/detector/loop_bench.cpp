// The frame loop of a real Detector on a scripted stream and a fake backend, task sink and
// recorder, with the model's work stood in for by a busy wait:
//   - the processing rate against the target rate when the model leaves headroom;
//   - the frame loop's own cost outside inference (read, heartbeat step, parse, tracker, zones,
//     rules, keys, reports, pacing bookkeeping), per frame, at 0 and 50 objects.
//
//   build/bench/detector/detector_loop_bench
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "detector/detector.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "tests/detector/fakes.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using namespace tavik;
using namespace tavik::testing;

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

Record records(std::vector<Record> items) {
    Record out = Record::array();
    for (auto& r : items) out.push_back(std::move(r));
    return out;
}

// A camera whose event rule sees the people in a zone over the left half, so the zone filter
// and the rules do real work on every box.
Record camera(const std::string& set_id) {
    Record rule{{"name", "People"},
                {"type", "object_detection"},
                {"status", true},
                {"reporting_type", "event"},
                {"conditions", records({{{"what", records({"obj-1"})}, {"operator", "present"}}})}};
    Record zone{{"objects", records({{{"type", "Polygon"},
                                      {"scaleX", 1},
                                      {"scaleY", 1},
                                      {"angle", 0},
                                      {"left", 0},
                                      {"top", 0},
                                      {"points", records({{{"x", 0}, {"y", 0}}, {{"x", 320}, {"y", 0}},
                                                          {{"x", 320}, {"y", 480}}, {{"x", 0}, {"y", 480}}})}}})}};
    return {{"id", "cam-1"},
            {"organization_id", "org-1"},
            {"location_id", "loc-1"},
            {"name", "Bench"},
            {"active", 1},
            {"stream_url", "http://127.0.0.1:9/cam.mjpg"},
            {"stream_protocol", "udp"},
            {"rules_sets", records({{{"id", set_id}, {"rules", records({rule})}}})},
            {"detection_mapping", {{set_id, {{"data", records({zone})}}}}}};
}

struct Rig {
    FakeBackend backend;
    RecordingSink sink;
    FakeModels models;
    SharedFlag stop;
    StatsTable stats = StatsTable::create_local();
    std::shared_ptr<FakeRecorder::Log> recorder = std::make_shared<FakeRecorder::Log>();
    std::shared_ptr<ScriptedReader> reader;
    std::unique_ptr<FakeStreams> streams;
    std::unique_ptr<Detector> detector;

    explicit Rig(const std::string& set_id) {
        backend.camera = camera(set_id);
        backend.weights = records({{{"id", "w-1"}, {"name", "bench"}, {"type", "PyTorch"}}});
        backend.objects["obj-1"] = {{"weight_id", "w-1"}, {"class_id", 0}, {"class_name", "person"}};
        // A model object for its class names; predictions come from the bench.
        static ModelPtr model = Model::load(TAVIK_TINY_MODEL);
        models.available = {{"w-1", model}};
        reader = std::make_shared<ScriptedReader>(frames(1), 25.0);
        streams = std::make_unique<FakeStreams>(reader);
    }

    // The run's console lines go to /dev/null (a loop without pacing warns of gaps constantly).
    void run(DetectorOptions o) {
        o.recorder = FakeRecorder::factory(recorder);
        o.start_pause = 0s;
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
        detector = std::make_unique<Detector>("cam-1", backend, sink, *streams->registry, models, stop, stats, o);
        detector->start();
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
};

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

int g_set = 0;

// Processing rate at a target of 10 frames per second with a model that takes `range(0)` ms.
void BM_ProcessingRate(benchmark::State& state) {
    const auto model_cost = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        Rig rig("rate-" + std::to_string(++g_set));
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
        Rig rig("over-" + std::to_string(++g_set));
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
        state.counters["count_reports"] = double(rig.sink.tasks().size());
    }
}
BENCHMARK(BM_FrameOverhead)->Arg(0)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
