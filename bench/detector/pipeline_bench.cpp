// A frame's whole processing in a real Detector (read, preprocess, forward, decode, NMS, track,
// zones, rules, reports queued) with the real NanoDet model on real footage, measured side by
// side with a bare net.forward() of the same model on the same frame's input: the two alternate
// frame by frame, so both see the same load on the machine. Also what a reporting frame adds to
// the frame loop over a frame that reports nothing (its images are made and queued by the
// detector's upload thread).
//
//   build/bench/detector/detector_pipeline_bench
// Needs tools/fetch-assets.sh (the converted NanoDet model and vtest.avi).
#include <algorithm>
#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "bench/procstat.hpp"
#include "bench/detector/rig.hpp"
#include "bench/detector/whole_vs_forward.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::bench;

std::filesystem::path asset(const char* relative) { return std::filesystem::path(TAVIK_SOURCE_TREE) / "assets" / relative; }

std::vector<std::shared_ptr<const cv::Mat>> vtest_frames(int count, cv::Size size = {}) {
    cv::VideoCapture video(asset("video/vtest.avi").string(), cv::CAP_FFMPEG);
    std::vector<std::shared_ptr<const cv::Mat>> frames;
    cv::Mat frame;
    while (static_cast<int>(frames.size()) < count && video.read(frame)) {
        cv::Mat f = frame.clone();
        if (size.width > 0) cv::resize(frame, f, size);
        frames.push_back(std::make_shared<const cv::Mat>(std::move(f)));
    }
    return frames;
}


void BM_WholeFrameVsBareForward(benchmark::State& state) {
    const auto path = asset("models/nanodet-coco.onnx");
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("run tools/fetch-assets.sh first");
        return;
    }
    const int frames_wanted = static_cast<int>(state.range(0));
    auto model = Model::load(path);
    cv::dnn::Net bare = cv::dnn::readNetFromONNX(path.string());
    bare.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    bare.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    const auto source = vtest_frames(100);
    // The same input the model layer feeds its net, made beforehand for the bare runs.
    auto maker = model->clone();
    std::vector<cv::Mat> blobs;
    for (const auto& f : source) blobs.push_back(maker->preprocess(*f, 640).clone());
    std::vector<std::shared_ptr<const cv::Mat>> script;
    for (int i = 0; i < frames_wanted + 2; ++i) script.push_back(source[static_cast<std::size_t>(i) % source.size()]);

    for (auto _ : state) {
        Rig rig(people_camera(), model, script, 10.0);
        WholeVsForward timing(bare, blobs, frames_wanted, rig.stop);
        rig.reader->on_read = [&](std::size_t n) { timing.on_read(n); };
        DetectorOptions o;
        o.sleep = [](std::chrono::duration<double>) {};  // frames back to back: pacing is not measured here
        rig.run(std::move(o));
        timing.count(state);
        state.counters["tasks_put"] = double(rig.sink.count());
        state.counters["load"] = load_average();
    }
}
BENCHMARK(BM_WholeFrameVsBareForward)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond);

// Frames alternate between reporting (a new person far from the others appears: an event queued
// and the frame handed to the upload thread) and not reporting; the model is scripted, so only
// the detector's own work differs. At the camera sizes 768x576 and 1920x1080.
void BM_ReportingFrameCost(benchmark::State& state) {
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const auto source = vtest_frames(20, size);
    std::vector<std::shared_ptr<const cv::Mat>> script;
    const int frames_wanted = 2000;
    for (int i = 0; i < frames_wanted + 2; ++i) script.push_back(source[static_cast<std::size_t>(i) % source.size()]);
    static ModelPtr names = Model::load(TAVIK_TINY_MODEL);
    for (auto _ : state) {
        Rig rig(people_camera(), names, script, 10.0);
        std::vector<double> reporting, quiet;
        Steady::time_point frame_start{};
        std::size_t reports_before = 0;
        int frame = 0;
        rig.reader->on_read = [&](std::size_t n) {
            const auto t = Steady::now();
            const std::size_t reports = rig.sink.reports();
            if (n >= 2) (reports > reports_before ? reporting : quiet).push_back(ms(t - frame_start));
            reports_before = reports;
            // A camera's frames come at least 100 ms apart, and the upload thread makes a frame's
            // images in a fraction of that: here it finishes them between frames, outside the
            // time measured, as it does during a paced camera's sleep.
            rig.sink.wait_uploads(2 * reports);
            if (static_cast<int>(n) >= frames_wanted + 1) rig.stop.set();
            frame_start = Steady::now();
        };
        DetectorOptions o;
        o.sleep = [](std::chrono::duration<double>) {};
        o.predict = [&](Model&, const cv::Mat&, const PredictOptions&) {
            ++frame;
            Prediction p;
            // One steady person, and on even frames a newcomer far from every live track (the
            // tracker does not care that the place lies outside the picture).
            p.boxes.push_back(Box{{20, 20, 60, 120}, 0.9f, 0});
            if (frame % 2 == 0) {
                const float x = float(1000 * (frame / 2));
                p.boxes.push_back(Box{{x, 200, x + 40, 300}, 0.9f, 0});
            }
            return std::vector<Prediction>{p};
        };
        rig.run(std::move(o));
        state.counters["reporting_frames"] = double(reporting.size());
        state.counters["quiet_frames"] = double(quiet.size());
        state.counters["reporting_p50_ms"] = percentile(reporting, 0.5);
        state.counters["reporting_p99_ms"] = percentile(reporting, 0.99);
        state.counters["quiet_p50_ms"] = percentile(quiet, 0.5);
        state.counters["quiet_p99_ms"] = percentile(quiet, 0.99);
        state.counters["added_p50_ms"] = percentile(reporting, 0.5) - percentile(quiet, 0.5);
        state.counters["load"] = load_average();
    }
}
BENCHMARK(BM_ReportingFrameCost)->Args({768, 576})->Args({1920, 1080})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
