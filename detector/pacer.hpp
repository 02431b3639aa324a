#pragma once
// The frame loop's pacer: measures how long each processed frame takes, sleeps so frames are
// spaced by the target interval on average (over about the last second of frames), and counts
// the frames finished in each window of at least one second. Durations come from a steady
// clock, so a step of the wall clock can neither stretch a sleep nor fake a window.
#include <functional>
#include <optional>

#include "common/bounded.hpp"

namespace tavik {

class FPS {
public:
    using Now = std::function<double()>;           // seconds on a steady clock
    using Sleep = std::function<void(double)>;     // seconds

    // `stream_fps` must be at least 1 (the frame loop sees to it).
    FPS(double stream_fps, Now now, Sleep sleep);

    // Marks the start of a frame.
    void tick();
    // Ends a frame: records its time, sleeps what the target interval leaves, and returns the
    // count of the window when this frame closed one.
    std::optional<int> toc();

    double stream_fps;
    int processing_fps = 0;  // frames finished in the current window

    // The sleep of the last toc, in seconds (negative: none was taken).
    double last_sleep() const { return last_sleep_; }
    // The time the last frame took from its tick to its toc, in seconds.
    double last_process_time() const { return last_process_time_; }

private:
    Now now_;
    Sleep sleep_;
    double fps_start_time_;
    double start_time_ = 0.0;
    LimitedList<double> process_time_list_;
    double last_sleep_ = -1.0;
    double last_process_time_ = 0.0;
};

}  // namespace tavik
