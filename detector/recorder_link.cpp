// The agent's clip recorder behind the detector's recorder seam.
// Placeholder until the clip recorder library joins the build: it keeps no frames and
// opens no recordings.
#include "detector/seams.hpp"

namespace tavik {

namespace {

class NoRecorder final : public ClipRecorder {
public:
    void set_stream(std::shared_ptr<FrameReader>) override {}
    void set_fps(double) override {}
    void start_streaming() override {}
    Record start() override { return Record::object(); }
    void stop() override {}
};

}  // namespace

RecorderFactory camera_recorder_factory() {
    return [](DetectorBackend&, TaskSink&, const std::string&) { return std::make_unique<NoRecorder>(); };
}

}  // namespace tavik
