#include "detector/detector.hpp"

#include <cxxabi.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <numeric>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "common/settings.hpp"
#include "detector/heartbeat.hpp"
#include "detector/images.hpp"
#include "detector/pacer.hpp"
#include "detector/stream_address.hpp"
#include "rules/rule.hpp"
#include "runtime/process.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "sources/stream.hpp"
#include "spatial/tracker.hpp"
#include "spatial/zonegate.hpp"

namespace tavik {

using console::Colour;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMaxDistance = 150;
constexpr std::int64_t kPatience = 30;
constexpr std::int64_t kLongPatience = 60;
constexpr int kMissingFrameLimit = 15;
// A picture older than this many frame intervals (and at least kMinStall) is a missing frame.
constexpr double kStallFrames = 5.0;
constexpr double kMinStall = 1.0;
constexpr double kMaxFps = 10.0;
constexpr std::size_t kGapHistory = 100;
constexpr std::size_t kGapWindow = 10;
constexpr int kThumbnailSide = 400;
constexpr int kMetaThumbnailSide = 350;
constexpr auto kFirstFrameWait = 10s;

const std::array<std::string_view, 4> kCountedRuleTypes = {"intrusion_detection", "object_detection",
                                                           "object_counter", "object_head_count"};

std::string value_text(const Record& v) { return v.is_string() ? v.get<std::string>() : text::py_str(v); }

// JSON text indented by four spaces, ASCII only.
void pretty_json(const Record& v, std::string& out, int depth) {
    const std::string pad(static_cast<std::size_t>(depth + 1) * 4, ' ');
    const std::string close_pad(static_cast<std::size_t>(depth) * 4, ' ');
    if (v.is_object() && !v.empty()) {
        out += "{\n";
        bool first = true;
        for (const auto& [key, value] : v.items()) {
            if (!first) out += ",\n";
            first = false;
            out += pad + text::json_text(key) + ": ";
            pretty_json(value, out, depth + 1);
        }
        out += "\n" + close_pad + "}";
    } else if (v.is_array() && !v.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& value : v) {
            if (!first) out += ",\n";
            first = false;
            out += pad;
            pretty_json(value, out, depth + 1);
        }
        out += "\n" + close_pad + "]";
    } else {
        out += text::json_text(v);
    }
}

std::string type_name_of(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
}

// Walks a condition list, collecting the object ids of every condition at every depth.
void collect_objects(const Record& conditions, int depth, std::vector<const Record*>& out) {
    if (!conditions.is_array() || depth > RuleEngine::kMaxConditionDepth) return;
    for (const auto& condition : conditions) {
        if (!condition.is_object()) continue;
        const auto what = condition.find("what");
        if (what != condition.end() && what->is_array())
            for (const auto& id : *what) out.push_back(&id);
        if (const auto nested = condition.find("conditions"); nested != condition.end())
            collect_objects(*nested, depth + 1, out);
    }
}

// The default sleep: cut short when a stop signal arrives or the camera's stop event is set
// (which has no descriptor to wait on: it is looked at every 50 ms).
void interruptible_sleep(std::chrono::duration<double> d, const SharedFlag& stop_event) {
    constexpr auto kStopLook = 50ms;
    if (d <= std::chrono::duration<double>::zero()) return;
    const int fd = process::wake_fd();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    while (!process::stop_signalled() && !stop_event.is_set()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            // Below a millisecond poll cannot wait; the remainder is slept plainly.
            std::this_thread::sleep_until(until);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, fd < 0 ? 0 : 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kStopLook)).count()));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle

