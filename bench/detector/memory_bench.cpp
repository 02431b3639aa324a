// Resident memory of a detection process: the built program's detection process on a loopback
// stream of real footage with the NanoDet model and the demo camera's rules (footage included),
// the task-queue process and the test backend, sampled while it runs; and, for reference, what
// loading and running the model alone adds to a process.
//
//   build/bench/detector/detector_memory_bench
// Needs tools/fetch-assets.sh.
#include <algorithm>
#include <thread>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include "bench/detector/process_rig.hpp"
#include "sources/model.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::bench;

void BM_DetectionProcessMemory(benchmark::State& state) {
    if (!assets_ready()) {
        state.SkipWithError("run tools/fetch-assets.sh first");
        return;
    }
    for (auto _ : state) {
        {
            CameraProcesses rig(1, [](int) { return 0; });
            if (!rig.wait_running(60s)) {
                state.SkipWithError("the camera did not start");
                return;
            }
            // Sampled every second for 20 s while it runs.
            const pid_t pid = rig.children()[0].pid();
            double rss_max = 0;
            for (int i = 0; i < 20; ++i) {
                std::this_thread::sleep_for(1s);
                rss_max = std::max(rss_max, status_mib(pid, "VmRSS"));
            }
            state.counters["rss_mib"] = status_mib(pid, "VmRSS");
            state.counters["rss_max_mib"] = rss_max;
            state.counters["hwm_mib"] = status_mib(pid, "VmHWM");
            state.counters["processing_fps"] = rig.processing_fps(1);
        }

        // The model alone in this process: resident memory before and after loading and running it.
        const double before = status_mib(::getpid(), "VmRSS");
        auto model = Model::load(asset("models/nanodet-coco.onnx"));
        const auto frames = testing::MjpegServer::video_pictures(asset("video/vtest.avi").string(), 1);
        const cv::Mat frame = cv::imdecode(frames[0], cv::IMREAD_COLOR);
        PredictOptions options;
        for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(model->predict(frame, options));
        state.counters["model_added_mib"] = status_mib(::getpid(), "VmRSS") - before;
    }
}
BENCHMARK(BM_DetectionProcessMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
