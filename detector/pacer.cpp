/*
 * Each tick and toc pair times one frame, averages it with the recent ones and sleeps for what the
 * interval leaves. tick must come first, since toc measures from its start time.
 */
#include "detector/pacer.hpp"

#include <algorithm>
#include <numeric>

#include "common/text.hpp"

namespace tavik {

namespace {
double ms(double seconds) { return text::round_half_even(seconds, 3); }
}  // namespace

FPS::FPS(double fps, Now now, Sleep sleep)
    : stream_fps(fps),
      now_(std::move(now)),
      sleep_(std::move(sleep)),
      fps_start_time_(now_()),
      process_time_list_(static_cast<long long>(fps)) {}

void FPS::tick() { start_time_ = ms(now_()); }

std::optional<int> FPS::toc() {
    const double end_time = ms(now_());
    last_process_time_ = ms(end_time - start_time_);
    process_time_list_.add(last_process_time_);
    const double sum = std::accumulate(process_time_list_.begin(), process_time_list_.end(), 0.0);
    const double avg_process_time = sum / static_cast<double>(process_time_list_.size());
    // At 10 frames per second an average of 0.04 s leaves a sleep of 0.06 s; an average of 0.13 s
    // gives -0.03 and no sleep.
    const double interval = 1.0 / stream_fps;
    // Never longer than one interval, whatever the measurements say.
    last_sleep_ = std::min(ms(interval - avg_process_time), interval);
    if (last_sleep_ >= 0) sleep_(last_sleep_);
    ++processing_fps;
    // Checked after the sleep, so the window covers the paced time.
    if (now_() - fps_start_time_ >= 1.0) {
        const int count = processing_fps;
        processing_fps = 0;
        fps_start_time_ = now_();
        return count;
    }
    return std::nullopt;
}

}  // namespace tavik