Detector::Detector(Record camera_id, DetectorBackend& api, TaskSink& worker, Stream& stream, ModelSource& weightbank,
                   SharedFlag& stop_event, StatsTable& shared_data, DetectorOptions options)
    : cam_id_(std::move(camera_id)),
      cam_text_(text::printable(value_text(cam_id_))),
      api_(api),
      worker_(worker),
      stream_(stream),
      weightbank_(weightbank),
      stop_event_(stop_event),
      shared_data_(shared_data),
      options_(std::move(options)) {
    if (!options_.clock) options_.clock = &Clock::system();
    if (!options_.sleep) options_.sleep = [this](std::chrono::duration<double> d) { interruptible_sleep(d, stop_event_); };
    if (!options_.interrupted) options_.interrupted = process::stop_signalled;
    if (!options_.key_digits) options_.key_digits = [] { return images::random_hex(5); };
    if (!options_.predict)
        options_.predict = [](Model& model, const cv::Mat& frame, const PredictOptions& o) {
            return model.predict(frame, o);
        };

    is_preview_need_ = Settings::VIEW_DETECTION_PREVIEW();
    camera_ = std::make_shared<const Record>(api_.get_camera(cam_id_));
    weights_ = api_.get_weights();
    if (!weights_.is_array()) throw ValueError("the organisation's weights are not a list");
    for (const auto& weight : weights_) {
        if (!weight.is_object()) throw ValueError("a weight record is not a record");
        const Record id = record::get(weight, "id", "");
        const Record type = record::get(weight, "type", "");
        auto it = std::find_if(weight_id_type_map_.begin(), weight_id_type_map_.end(),
                               [&](const auto& e) { return e.first == id; });
        if (it == weight_id_type_map_.end())
            weight_id_type_map_.emplace_back(id, type);
        else
            it->second = type;
    }

    const std::string address = stream_url();
    try {
        check_stream_address(address, false);
        address_allowed_ = true;
    } catch (const ValueError&) {
        address_allowed_ = false;  // the stream check refuses the camera; nothing is opened
    }
    if (address_allowed_) video_stream_ = stream_.get(address, ffmpeg_options());

    const auto org = images::storage_id(record::get(*camera_, "organization_id"));
    const auto cam = images::storage_id(record::get(*camera_, "id"));
    ids_fit_ = org && cam;
    org_key_ = org.value_or("");
    cam_key_ = cam.value_or("");
    if (!options_.recorder) options_.recorder = camera_recorder_factory();
    recorder_ = options_.recorder(api_, worker_, org_key_ + "/" + cam_key_);

    // A lost heartbeat must not end the camera: it is tried again a little later.
    heartbeat_ = std::make_unique<Heartbeat>(
        [this](const std::function<bool()>& abandon) { api_.ping_camera_processing(cam_id_, abandon); },
        [this](const std::string& error) {
            console::print(Colour::Yellow, fmt::format("[!] Heartbeat of camera {} failed: {}; trying again in {} s",
                                                       cam_text_, text::printable(error), Heartbeat::kRetry.count()));
        },
        *options_.clock);

    track_ids_ = std::make_shared<TrackIdSource>();
    zonegate_ = std::make_unique<ZoneGate>(camera_);
    DetectorBackend* backend = &api_;
    rule_engine_ = std::make_unique<RuleEngine>([backend](const Record& id) { return backend->get_object(id); },
                                                camera_, RuleEngineState::process(), *options_.clock);
}

// The recorder, when it goes, stops its capture thread and waits for it.
Detector::~Detector() { heartbeat_->stop(); }

std::string Detector::stream_url() const { return stream_address::build(*camera_); }

std::string Detector::ffmpeg_options() const {
    // FFmpeg does not read the transport from the address's query: it gets its own option.
    const auto transport = stream_address::rtsp_transport(*camera_);
    return transport ? "rtsp_transport;" + *transport : std::string();
}

std::string Detector::self_id() const {
    const Record name = record::get(*camera_, "name", "Unknown");
    return "\x1b[94m[" + cam_text_ + " \x1b[96m(" + text::printable(value_text(name)) + ")\x1b[0m]\x1b[0m";
}

void Detector::check_interrupt() const {
    if (options_.interrupted()) throw Interrupted{};
}

void Detector::pause(std::chrono::duration<double> d) const { options_.sleep(d); }

double Detector::wall_seconds() const {
    return std::chrono::duration<double>(options_.clock->wall().time_since_epoch()).count();
}

void Detector::start() {
    console::print(Colour::Green, "[>] Started processing for " + cam_text_);
    pause(options_.start_pause);
    check_interrupt();
    // Stopped already (an event storm restarts a camera many times over): no stream probe and,
    // above all, no model load, which waits its turn behind every other process's.
    if (stop_event_.is_set()) return graceful_shutdown();
    if (!check_camera_readiness()) return;
    prepare_models();
    if (stop_event_.is_set()) return graceful_shutdown();
    if (!are_ready_to_process()) return;
    if (!image_metadata()) return;
    main_processing_loop();
    graceful_shutdown();
}

bool Detector::check_camera_readiness() {
    if (!is_stream_working()) return false;
    if (!ids_fit_for_keys()) return false;
    if (!can_we_process_this_cam()) return false;
    return confidence_is_usable();
}

