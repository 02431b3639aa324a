#pragma once
// A frame's inference: every model of the camera runs on the frame, and each model's boxes are
// tracked (one tracker per model, all drawing ids from one counter, so one model's boxes never
// take over or age another's tracks), become DetectionRecords, are filtered by the camera's
// zones and evaluated by its rules. The result is the frame's rule matches, all models
// together, in model order.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "detector/seams.hpp"

namespace tavik {

class CameraSetup;
class RuleEngine;
class Tracker;
class TrackIdSource;
class ZoneGate;

class Inference {
public:
    static constexpr std::int64_t kMaxDistance = 150;

    // Builds the zone filter and the rule engine of the camera; `show` draws each frame's
    // boxes in a preview window.
    Inference(const CameraSetup& camera, DetectorBackend& api, const Clock& clock, Predictor predict, bool show,
              std::int64_t patience);
    ~Inference();
    Inference(const Inference&) = delete;
    Inference& operator=(const Inference&) = delete;

    // The frame's rule matches (RuleMatchRecords); printed with DEBUG set.
    std::vector<Record> process_image(const cv::Mat& img);

    // How many updates in a row the trackers keep an object they no longer see.
    void set_patience(std::int64_t max_disappeared);
    std::int64_t patience() const { return patience_; }
    // The inference size, chosen at the first frame from its size.
    std::optional<int> imgsz() const { return imgsz_; }

private:
    std::optional<std::vector<Prediction>> detect(const Record& weight_id, Model* model, const cv::Mat& img);
    std::vector<Record> parse_result(const Prediction& result, const Record& model_id, const Model& model);
    Tracker& tracker_of(const Record& weight_id);

    const CameraSetup& camera_;
    Predictor predict_;
    bool show_;
    std::int64_t patience_;
    std::shared_ptr<TrackIdSource> track_ids_;
    std::vector<std::pair<Record, std::unique_ptr<Tracker>>> trackers_;
    std::unique_ptr<ZoneGate> zonegate_;
    std::unique_ptr<RuleEngine> rule_engine_;
    std::optional<int> imgsz_;
};

}  // namespace tavik
