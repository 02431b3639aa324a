// predict() on real footage against a bare net.forward() on the same blob: the runtime layer's own
// cost (letterbox or resize, blob, decode, NMS, mapping back) per frame.
//
//   build/bench/sources/sources_predict_bench [--benchmark_min_time=5]
// Needs tools/fetch-assets.sh (the converted NanoDet model and vtest.avi).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/videoio.hpp>

#include "sources/model.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A TAVIK_SOURCE_DIR that is set but empty counts as unset, and the path built into the program is
// used. With the root /src, "video/vtest.avi" becomes /src/assets/video/vtest.avi.
std::filesystem::path asset(const char* relative) {
    const char* root = std::getenv("TAVIK_SOURCE_DIR");
    return std::filesystem::path(root && *root ? root : TAVIK_SOURCE_TREE) / "assets" / relative;
}

// Keeps every tenth frame for variety: 40 frames come from source frames 0 to 390. A shorter video
// gives fewer. Each one is cloned because the next read may reuse the buffer of `frame`.
std::vector<cv::Mat> vtest_frames(int count) {
    cv::VideoCapture video(asset("video/vtest.avi").string(), cv::CAP_FFMPEG);
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    for (int i = 0; video.read(frame) && int(frames.size()) < count; ++i)
        if (i % 10 == 0) frames.push_back(frame.clone());
    return frames;
}

// Takes the vector by value so that sorting leaves the caller's order alone. It picks the element
// at p times the size, rounded down and capped at the last: with 40 values, 0.5 picks index 20 and
// 0.99 picks index 39, the largest. The vector must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Each iteration runs one frame both ways, interleaved so both see the same machine load.
void BM_PredictVsBareForward(benchmark::State& state) {
    const auto path = asset("models/nanodet-coco.onnx");
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("run tools/fetch-assets.sh first");
        return;
    }
    auto model = tavik::Model::load(path);
    // A second net from the same file, pinned to OpenCV's own CPU backend, so its inputs and
    // outputs do not mix with those of the model.
    cv::dnn::Net bare = cv::dnn::readNetFromONNX(path.string());
    bare.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    bare.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    const auto frames = vtest_frames(40);
    std::vector<cv::Mat> blobs;
    // Blobs are prepared ahead, so the bare forward time holds no preprocessing. The clone gives
    // each blob its own memory.
    for (const auto& f : frames) blobs.push_back(model->preprocess(f, 640).clone());
    tavik::PredictOptions options;
    options.conf = 0.4f;
    options.classes = std::vector<int>{0};
    // Warm both nets up.
    bare.setInput(blobs[0]);
    bare.forward();
    model->predict(frames[0], options);

    std::vector<double> forward_ms, predict_ms;
    std::size_t i = 0, boxes = 0;
    for (auto _ : state) {
        // Fixed before i is incremented below, so both lambdas work on the same frame whichever
        // runs first.
        const auto k = i % frames.size();
        Clock::duration forward{}, predict{};
        auto run_forward = [&] {
            const auto t0 = Clock::now();
            bare.setInput(blobs[k]);
            cv::Mat out = bare.forward();
            benchmark::DoNotOptimize(out.data);
            forward = Clock::now() - t0;
        };
        // Times the whole call, from raw frame to boxes. Adding up the boxes also uses the result.
        auto run_predict = [&] {
            const auto t0 = Clock::now();
            boxes += model->predict(frames[k], options)[0].boxes.size();
            predict = Clock::now() - t0;
        };
        // Alternate which goes first, so neither always finds the caches warm.
        if (i++ % 2 == 0) run_forward(), run_predict();
        else run_predict(), run_forward();
        forward_ms.push_back(ms(forward));
        predict_ms.push_back(ms(predict));
        // Only predict counts as the iteration's time; the forward run shows up in the counters
        // alone.
        state.SetIterationTime(std::chrono::duration<double>(predict).count());
    }
    state.counters["forward_p50_ms"] = percentile(forward_ms, 0.5);
    state.counters["predict_p50_ms"] = percentile(predict_ms, 0.5);
    state.counters["predict_p99_ms"] = percentile(predict_ms, 0.99);
    // A ratio of two percentiles, not the percentile of per-frame ratios: the two values may come
    // from different frames.
    state.counters["ratio_p50"] = percentile(predict_ms, 0.5) / percentile(forward_ms, 0.5);
    state.counters["ratio_p99"] = percentile(predict_ms, 0.99) / percentile(forward_ms, 0.99);
    state.counters["people_per_frame"] = double(boxes) / double(i);
}
// Manual time is what counts toward the 3 seconds, so the run takes longer than that on the wall
// clock.
BENCHMARK(BM_PredictVsBareForward)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