bool Detector::can_we_process_this_cam() {
    const auto it = camera_->find("active");
    const bool active = it != camera_->end() &&
                        ((it->is_number() && it->get<double>() == 1.0) || (it->is_boolean() && it->get<bool>()));
    if (!active) console::print(Colour::Red, "Camera is not active!");
    return active;
}

bool Detector::ids_fit_for_keys() {
    if (ids_fit_) return true;
    console::print(Colour::Red, "[-] Camera refused: its id or organization id cannot name a storage key!");
    print_camera_info();
    return false;
}

bool Detector::confidence_is_usable() {
    // "nan" and "inf" read as numbers, but no threshold: they are refused like any other text.
    const Record value = record::get(*camera_, "detection_min_confidence", 0.4);
    if (value.is_number() && !value.is_boolean() && std::isfinite(value.get<double>())) {
        confidence_ = value.get<double>();
        return true;
    }
    if (value.is_string()) {
        const std::string s = text::strip(value.get<std::string>());
        char* end = nullptr;
        const double parsed = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
        if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(parsed)) {
            confidence_ = parsed;
            return true;
        }
    }
    console::print(Colour::Red, "[-] Camera refused: its detection_min_confidence is not a number!");
    print_camera_info();
    return false;
}

bool Detector::are_ready_to_process() {
    if (!models_.empty()) return true;
    console::print(Colour::Red, "[-] Stopped! No models to process.");
    return false;
}

void Detector::graceful_shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    heartbeat_->stop();  // a heartbeat still in flight is given up, never waited for
    recorder_->stop();
    stream_.stop(stream_url());
    console::print(Colour::Green, "[>] Stopped processing for " + cam_text_);
}

// ---------------------------------------------------------------------------------------------
// Stream check

void Detector::print_camera_info() const {
    Record info;
    info["id"] = cam_id_;
    info["name"] = record::get(*camera_, "name");
    std::string json;
    pretty_json(info, json, 0);
    console::print("\x1b[91m[>] Camera info: " + json + " \x1b[0m");
}

