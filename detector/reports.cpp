// The frame's reports: events, violations and object counts queued at HIGH, and the frame's
// images queued for upload (the full frame at LOW, its thumbnail at MEDIUM).
#include "detector/reports.hpp"

#include <array>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/record.hpp"
#include "detector/camera_setup.hpp"
#include "detector/frame_loop.hpp"
#include "detector/images.hpp"
#include "detector/uploads.hpp"

namespace tavik {

namespace reports {

namespace {
// A string is used as it is, without the quotes a general conversion might add; other values take
// their Python text form.
std::string description_text(const Record& v) { return v.is_string() ? v.get<std::string>() : text::py_str(v); }
}  // namespace

// The first match of this type whose process_description is false supplies the whole description
// by itself. Otherwise equal texts are counted and joined: "Person", "Car", "Person" become "2
// Person. Car".
std::string generate_description(const std::vector<Record>& predictions, std::string_view reporting_type) {
    const Record wanted = std::string(reporting_type);
    for (const auto& p : predictions)
        if (record::get(p, "reporting_type", "") == wanted && !record::truthy(record::get(p, "process_description", true)))
            return description_text(record::get(p, "description", ""));
    // A vector rather than a map, so the pieces keep the order in which they first appeared.
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& p : predictions) {
        if (record::get(p, "reporting_type", "") != wanted) continue;
        std::string text = description_text(record::get(p, "description", ""));
        if (text.empty()) continue;  // no piece: a record that has said its text already
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == text; });
        if (it == counts.end())
            counts.emplace_back(std::move(text), 1);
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

// Returns copies of the matches of one kind. The description is erased from the caller's own
// records before they are copied, so any text built from it must be made before this call. The
// matches themselves stay in the list.
Record take_reported(std::vector<Record>& predictions, const Record& kind) {
    Record selected = Record::array();
    for (auto& p : predictions) {
        if (record::require(p, "reporting_type") != kind) continue;
        if (p.is_object()) p.erase("description");
        selected.push_back(p);
    }
    return selected;
}

// Looks at matches of every reporting type, and a match without need_footage counts as not asking.
bool wants_footage(const std::vector<Record>& predictions) {
    return std::any_of(predictions.begin(), predictions.end(),
                       [](const Record& p) { return record::truthy(record::get(p, "need_footage", false)); });
}

// Groups the count matches that agree in all seven key fields and returns one record per group. A
// match without a direction is not counted; it goes to `no_line` when that is set. Two matches
// with direction "in" and one with "out", otherwise equal, give counts of 2 and 1.
std::vector<Record> object_counts(const std::vector<Record>& predictions,
                                  const std::function<void(const Record& match)>& no_line) {
    // The position of "direction" matters: the loop below reads index 3 from extraData and the
    // other fields from the match itself, so a reordering here must change that index too.
    static const std::array<const char*, 7> kKey = {"object_id",   "object_name", "weight_id", "direction",
                                                    "rule_set_id", "rule_index",  "rule_name"};
    static const Record kCount = "count";
    struct Group {
        std::array<Record, 7> key;
        int count = 1;
    };
    std::vector<Group> groups;
    for (const auto& m : predictions) {
        if (record::require(m, "reporting_type") != kCount || !record::has(m, "extraData")) continue;
        const Record& extra = m.at("extraData");
        if (!record::has(extra, "direction")) {
            if (no_line) no_line(m);
            continue;
        }
        Group g;
        for (std::size_t i = 0; i < kKey.size(); ++i)
            g.key[i] = i == 3 ? record::require(extra, "direction") : record::require(m, kKey[i]);
        // A linear search keeps the groups in the order of their first match.
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& o) { return o.key == g.key; });
        if (it == groups.end())
            groups.push_back(std::move(g));
        else
            ++it->count;
    }
    std::vector<Record> out;
    out.reserve(groups.size());
    for (auto& g : groups) {
        Record data;
        data["object_count"] = g.count;
        // The key values are moved out, so the groups must not be read after this loop.
        for (std::size_t i = 0; i < kKey.size(); ++i) data[kKey[i]] = std::move(g.key[i]);
        out.push_back(std::move(data));
    }
    return out;
}

}  // namespace reports

namespace {

const Record kEvent = "event";
const Record kViolation = "violation";

}  // namespace

// Clock and digits are read on each call, so a caller that needs one key in several places must
// keep the returned text.
std::string FrameLoop::build_path(std::string_view prefix) {
    return images::storage_key(camera_.org_key(), camera_.cam_key(), prefix, options_.clock->wall(),
                               options_.key_digits());
}

// The wall clock is read when this is called, which is while the report is being put together.
Record FrameLoop::captured_at() const { return text::datetime_text(text::from_system(options_.clock->wall())); }

FrameLoop::CameraIds FrameLoop::camera_ids() const {
    const Record& camera = camera_.camera();
    return {record::require(camera, "organization_id"), record::require(camera, "location_id"),
            record::require(camera, "id")};
}

// Builds and queues one task for all matches of `kind`, and returns whether there was one to
// queue. The predictions are changed on the way: the reported ones lose their description.
bool FrameLoop::report(std::vector<Record>& predictions, const Record& kind, const std::string& image_path,
                      const std::string& preview_path) {
    // Must come before take_reported, which erases the descriptions this reads.
    std::string description = reports::generate_description(predictions, kind.get<std::string>());
    Record selected = reports::take_reported(predictions, kind);
    // Leaving here, before the recorder is touched, means a frame without violations starts no
    // clip, even if another match asks for footage.
    if (selected.empty()) return false;
    const bool violation = kind == kViolation;
    // A violation opens a clip when any match of the frame asks for footage; an event never does.
    Record recording = violation && reports::wants_footage(predictions) ? recorder_.start() : Record::object();
    Record data;
    data["predictions"] = std::move(selected);
    data["image"] = img_meta_;
    data["image_preview"] = resized_img_meta_;
    data["description"] = std::move(description);
    auto [organization_id, location_id, camera_id] = camera_ids();
    // Only the chosen branch is evaluated, so ids and data are moved once although both branches
    // name them. A violation without a clip carries an empty recording path.
    TaskCall call = violation ? TaskCall(calls::RegisterViolation{std::move(organization_id), std::move(location_id),
                                                                  std::move(camera_id), image_path, preview_path,
                                                                  record::get(recording, "s3_recording_path", ""),
                                                                  std::move(data), captured_at()})
                              : TaskCall(calls::RegisterEvent{std::move(organization_id), std::move(location_id),
                                                              std::move(camera_id), image_path, preview_path,
                                                              std::move(data), captured_at()});
    worker_.put(api_.client(), TaskPriority::HIGH, std::move(call));
    return true;
}

// Event and violation can run on the same list in either order, because each reads and erases only
// the descriptions of its own kind.
bool FrameLoop::event(std::vector<Record>& predictions, const std::string& image_path, const std::string& preview_path) {
    return report(predictions, kEvent, image_path, preview_path);
}

bool FrameLoop::violation(std::vector<Record>& predictions, const std::string& image_path,
                         const std::string& preview_path) {
    return report(predictions, kViolation, image_path, preview_path);
}

// Queues one task per group of equal counts, so a frame with no countable match queues nothing.
void FrameLoop::objects_count(const std::vector<Record>& predictions) {
    auto counts = reports::object_counts(predictions, [this](const Record& m) {
        // Only a counting line gives a direction; a zone's count cannot be reported.
        const std::string rule = text::json_text(Record::array({record::get(m, "rule_set_id"), record::get(m, "rule_index")}));
        // insert reports true only the first time, so a rule, known by its set id and index, is
        // warned about once in this object's life and not on each frame.
        if (warned_count_rules_.insert(rule).second)
            console::print(console::Colour::Yellow,
                           fmt::format("[!] Count rule {} of camera {} has no counting line: its matches are not counted",
                                       text::py_repr(record::get(m, "rule_name", "")), camera_.camera_text()));
    });
    for (auto& data : counts) {
        // Fetched anew for each record, because the ids are moved into the task.
        auto [organization_id, location_id, camera_id] = camera_ids();
        data["captured_at"] = captured_at();
        worker_.put(api_.client(), TaskPriority::HIGH,
                    calls::RegisterObjectCount{std::move(organization_id), std::move(location_id),
                                               std::move(camera_id), std::move(data)});
    }
}

// The image is passed on by shared pointer, so its pixels are not copied here and must stay
// unchanged while the upload holds them. The paths should be the ones given to the reports, which
// refer to the images by them.
void FrameLoop::upload_image(std::shared_ptr<const cv::Mat> img, const std::string& image_path,
                             const std::string& preview_path) {
    uploads_.add(std::move(img), image_path, preview_path, api_.client());
}

}  // namespace tavik
