/*
 * Each frame goes through detect, parse_result, the zone filter and the rule engine once per
 * model, and the matches left at the end are gathered into one list. Trackers and the inference
 * size are made on first use and then kept, so a frame's result depends on the frames before it.
 * The camera is held by reference and must outlive this object.
 */
#include "detector/inference.hpp"

#include <algorithm>
#include <limits>

#include "common/console.hpp"
#include "common/settings.hpp"
#include "detector/camera_setup.hpp"
#include "rules/rule.hpp"
#include "spatial/tracker.hpp"
#include "spatial/zonegate.hpp"

namespace tavik {

Inference::Inference(const CameraSetup& camera, DetectorBackend& api, const Clock& clock, Predictor predict, bool show,
                     std::int64_t patience)
    : camera_(camera),
      predict_(std::move(predict)),
      show_(show),
      patience_(patience),
      track_ids_(std::make_shared<TrackIdSource>()),
      zonegate_(std::make_unique<ZoneGate>(camera.shared_camera())) {
    // The rule engine's lookup keeps this pointer for as long as the engine lives, so the backend
    // must outlive it too.
    DetectorBackend* backend = &api;
    rule_engine_ = std::make_unique<RuleEngine>([backend](const Record& id) { return backend->get_object(id); },
                                                camera.shared_camera(), RuleEngineState::process(), clock);
}

// Defined here because the header only declares Tracker, ZoneGate and RuleEngine, and a unique_ptr
// needs the complete type to delete its object.
Inference::~Inference() = default;

// Existing trackers are changed in place; patience_ is what tracker_of gives to those created
// later.
void Inference::set_patience(std::int64_t max_disappeared) {
    patience_ = max_disappeared;
    for (auto& [weight_id, tracker] : trackers_) tracker->max_disappeared = max_disappeared;
}

// Finds the model's tracker by a linear search and creates it at the first request. The trackers
// sit behind pointers, so a returned reference stays valid when the vector grows.
Tracker& Inference::tracker_of(const Record& weight_id) {
    for (auto& [id, tracker] : trackers_)
        if (id == weight_id) return *tracker;
    trackers_.emplace_back(weight_id,
                           std::make_unique<Tracker>(patience_, static_cast<double>(kMaxDistance), track_ids_));
    return *trackers_.back().second;
}

std::vector<Record> Inference::process_image(const cv::Mat& img) {
    std::vector<Record> predictions;
    for (const auto& [weight_id, model] : camera_.models()) {
        auto results = detect(weight_id, model.get(), img);
        // A model skipped here does not update its tracker, while a result without boxes still
        // does. One image goes in, so only the first result is read.
        if (!results || results->empty()) continue;
        std::vector<Record> records = parse_result(results->front(), weight_id, *model);
        const FilteredDetections filtered = zonegate_->filter(records);
        std::vector<Record> matches = rule_engine_->check_rules(filtered);
        for (auto& m : matches) predictions.push_back(std::move(m));
    }
    if (!predictions.empty() && Settings::DEBUG()) {
        Record list = Record::array();
        for (const auto& p : predictions) list.push_back(p);
        console::print("\n\nPredictions: " + text::py_str(list) + "\n\n");
    }
    return predictions;
}

std::optional<std::vector<Prediction>> Inference::detect(const Record& weight_id, Model* model, const cv::Mat& img) {
    if (!model) return std::nullopt;
    const Record* type = camera_.weight_type(weight_id);
    if (!type || *type != Record("PyTorch")) return std::nullopt;
    if (!imgsz_) {
        const int longest = std::max(img.rows, img.cols);
        // The first frame fixes the size for good. A 1920x1080 frame has a longest side of 1920,
        // which is not above 1920 but above 1280, so it gets 1024; a 2560 wide one gets 1280.
        imgsz_ = longest > 1920 ? 1280 : longest > 1280 ? 1024 : longest > 640 ? 832 : 640;
    }
    PredictOptions options;
    options.stream = false;
    options.verbose = false;
    options.show = show_;
    // A score is a probability: a threshold below 0 or above 1 means every box or none.
    options.conf = static_cast<float>(std::clamp(camera_.confidence(), 0.0, 1.0));
    const auto& detect_only = camera_.classes_of(weight_id);
    std::vector<int> classes;
    classes.reserve(detect_only.size());
    // An id that does not fit an int is left out, as the cast would turn it into another class.
    for (auto c : detect_only)
        if (c >= std::numeric_limits<int>::min() && c <= std::numeric_limits<int>::max())
            classes.push_back(static_cast<int>(c));
    options.classes = std::move(classes);
    options.imgsz = *imgsz_;
    return predict_(*model, img, options);
}

std::vector<Record> Inference::parse_result(const Prediction& result, const Record& model_id, const Model& model) {
    std::vector<RawDetection> detections;
    detections.reserve(result.boxes.size());
    for (const Box& box : result.boxes) {
        const auto raw = raw_detection(box.xyxy[0], box.xyxy[1], box.xyxy[2], box.xyxy[3],
                                       static_cast<double>(box.conf), box.cls);
        if (raw) detections.push_back(*raw);
    }
    // The update runs even with no detections, so that objects no longer seen use up their
    // patience.
    const auto tracked = tracker_of(model_id).update(detections);
    std::vector<Record> records;
    records.reserve(tracked.size());
    const auto& names = model.names();
    for (const TrackedObject& t : tracked) {
        const auto name = names.find(static_cast<int>(t.class_id));
        // A class the model has no name for is named by its index.
        const Record object_name = name != names.end() ? Record(name->second) : Record(std::to_string(t.class_id));
        records.push_back(detection_record(t, object_name, model_id));
    }
    return records;
}

}  // namespace tavik