bool Detector::is_stream_working() {
    if (!record::has(*camera_, "stream_url")) {
        console::print(Colour::Red, "[-] Camera not found!");
        print_camera_info();
        return false;
    }
    if (address_allowed_ && stream_.status(stream_url(), ffmpeg_options())) return true;
    console::print(Colour::Red, "[-] Camera found! But not getting any stream!");
    print_camera_info();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Model preparation

void Detector::prepare_models() {
    parse_required_models_from_rules_set();
    load_models();
}

void Detector::parse_required_models_from_rules_set() {
    std::vector<const Record*> objects;
    for (const auto& rule_set : record::rule_sets(*camera_)) {
        for (const auto& rule : record::rules(rule_set)) {
            const Record type = record::get(rule, "type");
            if (!type.is_string() ||
                std::find(kCountedRuleTypes.begin(), kCountedRuleTypes.end(), type.get<std::string>()) ==
                    kCountedRuleTypes.end())
                continue;
            objects.clear();
            const Record conditions = record::get(rule, "conditions", Record::array());
            collect_objects(conditions, 1, objects);
            for (const Record* object_id : objects) {
                const Record object = api_.get_object(*object_id);
                const Record class_id = record::get(object, "class_id", -1);
                const Record weight_id = record::get(object, "weight_id", "");
                auto it = std::find_if(class_ids_.begin(), class_ids_.end(),
                                       [&](const auto& e) { return e.first == weight_id; });
                if (it == class_ids_.end()) it = class_ids_.emplace(class_ids_.end(), weight_id, std::vector<std::int64_t>{});
                // Class indices are integers; anything else names no class of a model.
                if (!class_id.is_number_integer()) continue;
                const auto index = class_id.get<std::int64_t>();
                if (std::find(it->second.begin(), it->second.end(), index) == it->second.end())
                    it->second.push_back(index);
            }
        }
    }
}

void Detector::load_models() {
    Record required = Record::array();
    for (const auto& [weight_id, classes] : class_ids_) required.push_back(weight_id);
    // Asked again once the registry may load, after any wait for other processes' loads.
    models_ = weightbank_.load_models(weights_, required, [this] { return stop_event_.is_set(); });
}

bool Detector::is_footage_needed_for_this_cam() const {
    for (const auto& rule_set : record::rule_sets(*camera_)) {
        for (const auto& rule : record::rules(rule_set))
            if (record::truthy(record::get(rule, "status", false)) &&
                record::truthy(record::get(rule, "need_footage", false)))
                return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// First frame

bool Detector::image_metadata() {
    auto img = video_stream_ ? video_stream_->read() : nullptr;
    const auto started = options_.clock->steady();
    while (!img) {
        if (stop_event_.is_set() || options_.clock->steady() - started > kFirstFrameWait) {
            console::print(Colour::Red, "[-] Not able to get stream for camera " + cam_text_);
            return false;
        }
        img = video_stream_ ? video_stream_->read() : nullptr;
        pause(std::chrono::duration<double>(1.0 / 3.0));
        check_interrupt();
    }
    img_meta_ = images::image_meta(*img);
    resized_img_meta_ = images::image_meta(images::create_thumbnail(*img, kMetaThumbnailSide));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Frame loop

void Detector::init_fps() {
    const double original_fps = video_stream_ ? video_stream_->fps() : 0.0;
    console::print("Stream FPS:  " + text::float_repr(original_fps));
    fps_ = original_fps;
    if (!(std::isfinite(fps_) && fps_ >= 1.0)) {
        fps_ = kMaxFps;
        console::print(Colour::Yellow, "[!] Stream reports no usable frame rate; using " + text::float_repr(fps_));
    } else if (fps_ > kMaxFps) {
        fps_ = kMaxFps;
        console::print("Setting FPS to " + text::float_repr(fps_));
    }
    shared_data_.update(cam_id_, Record{{"fps", fps_}, {"original_fps", original_fps}});
    stall_limit_ = std::chrono::duration<double>(std::max(kStallFrames / fps_, kMinStall));
}

FPS Detector::initialize_fps_and_recorder() {
    init_fps();
    FPS fps(
        fps_, [this] { return std::chrono::duration<double>(options_.clock->steady().time_since_epoch()).count(); },
        [this](double seconds) { pause(std::chrono::duration<double>(seconds)); });
    if (is_footage_needed_for_this_cam()) {
        recorder_->set_stream(video_stream_);
        recorder_->set_fps(fps_);
        recorder_->start_capture_thread();
    }
    return fps;
}

void Detector::main_processing_loop() {
    failed_frames_ = 0;
    FPS fps = initialize_fps_and_recorder();
    while (!stop_event_.is_set()) {
        try {
            check_interrupt();
            if (process_frame(fps)) {
                ++failed_frames_;
                if (failed_frames_ > kMissingFrameLimit ||
                    record::get(*camera_, "stream_protocol", "tcp") == Record("tcp")) {
                    console::print(Colour::Yellow,
                                   "[!] Stopping camera " + cam_text_ + " due to consecutive failures");
                    failed_frames_ = 0;
                    stop_event_.set();
                    break;
                }
            } else {
                failed_frames_ = 0;
            }
        } catch (const Interrupted&) {
            stop_event_.set();
            break;
        } catch (const std::exception& e) {
            // One line: the error's kind and its message, whose outside texts may hold line breaks.
            console::print_err(fmt::format("[-] The frame loop of camera {} ended with an error: {}: {}", cam_text_,
                                           type_name_of(e), text::printable(e.what())));
            break;
        }
    }
}

bool Detector::is_new_enough(const std::shared_ptr<const cv::Mat>& img) {
    const auto now = options_.clock->steady();
    if (img != held_) {
        held_ = img;
        held_since_ = now;
        return true;
    }
    return now - held_since_ <= stall_limit_;
}

std::optional<int> Detector::process_frame(FPS& fps) {
    fps.tick();
    auto img = video_stream_ ? video_stream_->read() : nullptr;
    // The reader hands out the same picture until a new one comes: one kept for too long is a
    // stream that has stalled, and the frame is missing.
    if (img && !is_new_enough(img)) img = nullptr;
    if (!img) {
        ++corruption_events_;
        if (corruption_events_ > 3) set_max_disappeared(kLongPatience);
        pause(1s);
        return 1;
    }
    ping();
    check_interrupt();
    if (corruption_events_ > 0 && --corruption_events_ == 0) set_max_disappeared(kPatience);
    std::vector<Record> predictions = process_image(*img);
    check_interrupt();
    const std::string image_path = build_path();
    const std::string preview_path = build_path("preview_");
    const bool reported_event = event(predictions, image_path, preview_path);
    const bool reported_violation = violation(predictions, image_path, preview_path);
    objects_count(predictions);
    if (reported_event || reported_violation) {
        images::create_thumbnail(*img, kThumbnailSide, thumbnail_);
        upload_image(*img, image_path, thumbnail_, preview_path);
    }
    update_processing_fps(fps);
    return std::nullopt;
}

void Detector::update_processing_fps(FPS& fps) {
    const auto count = fps.toc();
    if (!count) return;
    Record rec = shared_data_.get(cam_id_, Record::object());
    if (!rec.is_object()) rec = Record::object();
    rec["processing_fps"] = *count;
    shared_data_.update(cam_id_, rec);
}

bool Detector::heartbeat_in_flight() const { return heartbeat_->in_flight(); }

void Detector::ping() {
    const auto now = options_.clock->steady();
    heartbeat_->beat(now);
    if (last_frame_steady_) {
        const double frame_gap = std::chrono::duration<double>(now - *last_frame_steady_).count();
        frame_gaps_.push_back(frame_gap);
        if (frame_gaps_.size() > kGapHistory) frame_gaps_.erase(frame_gaps_.begin());
        if (frame_gaps_.size() > kGapWindow) {
            const double avg_gap =
                std::accumulate(frame_gaps_.end() - static_cast<std::ptrdiff_t>(kGapWindow), frame_gaps_.end(), 0.0) /
                static_cast<double>(kGapWindow);
            if (frame_gap > 2 * avg_gap)
                console::print(fmt::format(
                    "\x1b[93mWarning:\x1b[0m {} \x1b[93mPossible packet loss detected: {:.3f}s gap (avg: {:.3f}s)\x1b[0m",
                    self_id(), frame_gap, avg_gap));
        }
    }
    last_frame_time_ = wall_seconds();
    last_frame_steady_ = now;
}

void Detector::set_max_disappeared(std::int64_t value) {
    max_disappeared_ = value;
    for (auto& [weight_id, tracker] : trackers_) tracker->max_disappeared = value;
}

// ---------------------------------------------------------------------------------------------
// Inference

Tracker& Detector::tracker_of(const Record& weight_id) {
    for (auto& [id, tracker] : trackers_)
        if (id == weight_id) return *tracker;
    trackers_.emplace_back(weight_id,
                           std::make_unique<Tracker>(max_disappeared_, static_cast<double>(kMaxDistance), track_ids_));
    return *trackers_.back().second;
}

std::vector<Record> Detector::process_image(const cv::Mat& img) {
    std::vector<Record> predictions;
    static const std::vector<std::int64_t> kNoClasses;
    for (const auto& [weight_id, model] : models_) {
        const std::vector<std::int64_t>* classes = &kNoClasses;
        for (const auto& [id, set] : class_ids_)
            if (id == weight_id) classes = &set;
        auto results = detect(weight_id, model.get(), img, confidence_, *classes, is_preview_need_);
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

std::optional<std::vector<Prediction>> Detector::detect(const Record& weight_id, Model* model,
                                                        const cv::Mat& img, double confidence,
                                                        const std::vector<std::int64_t>& detect_only,
                                                        bool is_preview_needed) {
    if (!model) return std::nullopt;
    const auto type = std::find_if(weight_id_type_map_.begin(), weight_id_type_map_.end(),
                                   [&](const auto& e) { return e.first == weight_id; });
    if (type == weight_id_type_map_.end() || type->second != Record("PyTorch")) return std::nullopt;
    if (!imgsz_) {
        const int longest = std::max(img.rows, img.cols);
        imgsz_ = longest > 1920 ? 1280 : longest > 1280 ? 1024 : longest > 640 ? 832 : 640;
    }
    PredictOptions options;
    options.stream = false;
    options.verbose = false;
    options.show = is_preview_needed;
    // A score is a probability: a threshold below 0 or above 1 means every box or none.
    options.conf = static_cast<float>(std::clamp(confidence, 0.0, 1.0));
    std::vector<int> classes;
    classes.reserve(detect_only.size());
    for (auto c : detect_only)
        if (c >= std::numeric_limits<int>::min() && c <= std::numeric_limits<int>::max())
            classes.push_back(static_cast<int>(c));
    options.classes = std::move(classes);
    options.imgsz = *imgsz_;
    return options_.predict(*model, img, options);
}

std::vector<Record> Detector::parse_result(const Prediction& result, const Record& model_id, const Model& model) {
    std::vector<RawDetection> detections;
    detections.reserve(result.boxes.size());
    for (const Box& box : result.boxes) {
        const auto raw = raw_detection(box.xyxy[0], box.xyxy[1], box.xyxy[2], box.xyxy[3],
                                       static_cast<double>(box.conf), box.cls);
        if (raw) detections.push_back(*raw);
    }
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
