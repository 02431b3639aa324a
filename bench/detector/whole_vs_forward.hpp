#pragma once
// A frame's whole processing in a real Detector timed against a bare net.forward() of the same
// model on a frame's input: the two alternate frame by frame (the forward runs in the reader's
// read, between two frames), so both see the same load on the machine.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>

#include "runtime/shm.hpp"
#include "sources/model.hpp"

namespace tavik::bench {

using Steady = std::chrono::steady_clock;

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}
inline double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class WholeVsForward {
public:
    // `blobs`: the model's inputs for the bare runs; `stop` is set after `frames` timed frames.
    WholeVsForward(cv::dnn::Net& bare, const std::vector<cv::Mat>& blobs, int frames, SharedFlag& stop)
        : bare_(bare), blobs_(blobs), frames_(frames), stop_(stop) {}

    // Called in the n-th read of the detector's reader that gives a frame.
    void on_read(std::size_t n) {
        const auto t0 = Steady::now();
        // Reads 0 and 1 are the first-frame wait's and the first frame's: timed from there.
        if (n >= 2) whole_.push_back(ms(t0 - frame_start_));
        if (n >= 1) {
            // As the model's own inference does: never beside the upload thread's resize.
            const auto lock = parallel_calls_lock();
            bare_.setInput(blobs_[(n - 1) % blobs_.size()]);
            const auto b0 = Steady::now();
            cv::Mat out = bare_.forward();
            benchmark::DoNotOptimize(out.data);
            forward_.push_back(ms(Steady::now() - b0));
        }
        if (static_cast<int>(n) >= frames_ + 1) stop_.set();
        frame_start_ = Steady::now();
    }

    // frames, whole_p50_ms, whole_p99_ms, forward_p50_ms, forward_p99_ms, ratio_p50, ratio_p99
    void count(benchmark::State& state) {
        forward_.resize(whole_.size());
        state.counters["frames"] = double(whole_.size());
        state.counters["whole_p50_ms"] = percentile(whole_, 0.5);
        state.counters["whole_p99_ms"] = percentile(whole_, 0.99);
        state.counters["forward_p50_ms"] = percentile(forward_, 0.5);
        state.counters["forward_p99_ms"] = percentile(forward_, 0.99);
        state.counters["ratio_p50"] = percentile(whole_, 0.5) / percentile(forward_, 0.5);
        state.counters["ratio_p99"] = percentile(whole_, 0.99) / percentile(forward_, 0.99);
    }

private:
    cv::dnn::Net& bare_;
    const std::vector<cv::Mat>& blobs_;
    int frames_;
    SharedFlag& stop_;
    std::vector<double> whole_, forward_;
    Steady::time_point frame_start_{};
};

}  // namespace tavik::bench
