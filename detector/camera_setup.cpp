/*
 * Turns one camera's backend record into the settings, verdicts and models its detection process
 * starts with. Construction does the fetching and settles whether the stream address and the
 * storage ids are usable; the readiness tests report those verdicts later, printing a red line and
 * returning false to refuse the camera. After them the rules are walked to fill the class map, and
 * the registry is asked for the weights in it, so the walk must come before the load. Lookups by
 * weight id are linear searches comparing JSON values.
 */
#include "detector/camera_setup.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "detector/images.hpp"
#include "detector/seams.hpp"
#include "detector/stream_address.hpp"
#include "rules/rule.hpp"
#include "sources/stream.hpp"

namespace tavik {

using console::Colour;

namespace {

// Rules of other types add nothing to the class map, so they cause no model to be loaded.
const std::array<std::string_view, 4> kCountedRuleTypes = {"intrusion_detection", "object_detection",
                                                           "object_counter", "object_head_count"};

std::string value_text(const Record& v) { return v.is_string() ? v.get<std::string>() : text::py_str(v); }

// JSON text indented by four spaces, ASCII only.
void pretty_json(const Record& v, std::string& out, int depth) {
    // Members sit one level deeper than their closing bracket: at depth 0 they get four spaces and
    // the bracket none, at depth 1 eight and four.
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
        // Scalars end up here, and so do empty lists and records, which stay on one line as [] or
        // {}.
        out += text::json_text(v);
    }
}

// Walks a condition list, collecting the object ids of every condition at every depth.
void collect_objects(const Record& conditions, int depth, std::vector<const Record*>& out) {
    // The top list counts as depth 1 and the limit itself is still walked; anything nested deeper
    // is ignored, which bounds the recursion on backend data.
    if (!conditions.is_array() || depth > RuleEngine::kMaxConditionDepth) return;
    for (const auto& condition : conditions) {
        if (!condition.is_object()) continue;
        const auto what = condition.find("what");
        // The collected pointers point into the caller's record, which must outlive them.
        if (what != condition.end() && what->is_array())
            for (const auto& id : *what) out.push_back(&id);
        if (const auto nested = condition.find("conditions"); nested != condition.end())
            collect_objects(*nested, depth + 1, out);
    }
}

}  // namespace

CameraSetup::CameraSetup(Record camera_id, DetectorBackend& api)
    : cam_id_(std::move(camera_id)), cam_text_(text::printable(value_text(cam_id_))), api_(api) {
    // Held as shared and const, so other holders can keep the same record without copying it.
    camera_ = std::make_shared<const Record>(api_.get_camera(cam_id_));
    weights_ = api_.get_weights();
    if (!weights_.is_array()) throw ValueError("the organisation's weights are not a list");
    for (const auto& weight : weights_) {
        if (!weight.is_object()) throw ValueError("a weight record is not a record");
        const Record id = record::get(weight, "id", "");
        const Record type = record::get(weight, "type", "");
        // A repeated weight id overwrites the type but keeps its first place: id 7 with type "a"
        // and later "b" ends as one entry with "b".
        auto it = std::find_if(weight_id_type_map_.begin(), weight_id_type_map_.end(),
                               [&](const auto& e) { return e.first == id; });
        if (it == weight_id_type_map_.end())
            weight_id_type_map_.emplace_back(id, type);
        else
            it->second = type;
    }
    try {
        // Building the address is inside the try as well, so a ValueError from either step marks
        // the address as refused instead of ending the construction.
        check_stream_address(stream_url(), false);
        address_allowed_ = true;
    } catch (const ValueError&) {
        address_allowed_ = false;  // the stream check refuses the camera; nothing is opened
    }
    const auto org = images::storage_id(record::get(*camera_, "organization_id"));
    const auto cam = images::storage_id(record::get(*camera_, "id"));
    // Both ids must convert; one that does not leaves an empty key, which ids_fit_for_keys() keeps
    // from use by refusing the camera.
    ids_fit_ = org && cam;
    org_key_ = org.value_or("");
    cam_key_ = cam.value_or("");
}

// The pointer leads into the map, which is filled only during construction, so it stays valid as
// long as this object does.
const Record* CameraSetup::weight_type(const Record& weight_id) const {
    const auto it = std::find_if(weight_id_type_map_.begin(), weight_id_type_map_.end(),
                                 [&](const auto& e) { return e.first == weight_id; });
    return it == weight_id_type_map_.end() ? nullptr : &it->second;
}

std::string CameraSetup::stream_url() const { return stream_address::build(*camera_); }

std::string CameraSetup::ffmpeg_options() const {
    const auto transport = stream_address::rtsp_transport(*camera_);
    // Option name and value are joined by a semicolon: transport "tcp" gives "rtsp_transport;tcp".
    return transport ? "rtsp_transport;" + *transport : std::string();
}

std::string CameraSetup::self_id() const {
    const Record name = record::get(*camera_, "name", "Unknown");
    // Id and name are made printable before the colour codes go around them; doing it afterwards
    // would escape the codes too.
    return "\x1b[94m[" + cam_text_ + " \x1b[96m(" + text::printable(value_text(name)) + ")\x1b[0m]\x1b[0m";
}

// ---------------------------------------------------------------------------------------------
// Readiness

