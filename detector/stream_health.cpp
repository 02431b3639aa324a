/*
 * Keeps two independent measures: recent gaps between frames, and a score that missing frames
 * raise and recovered ones lower.
 */
#include "detector/stream_health.hpp"

#include <numeric>

namespace tavik {

std::optional<StreamHealth::Gap> StreamHealth::frame_processed(std::chrono::steady_clock::time_point now) {
    std::optional<Gap> warning;
    if (last_frame_) {
        const double gap = std::chrono::duration<double>(now - *last_frame_).count();
        frame_gaps_.push_back(gap);
        if (frame_gaps_.size() > kGapHistory) frame_gaps_.erase(frame_gaps_.begin());
        if (frame_gaps_.size() > kGapWindow) {
            // The new gap is already in the mean: 0.5 s after ten gaps of 0.1 s gives 0.14, and
            // 0.5 > 0.28 warns.
            const double mean =
                std::accumulate(frame_gaps_.end() - static_cast<std::ptrdiff_t>(kGapWindow), frame_gaps_.end(), 0.0) /
                static_cast<double>(kGapWindow);
            if (gap > 2 * mean) warning = Gap{gap, mean};
        }
    }
    last_frame_ = now;
    return warning;
}

bool StreamHealth::frame_missing() {
    ++corruption_events_;
    if (corruption_events_ <= 3 || patience_ == kLongPatience) return false;
    patience_ = kLongPatience;
    return true;
}

bool StreamHealth::frame_recovered() {
    // The order matters: a zero score is never lowered, and a score that stayed within 3 returns
    // to zero without reporting a change.
    if (corruption_events_ == 0 || --corruption_events_ != 0 || patience_ == kPatience) return false;
    patience_ = kPatience;
    return true;
}

}  // namespace tavik
