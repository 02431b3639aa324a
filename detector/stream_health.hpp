#pragma once
// The health of a camera's stream as its frame loop sees it: the time between processed frames
// (the latest 100 gaps, on a steady clock), which warns of lost packets, and the missing-frame
// score, which sets how patient the trackers are with objects they no longer see.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavik {

class StreamHealth {
public:
    static constexpr std::int64_t kPatience = 30;
    static constexpr std::int64_t kLongPatience = 60;  // while the stream keeps dropping frames

    // A gap worth a packet-loss warning: more than twice the mean of the last ten.
    struct Gap {
        double seconds;
        double mean;
    };
    // A processed frame read the clock at `now`; its gap to the one before when that gap is
    // worth a warning (only once more than ten gaps are known).
    std::optional<Gap> frame_processed(std::chrono::steady_clock::time_point now);

    // A missing frame raises the score; above 3 the trackers get the long patience. True when
    // that changed the patience.
    bool frame_missing();
    // A processed frame, before its inference, lowers the score; at 0 the trackers get their
    // usual patience back. True when that changed the patience.
    bool frame_recovered();

    std::int64_t patience() const { return patience_; }
    int corruption_events() const { return corruption_events_; }

private:
    static constexpr std::size_t kGapHistory = 100;
    static constexpr std::size_t kGapWindow = 10;

    std::optional<std::chrono::steady_clock::time_point> last_frame_;
    std::vector<double> frame_gaps_;
    int corruption_events_ = 0;
    std::int64_t patience_ = kPatience;
};

}  // namespace tavik