void CameraSetup::print_camera_info() const {
    Record info;
    // Just the id and name are copied, which keeps the stream address and its credentials out of
    // the console.
    info["id"] = cam_id_;
    info["name"] = record::get(*camera_, "name");
    std::string json;
    pretty_json(info, json, 0);
    console::print("\x1b[91m[>] Camera info: " + json + " \x1b[0m");
}

bool CameraSetup::is_stream_working(Stream& stream) const {
    if (!record::has(*camera_, "stream_url")) {
        console::print(Colour::Red, "[-] Camera not found!");
        print_camera_info();
        return false;
    }
    // The order matters: a refused address ends the test before the probe could open it.
    if (address_allowed_ && stream.status(stream_url(), ffmpeg_options())) return true;
    console::print(Colour::Red, "[-] Camera found! But not getting any stream!");
    print_camera_info();
    return false;
}

bool CameraSetup::ids_fit_for_keys() const {
    if (ids_fit_) return true;
    console::print(Colour::Red, "[-] Camera refused: its id or organization id cannot name a storage key!");
    print_camera_info();
    return false;
}

bool CameraSetup::can_we_process_this_cam() const {
    const auto it = camera_->find("active");
    // The number 1 (also 1.0) or true counts as active; a missing field, the text "1" or the
    // number 2 does not.
    const bool active = it != camera_->end() &&
                        ((it->is_number() && it->get<double>() == 1.0) || (it->is_boolean() && it->get<bool>()));
    if (!active) console::print(Colour::Red, "Camera is not active!");
    return active;
}

bool CameraSetup::confidence_is_usable() {
    // "nan" and "inf" read as numbers, but no threshold: they are refused like any other text.
    const Record value = record::get(*camera_, "detection_min_confidence", 0.4);
    // A missing field arrives here as 0.4. A refusal further down leaves confidence_ as it was.
    if (value.is_number() && !value.is_boolean() && std::isfinite(value.get<double>())) {
        confidence_ = value.get<double>();
        return true;
    }
    if (value.is_string()) {
        const std::string s = text::strip(value.get<std::string>());
        char* end = nullptr;
        const double parsed = s.empty() ? 0.0 : std::strtod(s.c_str(), &end);
        // The whole text must be consumed: " 0.5 " is stripped and read as 0.5, while "0.5x" stops
        // at the x and is refused. Empty text never reaches strtod, and "1e999" overflows to
        // infinity and is refused.
        if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(parsed)) {
            confidence_ = parsed;
            return true;
        }
    }
    console::print(Colour::Red, "[-] Camera refused: its detection_min_confidence is not a number!");
    print_camera_info();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Models

void CameraSetup::parse_required_models_from_rules_set() {
    std::vector<const Record*> objects;
    for (const auto& rule_set : record::rule_sets(*camera_)) {
        for (const auto& rule : record::rules(rule_set)) {
            const Record type = record::get(rule, "type");
            // The type is tested for being text first, since get<std::string>() throws on any
            // other kind.
            if (!type.is_string() ||
                std::find(kCountedRuleTypes.begin(), kCountedRuleTypes.end(), type.get<std::string>()) ==
                    kCountedRuleTypes.end())
                continue;
            objects.clear();
            // This local copy keeps the collected pointers valid while the objects are looked up
            // below.
            const Record conditions = record::get(rule, "conditions", Record::array());
            collect_objects(conditions, 1, objects);
            for (const Record* object_id : objects) {
                const Record object = api_.get_object(*object_id);
                const Record class_id = record::get(object, "class_id", -1);
                const Record weight_id = record::get(object, "weight_id", "");
                auto it = std::find_if(class_ids_.begin(), class_ids_.end(),
                                       [&](const auto& e) { return e.first == weight_id; });
                // The weight is entered before its class is checked, so it is loaded even if the
                // class is unusable. The iterator is taken anew from emplace because growth may
                // move the entries.
                if (it == class_ids_.end()) it = class_ids_.emplace(class_ids_.end(), weight_id, std::vector<std::int64_t>{});
                // Class indices are integers; anything else names no class of a model.
                if (!class_id.is_number_integer()) continue;
                const auto index = class_id.get<std::int64_t>();
                // Each class is kept once, in order of first sight: classes 0, 2 and 0 of one
                // weight give [0, 2].
                if (std::find(it->second.begin(), it->second.end(), index) == it->second.end())
                    it->second.push_back(index);
            }
        }
    }
}

void CameraSetup::load_models(ModelSource& weightbank, const std::function<bool()>& stopped) {
    Record required = Record::array();
    // Weights go in the order the rules first named them; their classes are not passed on here but
    // read later through classes_of().
    for (const auto& [weight_id, classes] : class_ids_) required.push_back(weight_id);
    models_ = weightbank.load_models(weights_, required, stopped);
}

// Unlike the model walk, this looks at rules of every type, and one rule must have both fields
// truthy; the first such rule settles it.
bool CameraSetup::is_footage_needed_for_this_cam() const {
    for (const auto& rule_set : record::rule_sets(*camera_)) {
        for (const auto& rule : record::rules(rule_set))
            if (record::truthy(record::get(rule, "status", false)) &&
                record::truthy(record::get(rule, "need_footage", false)))
                return true;
    }
    return false;
}

const std::vector<std::int64_t>& CameraSetup::classes_of(const Record& weight_id) const {
    // Static, so the reference returned for an unknown weight outlives the call.
    static const std::vector<std::int64_t> kNoClasses;
    for (const auto& [id, classes] : class_ids_)
        if (id == weight_id) return classes;
    return kNoClasses;
}

}  // namespace tavik
