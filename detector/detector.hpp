#pragma once
// The detection pipeline of one camera. A Detector lives in the camera's detection process:
// the process builds it from its seven collaborators and calls start(), which blocks until the
// camera's processing has ended. The `debug` sub-command does the same in the foreground.
//
// start(): the start line, a 2-s pause, the readiness checks (stream, active flag), model
// preparation, the first frame, then the frame loop (heartbeat, inference with every model,
// tracking, zones and rules, reports, uploads, pacing to min(camera rate, 10)) until the stop
// event is set, the stream stops delivering frames or an error ends it; last the shutdown.
//
// Decisions, and why:
//   - durations (pacing, frame gaps, heartbeat interval, the first-frame wait) are measured on a
//     steady clock, so a step of the wall clock never stretches or cuts them; wall time only
//     names things;
//   - the heartbeat is sent by a thread of its own (Heartbeat), so a slow or hanging backend
//     never holds the frame loop; a failed one prints a "[!]" line and is tried again 10 s after
//     it ended, and the camera goes on;
//   - a stream rate below 1 (or none) paces at 10 frames per second, with a "[!]" line, rather
//     than never or as fast as frames come;
//   - a picture the stream has not renewed for longer than the stall limit (5 frame intervals,
//     at least 1 s) is a missing frame, not a new one: it counts toward the transport rule and
//     is never processed again, because a stalled stream is no frozen scene;
//   - the conditions of condition groups are walked at every depth when collecting the weights
//     and classes the rules need, so an object named only inside a group is detected too;
//   - each model has its own tracker (all drawing ids from one counter), so one model's boxes
//     never take over or age another model's tracks;
//   - FFmpeg's options for the camera (the RTSP transport) go with each of its captures, never
//     into the process's environment, so no later capture in the process inherits them;
//   - only camera stream schemes are opened (rtsp, rtsps, rtmp, rtmps, http, https), so an
//     address from the backend never reads the host's files; a record whose id or organisation
//     id could change the layout of a storage key is refused;
//   - a `detection_min_confidence` that is not a finite number refuses the camera at start, as
//     it gives no threshold; one below 0 or above 1 reaches the model as 0 or 1;
//   - backend texts are printed with their control characters escaped, so none reaches a
//     terminal as such.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "detector/seams.hpp"
#include "sources/model.hpp"
#include "sources/weightbank.hpp"

namespace tavik {

class FPS;
class FrameReader;
class Heartbeat;
class RuleEngine;
class SharedFlag;
class StatsTable;
class Stream;
class Tracker;
class TrackIdSource;
class ZoneGate;

// Runs one model on one frame (the model layer's predict, unless a test scripts it).
using Predictor = std::function<std::vector<Prediction>(Model& model, const cv::Mat& frame, const PredictOptions&)>;

struct DetectorOptions {
    using Sleep = std::function<void(std::chrono::duration<double>)>;

    const Clock* clock = &Clock::system();
    Sleep sleep;  // default: a real sleep that a stop signal cuts short
    // True once the process was interrupted; default: a stop signal reached it.
    std::function<bool()> interrupted;
    // The ten random digits of a storage key; default: the system's secure source.
    std::function<std::string()> key_digits;
    RecorderFactory recorder;  // default: the agent's clip recorder (camera_recorder_factory)
    Predictor predict;         // default: Model::predict
    std::chrono::duration<double> start_pause{2.0};
};

// A weight id and the class indices the camera's rules ask of it.
using ClassMap = std::vector<std::pair<Record, std::vector<std::int64_t>>>;

class Detector {
public:
    // Fetches the camera record and the weights, opens the camera's stream reader and builds
    // the recorder, trackers, zone filter and rule engine. Prints nothing; errors travel.
    Detector(Record camera_id, DetectorBackend& api, TaskSink& worker, Stream& stream, ModelSource& weightbank,
             SharedFlag& stop_event, StatsTable& shared_data, DetectorOptions options = {});
    ~Detector();
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    // Runs the camera's processing to its end on the calling thread. Once per detector.
    void start();

    // "\x1b[94m[<camera id> \x1b[96m(<name>)\x1b[0m]\x1b[0m"
    std::string self_id() const;
    // Whether the record names a stream and a probe connection to it opens (prints why not).
    bool is_stream_working();
    // Whether an enabled rule asks for footage.
    bool is_footage_needed_for_this_cam() const;
    // Asks the model registry for the weights the class map names.
    void load_models();
    // The heartbeat and frame-gap bookkeeping of one processed frame.
    void ping();
    // Stops the recorder, gives back the stream reader and prints the stop line.
    void graceful_shutdown();

