// The agent's clip recorder behind the detector's recorder seam.
#include <optional>

#include "backend/api.hpp"
#include "detector/seams.hpp"
#include "recorder/recorder.hpp"

namespace tavik {

namespace {

class CameraRecorder final : public ClipRecorder {
public:
    CameraRecorder(DetectorBackend& backend, TaskSink& worker, const std::string& s3_path)
        : recorder_(client_of(backend), worker, RecorderOptions{.s3_path = s3_path}) {}

    void set_stream(std::shared_ptr<FrameReader> stream) override { recorder_.set_stream(std::move(stream)); }
    void set_fps(double fps) override { recorder_.set_fps(fps); }
    void start_capture_thread() override { recorder_.start_capture_thread(); }
    Record start() override { return recorder_.start(); }
    void stop() override { recorder_.stop(); }

private:
    // The recorder names the detector's own client in its upload tasks; a backend that is not
    // the process's client (a test's) lends its state to a copy.
    const API& client_of(DetectorBackend& backend) {
        if (auto* real = dynamic_cast<ApiBackend*>(&backend)) return real->api();
        copy_.emplace(API::from_snapshot(backend.client()));
        return *copy_;
    }

    std::optional<API> copy_;  // declared before the recorder, which refers to it
    Recorder recorder_;
};

}  // namespace

RecorderFactory camera_recorder_factory() {
    return [](DetectorBackend& backend, TaskSink& worker, const std::string& s3_path) {
        return std::make_unique<CameraRecorder>(backend, worker, s3_path);
    };
}

}  // namespace tavik
