#pragma once
// What a detector uses of its process, behind small interfaces, so the same Detector runs in a
// detection process under `listen`, in the foreground under `debug`, and in tests with fakes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "runtime/task.hpp"
#include "runtime/task_sink.hpp"
#include "sources/model.hpp"

namespace tavik {

class API;
class FrameReader;

// The backend calls a detector makes itself; its reports travel as queued tasks bound to the
// same client.
class DetectorBackend {
public:
    virtual ~DetectorBackend() = default;
    virtual Record get_camera(const Record& camera_id) = 0;
    virtual Record get_weights() = 0;
    // Cached per client: the detector and its rule engine share the cache.
    virtual Record get_object(const Record& object_id) = 0;
    // The camera heartbeat; it gives up (throwing) once `abandon` answers true.
    virtual void ping_camera_processing(const Record& camera_id, const std::function<bool()>& abandon) = 0;
    // The client as it stands now, which the detector's queued reports and uploads run on.
    virtual ClientSnapshot client() const = 0;
};

// The process's backend client.
class ApiBackend final : public DetectorBackend {
public:
    explicit ApiBackend(API& api) : api_(api) {}
    Record get_camera(const Record& camera_id) override;
    Record get_weights() override;
    Record get_object(const Record& object_id) override;
    void ping_camera_processing(const Record& camera_id, const std::function<bool()>& abandon) override;
    ClientSnapshot client() const override;
    API& api() const { return api_; }

private:
    API& api_;
};

// The camera's clip recorder as the detector drives it.
class ClipRecorder {
public:
    virtual ~ClipRecorder() = default;
    virtual void set_stream(std::shared_ptr<FrameReader> stream) = 0;
    virtual void set_fps(double fps) = 0;
    // Starts the recorder's one capture thread, which buffers the stream's frames until the
    // recorder is stopped (its stop, or its end, waits for the thread).
    virtual void start_capture_thread() = 0;
    // Opens a recording around now: its RecordingRecord, or an empty record when refused.
    virtual Record start() = 0;
    // Stops capturing and removes the frame buffer (prints the recorder's stop lines).
    virtual void stop() = 0;
};

// Builds the camera's recorder from the detector's client, queue and storage prefix.
using RecorderFactory =
    std::function<std::unique_ptr<ClipRecorder>(DetectorBackend& api, TaskSink& worker, const std::string& s3_path)>;

// The camera's clip recorder of the agent.
RecorderFactory camera_recorder_factory();

// Runs one model on one frame (the model layer's predict, unless a test scripts it).
using Predictor = std::function<std::vector<Prediction>(Model& model, const cv::Mat& frame, const PredictOptions&)>;

// How a detector runs: its clock and sleeps, its stop signal, its random key digits and the
// parts tests replace. The defaults (filled in by the Detector) are the agent's.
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
    // After each processed frame: the time it took before its pacing sleep and the target
    // rate (the process's inference threads follow it; see inference_threads.hpp). Optional.
    std::function<void(double busy_seconds, double target_fps)> frame_time;
    std::chrono::duration<double> start_pause{2.0};
};

}  // namespace tavik
