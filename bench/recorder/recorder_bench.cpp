// What the recorder costs: a pushed 1080p frame (JPEG encode, whole-file write, trimming the
// buffer, the tick) side by side with a bare cv::imwrite of the same frame, and the render of
// a 10 s clip at 1080p by the real ffmpeg.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "recorder/clip_render.hpp"
#include "recorder/recorder.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using Clock_ = std::chrono::steady_clock;

// A frame of real footage (a car park), scaled to 1920x1080; none (and the benchmark
// skipped) without the fetched assets.
cv::Mat footage_1080p(benchmark::State& state) {
    cv::VideoCapture cap(std::string(TAVIK_SOURCE_DIR) + "/assets/video/vtest.avi");
    cv::Mat f, big;
    for (int k = 0; k < 30 && cap.read(f); ++k) {
    }
    if (f.empty()) {
        state.SkipWithError("assets/video/vtest.avi is missing (tools/fetch-assets.sh)");
        return {};
    }
    cv::resize(f, big, {1920, 1080}, 0, 0, cv::INTER_LINEAR);
    return big;
}

// Time moves a capture slot (0.1 s) per push, so the buffer reaches its steady size.
class StepClock : public Clock {
public:
    std::chrono::system_clock::time_point wall() const override { return wall_; }
    std::chrono::steady_clock::time_point steady() const override { return steady_; }
    void step(std::chrono::milliseconds d) {
        wall_ += d;
        steady_ += d;
    }

private:
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct ScratchDir {
    fs::path path = fs::temp_directory_path() / fmt::format("tavik-bench-{}", ::getpid());
    ScratchDir() { fs::create_directories(path); }
    ~ScratchDir() { fs::remove_all(path); }
};

// Pushes and bare writes alternate, so both see the same machine load.
void BM_Push1080p(benchmark::State& state) {
    const cv::Mat frame = footage_1080p(state);
    if (frame.empty()) return;
    ScratchDir scratch;
    StepClock clock;
    const API api = API::from_snapshot(ClientSnapshot{"http://127.0.0.1:9", "t", {}});
    struct NoTasks : TaskSink {
        void put(const ClientSnapshot&, TaskPriority, TaskCall) override {}
    } sink;
    RecorderEnvironment env;
    env.clock = &clock;
    env.temp_dir = scratch.path.string();
    // The shortest window keeps 30 s: 300 files at 10 frames a second once steady.
    Recorder recorder(api, sink, {.fps = 10.0, .max_duration = 0}, env);
    const fs::path bare = scratch.path / "bare.jpg";

    std::vector<double> push_ms, write_ms;
    for (auto _ : state) {
        auto t0 = Clock_::now();
        recorder.push(frame);
        auto t1 = Clock_::now();
        cv::imwrite(bare.string(), frame);
        auto t2 = Clock_::now();
        clock.step(std::chrono::milliseconds(100));
        push_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        write_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    state.counters["push_p50_ms"] = percentile(push_ms, 0.50);
    state.counters["push_p99_ms"] = percentile(push_ms, 0.99);
    state.counters["imwrite_p50_ms"] = percentile(write_ms, 0.50);
    state.counters["imwrite_p99_ms"] = percentile(write_ms, 0.99);
    state.counters["ratio_p50"] = percentile(push_ms, 0.50) / percentile(write_ms, 0.50);
    state.counters["ratio_p99"] = percentile(push_ms, 0.99) / percentile(write_ms, 0.99);
    state.counters["jpeg_kb"] = static_cast<double>(fs::file_size(bare)) / 1024.0;
    recorder.stop();
}
BENCHMARK(BM_Push1080p)->Iterations(600)->Unit(benchmark::kMillisecond);

// 100 frames at 10 frames a second: the clip of a 10 s window.
void BM_Render10sClip1080p(benchmark::State& state) {
    const cv::Mat frame = footage_1080p(state);
    if (frame.empty()) return;
    ScratchDir scratch;
    const fs::path render = scratch.path / "render_bench";
    fs::create_directories(render);
    cv::Mat moved;
    for (int k = 1; k <= 100; ++k) {
        // A little motion between frames, as footage has.
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, k * 4, 0, 1, 0);
        cv::warpAffine(frame, moved, shift, frame.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        cv::imwrite((render / fmt::format("frame_{:06d}.jpg", k)).string(), moved);
    }
    const std::string clip = (scratch.path / "VID_bench.mp4").string();
    for (auto _ : state) {
        const auto failure = render_clip(ffmpeg_arguments("ffmpeg", "10.0", render.string(), clip), std::chrono::seconds(600));
        if (failure) state.SkipWithError(failure->text.c_str());
    }
    state.counters["clip_kb"] = fs::exists(clip) ? static_cast<double>(fs::file_size(clip)) / 1024.0 : 0.0;
}
BENCHMARK(BM_Render10sClip1080p)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavik
