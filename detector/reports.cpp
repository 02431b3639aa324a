// The frame's reports: events, violations and object counts queued at HIGH, and the frame's
// images queued for upload (the full frame at LOW, its thumbnail at MEDIUM).
#include <set>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/record.hpp"
#include "detector/detector.hpp"
#include "detector/images.hpp"

namespace tavik {

namespace {

const Record kEvent = "event";
const Record kViolation = "violation";
const Record kCount = "count";

Record captured_at(std::chrono::system_clock::time_point now) {
    return text::datetime_text(text::from_system(now));
}

std::string description_text(const Record& v) { return v.is_string() ? v.get<std::string>() : text::py_str(v); }

Record jpeg_record(const std::vector<unsigned char>& bytes) {
    return Record::binary(Record::binary_t::container_type(bytes.begin(), bytes.end()));
}

}  // namespace

std::string Detector::build_path(std::string_view prefix) {
    return images::storage_key(org_key_, cam_key_, prefix, options_.clock->wall(), options_.key_digits());
}

std::string Detector::generate_description(const std::vector<Record>& predictions,
                                           std::string_view reporting_type) const {
    const Record wanted = std::string(reporting_type);
    for (const auto& p : predictions)
        if (record::get(p, "reporting_type", "") == wanted && !record::truthy(record::get(p, "process_description", true)))
            return description_text(record::get(p, "description", ""));
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& p : predictions) {
        if (record::get(p, "reporting_type", "") != wanted) continue;
        const std::string text = description_text(record::get(p, "description", ""));
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == text; });
        if (it == counts.end())
            counts.emplace_back(text, 1);
        else
            ++it->second;
    }
    std::string out;
    for (const auto& [text, count] : counts) {
        if (!out.empty()) out += ". ";
        if (count > 1) out += std::to_string(count) + " ";
        out += text;
    }
    return out;
}

namespace {

// The records of one report kind, each without its description, in the frame's order.
Record reported_records(std::vector<Record>& predictions, const Record& kind) {
    Record selected = Record::array();
    for (auto& p : predictions) {
        if (record::require(p, "reporting_type") != kind) continue;
        if (p.is_object()) p.erase("description");
        selected.push_back(p);
    }
    return selected;
}

}  // namespace

bool Detector::event(std::vector<Record>& predictions, const std::string& image_path, const std::string& preview_path) {
    std::string description = generate_description(predictions, "event");
    Record selected = reported_records(predictions, kEvent);
    if (selected.empty()) return false;
    Record data;
    data["predictions"] = std::move(selected);
    data["image"] = img_meta_;
    data["image_preview"] = resized_img_meta_;
    data["description"] = std::move(description);
    const Record& camera = *camera_;
    Record args = Record::array({record::require(camera, "organization_id"), record::require(camera, "location_id"),
                                 record::require(camera, "id"), image_path, preview_path, std::move(data),
                                 captured_at(options_.clock->wall())});
    worker_.put(api_.task(TaskOp::register_event), TaskPriority::HIGH, std::move(args));
    return true;
}

bool Detector::violation(std::vector<Record>& predictions, const std::string& image_path,
                         const std::string& preview_path) {
    std::string description = generate_description(predictions, "violation");
    Record selected = reported_records(predictions, kViolation);
    if (selected.empty()) return false;
    Record recording = Record::object();
    const bool footage = std::any_of(predictions.begin(), predictions.end(), [](const Record& p) {
        return record::truthy(record::get(p, "need_footage", false));
    });
    if (footage) recording = recorder_->start();
    Record data;
    data["predictions"] = std::move(selected);
    data["image"] = img_meta_;
    data["image_preview"] = resized_img_meta_;
    data["description"] = std::move(description);
    const Record& camera = *camera_;
    Record args = Record::array({record::require(camera, "organization_id"), record::require(camera, "location_id"),
                                 record::require(camera, "id"), image_path, preview_path,
                                 record::get(recording, "s3_recording_path", ""), std::move(data),
                                 captured_at(options_.clock->wall())});
    worker_.put(api_.task(TaskOp::register_violation), TaskPriority::HIGH, std::move(args));
    return true;
}

void Detector::objects_count(const std::vector<Record>& predictions) {
    struct Group {
        std::array<Record, 7> key;
        int count = 0;
    };
    std::vector<Group> groups;
    static const std::array<const char*, 7> kKeyNames = {"object_id", "object_name", "weight_id", "direction",
                                                         "rule_set_id", "rule_index", "rule_name"};
    for (const auto& m : predictions) {
        if (record::require(m, "reporting_type") != kCount) continue;
        if (!record::has(m, "extraData")) continue;
        const Record& extra = m["extraData"];
        if (!record::has(extra, "direction")) {
            // Only a counting line gives a direction; a zone's count cannot be reported.
            const auto rule = std::make_pair(record::get(m, "rule_set_id"), record::get(m, "rule_index"));
            if (warned_count_rules_.insert(text::json_text(Record::array({rule.first, rule.second}))).second)
                console::print(console::Colour::Yellow,
                               fmt::format("[!] Count rule {} of camera {} has no counting line: its matches are not "
                                           "counted",
                                           text::py_repr(record::get(m, "rule_name", "")), cam_text_));
            continue;
        }
        Group g;
        for (std::size_t i = 0; i < kKeyNames.size(); ++i)
            g.key[i] = i == 3 ? record::require(extra, "direction") : record::require(m, kKeyNames[i]);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& o) { return o.key == g.key; });
        if (it == groups.end()) {
            g.count = 1;
            groups.push_back(std::move(g));
        } else {
            ++it->count;
        }
    }
    const Record& camera = *camera_;
    for (auto& g : groups) {
        Record args = Record::array({record::require(camera, "organization_id"),
                                     record::require(camera, "location_id"), record::require(camera, "id")});
        Record data;
        data["object_count"] = g.count;
        for (std::size_t i = 0; i < kKeyNames.size(); ++i) data[kKeyNames[i]] = std::move(g.key[i]);
        data["captured_at"] = captured_at(options_.clock->wall());
        args.push_back(std::move(data));
        worker_.put(api_.task(TaskOp::register_object_count), TaskPriority::HIGH, std::move(args));
    }
}

void Detector::upload_image(const cv::Mat& img, const std::string& image_path, const cv::Mat& resized_img,
                            const std::string& preview_path) {
    images::encode_jpeg(img, jpeg_);
    images::encode_jpeg(resized_img, jpeg_preview_);
    const TaskFunc upload = api_.task(TaskOp::s3_upload_file);
    worker_.put(upload, TaskPriority::LOW, Record::array(),
                Record{{"source", jpeg_record(jpeg_)}, {"destination_path", image_path}, {"content_type", "image/jpeg"}});
    worker_.put(upload, TaskPriority::MEDIUM, Record::array(),
                Record{{"source", jpeg_record(jpeg_preview_)},
                       {"destination_path", preview_path},
                       {"content_type", "image/jpeg"}});
}

}  // namespace tavik
