#pragma once
// The frame buffer on disk: a private directory of JPEG frame files named by their local
// wall-clock time, and an in-memory index of the instants each frame was written at. Ages and
// windows are judged by the steady instants, so a wall-clock step or a summer-time change
// never drops frames early, keeps them late or mixes footage of two different moments; the
// names stay local time.
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tavik {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// "frame_" + local time as %Y%m%d_%H%M%S%f + ".jpg"
std::string frame_file_name(WallTime wall);
// The local time a frame file's name tells, or nullopt when the name does not read as one.
std::optional<WallTime> frame_name_time(const std::string& name);
// Whether a file name matches the frame pattern "frame_*.jpg".
bool is_frame_name(const std::string& name);

// One buffered frame: its file name and when it was written.
struct FrameEntry {
    std::string name;
    WallTime wall;
    SteadyTime steady;
};

// What a window selection found: frame paths in time order, and the frame-pattern names
// that do not read as a time.
struct FrameSelection {
    std::vector<std::string> paths;
    std::vector<std::string> unreadable;
};

class FrameBuffer {
public:
    // Takes over `dir`, an existing private directory.
    explicit FrameBuffer(std::string dir);

    const std::string& dir() const { return dir_; }
    std::string path_of(const std::string& name) const;

    // Encodes `frame` as JPEG and stores it whole under frame_file_name(wall): written beside
    // under a temporary name, then renamed, so no reader sees half a file. False when it could
    // not be written (nothing is left behind), with the system's error number in `error` when
    // given (0 when the frame would not encode). Thread-safe.
    bool write(const cv::Mat& frame, WallTime wall, SteadyTime steady, int* error = nullptr);

    // Removes the frames written strictly before `cutoff`. Frame-pattern files this buffer did
    // not write are judged by the time their name tells against `wall_cutoff`, at most once
    // per `sweep_every`.
    void drop_before(SteadyTime cutoff, WallTime wall_cutoff);

    // The frames of [from, to] (both ends included) in the order they were written. Files of
    // the frame pattern this buffer did not write are placed by the local time their name
    // tells, read against the reference pair (`wall_ref`, `steady_ref`).
    FrameSelection select(SteadyTime from, SteadyTime to, WallTime wall_ref, SteadyTime steady_ref) const;

    // Removes everything but clip files (VID_*.mp4) and their upload notes, which their queued
    // uploads remove; the directory goes once nothing is left in it. Errors are ignored.
    void cleanup() noexcept;

    std::size_t size() const;

    static constexpr std::chrono::seconds kSweepEvery{10};

private:
    std::vector<std::string> listing() const;  // frame-pattern names in the directory

    std::string dir_;
    mutable std::mutex mutex_;
    std::deque<FrameEntry> index_;                        // in write order
    std::unordered_map<std::string, SteadyTime> names_;  // the index by name
    std::optional<SteadyTime> last_sweep_;
    std::mutex encode_mutex_;
    std::vector<unsigned char> jpeg_;  // reused encode buffer
};

}  // namespace tavik