    const Record& camera() const { return *camera_; }
    const Record& weights() const { return weights_; }
    const LoadedModels& models() const { return models_; }
    const ClassMap& class_ids_mapped_by_weight_id() const { return class_ids_; }
    const Record& img_meta() const { return img_meta_; }
    const Record& resized_img_meta() const { return resized_img_meta_; }
    std::optional<int> imgsz() const { return imgsz_; }
    double fps() const { return fps_; }
    // Patience of the trackers (30, or 60 while the stream keeps dropping frames).
    std::int64_t max_disappeared() const { return max_disappeared_; }
    int corruption_events() const { return corruption_events_; }
    // Whether a heartbeat is being sent.
    bool heartbeat_in_flight() const;

private:
    struct Frame;

    bool check_camera_readiness();
    bool can_we_process_this_cam();
    bool are_ready_to_process();
    bool ids_fit_for_keys();
    bool confidence_is_usable();
    void prepare_models();
    void parse_required_models_from_rules_set();
    bool image_metadata();
    void main_processing_loop();
    FPS initialize_fps_and_recorder();
    void init_fps();
    std::optional<int> process_frame(FPS& fps);
    bool is_new_enough(const std::shared_ptr<const cv::Mat>& img);
    void update_processing_fps(FPS& fps);
    std::vector<Record> process_image(const cv::Mat& img);
    std::optional<std::vector<Prediction>> detect(const Record& weight_id, Model* model, const cv::Mat& img,
                                                  double confidence, const std::vector<std::int64_t>& detect_only,
                                                  bool is_preview_needed);
    std::vector<Record> parse_result(const Prediction& result, const Record& model_id, const Model& model);
    Tracker& tracker_of(const Record& weight_id);
    void set_max_disappeared(std::int64_t value);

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
    void upload_image(const cv::Mat& img, const std::string& image_path, const cv::Mat& resized_img,
                      const std::string& preview_path);

    std::string stream_url() const;
    // FFmpeg's options for the camera's captures ("" for none).
    std::string ffmpeg_options() const;
    void print_camera_info() const;
    void check_interrupt() const;
    void pause(std::chrono::duration<double> d) const;
    double wall_seconds() const;

    Record cam_id_;
    std::string cam_text_;  // the id as console lines show it
    DetectorBackend& api_;
    TaskSink& worker_;
    Stream& stream_;
    ModelSource& weightbank_;
    SharedFlag& stop_event_;
    StatsTable& shared_data_;
    DetectorOptions options_;

    bool is_preview_need_ = false;
    std::shared_ptr<const Record> camera_;
    Record weights_;
    std::vector<std::pair<Record, Record>> weight_id_type_map_;
    bool address_allowed_ = false;
    std::shared_ptr<FrameReader> video_stream_;
    ClassMap class_ids_;
    std::unique_ptr<ClipRecorder> recorder_;
    std::shared_ptr<TrackIdSource> track_ids_;
    std::vector<std::pair<Record, std::unique_ptr<Tracker>>> trackers_;
    std::int64_t max_disappeared_ = 30;
    std::unique_ptr<ZoneGate> zonegate_;
    std::unique_ptr<RuleEngine> rule_engine_;
    LoadedModels models_;
    Record img_meta_;
    Record resized_img_meta_;
    std::optional<int> imgsz_;
    double fps_ = 0.0;
    double confidence_ = 0.4;

    // Stream health: the wall time of the last processed frame, the gaps between processed
    // frames (steady clock, the latest 100) and the missing-frame score.
    double last_frame_time_ = 0.0;
    std::optional<std::chrono::steady_clock::time_point> last_frame_steady_;
    std::vector<double> frame_gaps_;
    int corruption_events_ = 0;
    int failed_frames_ = 0;
    std::unique_ptr<Heartbeat> heartbeat_;
    // The picture last read and when it was first read: one held for longer than the stall
    // limit is no new frame but a stalled stream.
    std::shared_ptr<const cv::Mat> held_;
    std::chrono::steady_clock::time_point held_since_{};
    std::chrono::duration<double> stall_limit_{1.0};

    std::string org_key_;  // the ids as storage keys hold them
    std::string cam_key_;
    bool ids_fit_ = true;

    // Reused between frames: the thumbnail and the two JPEG buffers.
    cv::Mat thumbnail_;
    std::vector<unsigned char> jpeg_;
    std::vector<unsigned char> jpeg_preview_;

    std::set<std::string> warned_count_rules_;  // count rules without a line, warned once

    bool shut_down_ = false;
};

}  // namespace tavik
