#pragma once
// The frame loop of a camera. Its set-up reads the stream's rate, sets the target rate (at most
// 10) and starts the recorder's capture thread when the camera's rules want footage; then, frame
// by frame until the camera's stop event is set: read (a picture held for longer than the stall
// limit is a missing frame), ping (the heartbeat and the stream's health), inference (detect,
// track, filter by zones, evaluate rules), report (events, violations and object counts queued
// at once, the frame's images handed to the upload thread), pace. Missing frames stop the camera
// by its transport rule; an interrupt sets the stop event; any other error ends the loop with
// one line on standard error.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/text.hpp"
#include "detector/seams.hpp"

namespace tavik {

class CameraSetup;
class FPS;
class FrameReader;
class FrameUploads;
class Inference;
class SharedFlag;
class StatsTable;
class StreamHealth;

class FrameLoop {
public:
    // What the loop works with; each belongs to the detector and outlives the loop.
    struct Parts {
        const CameraSetup& camera;
        std::shared_ptr<FrameReader> stream;  // null when the address was refused
        Inference& inference;
        StreamHealth& health;
        ClipRecorder& recorder;
        FrameUploads& uploads;  // the upload thread's part: the reported frames' images
        DetectorBackend& api;
        TaskSink& worker;
        SharedFlag& stop_event;
        StatsTable& shared_data;
        const DetectorOptions& options;
        std::function<void()> ping;  // the heartbeat and frame-gap bookkeeping of a processed frame
    };

    explicit FrameLoop(Parts parts);

    // The set-up, then frames until the stop event is set, too many frames are missing or an
    // error ends it. `img_meta` and `resized_img_meta` describe the first frame (sent with every
    // report). An error of the set-up travels; the frames' own errors end the loop here.
    void run(Record img_meta, Record resized_img_meta);

    // The target rate, set by the set-up.
    double fps() const { return fps_; }

private:
    FPS initialize_fps_and_recorder();
    void init_fps();
    std::optional<int> process_frame(FPS& fps);
    bool is_new_enough(const std::shared_ptr<const cv::Mat>& img);
    void update_processing_fps(FPS& fps);

    // ---- reports (reports.cpp) ----
    std::string build_path(std::string_view prefix = "");
    bool report(std::vector<Record>& predictions, const Record& kind, const std::string& image_path,
                const std::string& preview_path);
    Record captured_at() const;
    struct CameraIds {
        Record organization_id, location_id, camera_id;
    };
    CameraIds camera_ids() const;  // organization_id, location_id and id, each required
    bool event(std::vector<Record>& predictions, const std::string& image_path, const std::string& preview_path);
    bool violation(std::vector<Record>& predictions, const std::string& image_path, const std::string& preview_path);
    void objects_count(const std::vector<Record>& predictions);
    // Hands the reported frame to the upload thread (thumbnail, JPEGs, uploads).
    void upload_image(std::shared_ptr<const cv::Mat> img, const std::string& image_path,
                      const std::string& preview_path);

    void check_interrupt() const;
    void pause(std::chrono::duration<double> d) const;

    const CameraSetup& camera_;
    std::shared_ptr<FrameReader> stream_;
    Inference& inference_;
    StreamHealth& health_;
    ClipRecorder& recorder_;
    FrameUploads& uploads_;
    DetectorBackend& api_;
    TaskSink& worker_;
    SharedFlag& stop_event_;
    StatsTable& shared_data_;
    const DetectorOptions& options_;
    std::function<void()> ping_;

    Record img_meta_;
    Record resized_img_meta_;
    double fps_ = 0.0;
    int failed_frames_ = 0;
    // The picture last read and when it was first read: one held for longer than the stall
    // limit is no new frame but a stalled stream.
    std::shared_ptr<const cv::Mat> held_;
    std::chrono::steady_clock::time_point held_since_{};
    std::chrono::duration<double> stall_limit_{1.0};

    std::set<std::string> warned_count_rules_;  // count rules without a line, warned once
};

}  // namespace tavik
