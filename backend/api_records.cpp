// Record fetches, the instance registration and the reports.
#include <fmt/format.h>

#include "backend/api.hpp"
#include "backend/cpuinfo.hpp"
#include "backend/guid.hpp"
#include "common/record.hpp"

namespace tavik {

namespace {

// An identifier as one path segment or query value: its text, percent-encoded.
std::string id_segment(const Record& id) {
    return text::quote(id.is_string() ? id.get<std::string>() : text::py_str(id), "");
}

std::string instance_segment() { return text::quote(GUID::get_instance().id(), ""); }

}  // namespace

Record API::logged_user() { return send_request(url("/user")).json(); }

Record API::get_weights() { return send_request(url("/organizations/weights")).json(); }

Record API::get_cameras() {
    return send_request(url("/cameras?instance_id=" + instance_segment() + "&sort=-_id&per_page=-1")).json();
}

Record API::get_camera(const Record& id) { return send_request(url("/cameras/" + id_segment(id))).json(); }

void API::ping_camera_processing(const Record& id, std::function<bool()> abandon) {
    send_request(url("/cameras/ping/" + id_segment(id)), {.method = "POST", .abandon = std::move(abandon)});
}

Record API::get_object(const Record& object_id) {
    {
        std::lock_guard lock(cache_mutex_);
        const auto it = mapped_objects_to_weights_.find(object_id);
        if (it != mapped_objects_to_weights_.end() &&
            (!it->second.expires || options_.now() < *it->second.expires)) {
            return it->second.value;
        }
    }
    const auto reply = send_request(url("/objects/" + id_segment(object_id)));
    Record value = reply.json();  // not JSON: nothing is cached, the next call asks again
    // An error reply is only held for a while, so a passing backend fault does not disable a
    // rule for the life of the process, and a missing object costs one request per period.
    CachedObject entry{value, std::nullopt};
    if (!reply.ok()) entry.expires = options_.now() + options_.refused_object_hold;
    std::lock_guard lock(cache_mutex_);
    mapped_objects_to_weights_.insert_or_assign(object_id, std::move(entry));
    return value;
}

Record API::read_user_organization(const Record& user) {
    if (!user.is_object()) throw ValueError("the user record is not a key-value record");
    // Absent or null is sent as null; anything else must name an organisation.
    const Record organization_id = record::get(user, "organization_id");
    if (!organization_id.is_null()) record::expect_id("organization_id", organization_id);
    return organization_id;
}

void API::register_instance() {
    Record form = options_.cpu_description ? options_.cpu_description() : describe_cpu();
    if (!form.is_object()) throw ValueError("the CPU description is not a key-value record");
    const Record organization_id = read_user_organization(logged_user());
    form["organization_ids"] = text::json_text(Record::array({organization_id}));
    form["instance_id"] = GUID::get_instance().id();
    form["host_name"] = host_name();
    send_request(url("/instances"), {.method = "POST", .data = form});
}

void API::post_report(const std::string& path, const Record& form, std::string_view what) {
    const auto reply = send_request(url(path), {.method = "POST", .data = form});
    if (!reply.ok()) throw BackendRefused(fmt::format("{} refused: HTTP {}", what, reply.status), reply.status);
}

namespace {

// The ids every report's form opens with.
Record camera_form(const Record& organization_id, const Record& location_id, const Record& camera_id) {
    Record form = Record::object();
    form["camera_id"] = camera_id;
    form["location_id"] = location_id;
    form["organization_id"] = organization_id;
    return form;
}

// An event's or a violation's form: the ids, the two images, a violation's clip, the data and
// the time.
Record frame_report_form(const Record& organization_id, const Record& location_id, const Record& camera_id,
                         const Record& img_url, const Record& preview_img_url, const Record* footage_preview,
                         const Record& data, const Record& captured_at) {
    Record form = camera_form(organization_id, location_id, camera_id);
    form["snapshot_url"] = img_url;
    form["preview_snapshot_url"] = preview_img_url;
    if (footage_preview) form["footage_preview"] = *footage_preview;  // null: left out of the body
    form["status"] = 1;
    form["_data"] = text::json_text(data);
    form["captured_at"] = captured_at;
    return form;
}

}  // namespace

void API::register_event(const Record& organization_id, const Record& location_id,
                         const Record& camera_id, const Record& img_url,
                         const Record& preview_img_url, const Record& data,
                         const Record& captured_at) {
    post_report("/event-logs",
                frame_report_form(organization_id, location_id, camera_id, img_url, preview_img_url, nullptr, data,
                                  captured_at),
                "event log");
}

void API::register_violation(const Record& organization_id, const Record& location_id,
                             const Record& camera_id, const Record& img_url,
                             const Record& preview_img_url, const Record& footage_preview,
                             const Record& data, const Record& captured_at) {
    post_report("/violation-logs",
                frame_report_form(organization_id, location_id, camera_id, img_url, preview_img_url,
                                  &footage_preview, data, captured_at),
                "violation log");
}

void API::register_object_count(const Record& organization_id, const Record& location_id,
                                const Record& camera_id, const Record& data) {
    Record form = camera_form(organization_id, location_id, camera_id);
    for (const char* key : {"weight_id", "object_count", "object_id", "object_name", "direction", "captured_at"}) {
        form[key] = record::require(data, key);
    }
    form["status"] = 1;
    post_report("/object-count-logs", form, "object count log");
}

void API::send_available_resource(const Record& data) {
    send_request(url("/resources/" + instance_segment()), {.method = "POST", .data = data});
}

}  // namespace tavik
