#pragma once
// detector/: the detection process of one camera: the Detector (here) and its parts (listed
// below), the reports of a frame (reports), its images (images), the inference threads' share
// of the cores (inference_threads), the process's body and its start by the master (process).
// Below it: common/, backend/, runtime/, sources/, spatial/, rules/ and recorder/.
//
// The detection pipeline of one camera. A Detector lives in the camera's detection process:
// the process builds it from its seven collaborators and calls start(), which blocks until the
// camera's processing has ended. The `debug` sub-command does the same in the foreground.
//
// start(): the start line, a 2-s pause, the readiness checks (stream, active flag), model
// preparation, the first frame, then the frame loop (heartbeat, inference with every model,
// tracking, zones and rules, reports, uploads, pacing to min(camera rate, 10)) until the stop
// event is set, the stream stops delivering frames or an error ends it; last the shutdown.
//
// Its parts, each a class of its own:
//   - CameraSetup (camera_setup.hpp): the camera's record and weights, its stream address and
//     capture options, the readiness tests and the models its rules need;
//   - FrameLoop (frame_loop.hpp): read, ping, infer, report (reports.cpp), pace, frame after
//     frame, with the stream's health (StreamHealth, stream_health.hpp) deciding what a missing
//     frame does to the trackers;
//   - Inference (inference.hpp): one frame through every model, its tracker, the zone filter and
//     the rule engine;
//   - Heartbeat (heartbeat.hpp): the camera heartbeat, on a thread of its own;
//   - FrameUploads (uploads.hpp): the reported frames' thumbnails and JPEGs, made and queued
//     for upload on a thread of their own;
//   - the recorder (seams.hpp, ClipRecorder), which buffers footage on its one capture thread.
// The Detector builds them, runs the start-up (readiness, models, first frame), hands over to
// the frame loop and shuts the camera down.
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
//     terminal as such;
//   - a reported frame's thumbnail and JPEGs are made, and its uploads queued, on an upload
//     thread of the detector's own (in order, a few frames held at most, all queued before the
//     shutdown goes on), so encoding never holds the frame loop; an encoder error ends the frame
//     loop at its next reported frame.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "detector/camera_setup.hpp"
#include "detector/frame_loop.hpp"
#include "detector/inference.hpp"
#include "detector/seams.hpp"
#include "detector/stream_health.hpp"
#include "detector/uploads.hpp"
#include "sources/weightbank.hpp"

namespace tavik {

class FrameReader;
class Heartbeat;
class SharedFlag;
class StatsTable;
class Stream;

class Detector {
public:
    // Fetches the camera record and the weights (CameraSetup), opens the camera's stream reader
    // and builds the recorder, the heartbeat, the inference (trackers, zone filter, rule engine),
    // the upload thread's part and the frame loop. Prints nothing; errors travel.
    Detector(Record camera_id, DetectorBackend& api, TaskSink& worker, Stream& stream, ModelSource& weightbank,
             SharedFlag& stop_event, StatsTable& shared_data, DetectorOptions options = {});
    ~Detector();
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;

    // Runs the camera's processing to its end on the calling thread. Once per detector.
    void start();

    // "\x1b[94m[<camera id> \x1b[96m(<name>)\x1b[0m]\x1b[0m"
    std::string self_id() const { return camera_.self_id(); }
    // Whether the record names a stream and a probe connection to it opens (prints why not).
    bool is_stream_working() { return camera_.is_stream_working(stream_); }
    // Whether an enabled rule asks for footage.
    bool is_footage_needed_for_this_cam() const { return camera_.is_footage_needed_for_this_cam(); }
    // Asks the model registry for the weights the class map names.
    void load_models();
    // The heartbeat and frame-gap bookkeeping of one processed frame.
    void ping();
    // Stops the recorder, gives back the stream reader and prints the stop line.
    void graceful_shutdown();

    const Record& camera() const { return camera_.camera(); }
    const Record& weights() const { return camera_.weights(); }
    const LoadedModels& models() const { return camera_.models(); }
    const ClassMap& class_ids_mapped_by_weight_id() const { return camera_.class_ids_mapped_by_weight_id(); }
    const Record& img_meta() const { return img_meta_; }
    const Record& resized_img_meta() const { return resized_img_meta_; }
    std::optional<int> imgsz() const { return inference_.imgsz(); }
    double fps() const { return loop_->fps(); }
    // Patience of the trackers (30, or 60 while the stream keeps dropping frames).
    std::int64_t max_disappeared() const { return inference_.patience(); }
    int corruption_events() const { return health_.corruption_events(); }
    // Whether a heartbeat is being sent.
    bool heartbeat_in_flight() const;

private:
    bool check_camera_readiness();
    bool are_ready_to_process();
    void prepare_models();
    bool image_metadata();

    void check_interrupt() const;
    void pause(std::chrono::duration<double> d) const;

    DetectorBackend& api_;
    TaskSink& worker_;
    Stream& stream_;
    ModelSource& weightbank_;
    SharedFlag& stop_event_;
    StatsTable& shared_data_;
    DetectorOptions options_;
    bool is_preview_need_;  // read once, before the camera is fetched
    StreamHealth health_;   // frame gaps and the missing-frame score

    // The camera's set-up: its record and weights, stream address, readiness and models.
    CameraSetup camera_;
    std::shared_ptr<FrameReader> video_stream_;
    std::unique_ptr<ClipRecorder> recorder_;  // its own capture thread buffers the footage
    std::unique_ptr<Heartbeat> heartbeat_;
    // A frame's inference: every model, its tracker, the zone filter and the rule engine.
    Inference inference_;
    FrameUploads uploads_;  // the reported frames' images, on the upload thread

    // Read, ping, infer, report, pace: frame after frame.
    std::unique_ptr<FrameLoop> loop_;

    Record img_meta_;
    Record resized_img_meta_;
    bool shut_down_ = false;
};

}  // namespace tavik
