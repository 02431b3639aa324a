#pragma once
// The camera's set-up: what its detection process learns of the camera before the first
// frame. The camera's record and the organisation's weights (fetched once, at construction),
// the stream address with the capture's FFmpeg options, the ids as storage keys hold them, the
// readiness tests that refuse a camera (each prints why), and the models its rules need.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "sources/weightbank.hpp"

namespace tavik {

class DetectorBackend;
class Stream;

// A weight id and the class indices the camera's rules ask of it.
using ClassMap = std::vector<std::pair<Record, std::vector<std::int64_t>>>;

class CameraSetup {
public:
    // Fetches the camera record and the weights. Prints nothing; errors travel.
    CameraSetup(Record camera_id, DetectorBackend& api);

    const Record& camera_id() const { return cam_id_; }
    // The id as console lines show it.
    const std::string& camera_text() const { return cam_text_; }
    const Record& camera() const { return *camera_; }
    // The record as the zone filter and the rule engine hold it (nothing changes it).
    const std::shared_ptr<const Record>& shared_camera() const { return camera_; }
    const Record& weights() const { return weights_; }
    // The type of the weight `weight_id` (of its last record), or nullptr for an unknown weight.
    const Record* weight_type(const Record& weight_id) const;

    // The stream address, built afresh (it holds credentials: never print it), and FFmpeg's
    // options for the camera's captures: the RTSP transport, which FFmpeg does not read from
    // the address ("" for none).
    std::string stream_url() const;
    std::string ffmpeg_options() const;
    // Whether the address may be opened at all (a camera stream scheme).
    bool address_allowed() const { return address_allowed_; }

    // ---- readiness ----
    // Whether the record names a stream and a probe connection to it opens.
    bool is_stream_working(Stream& stream) const;
    // Whether the ids can name storage keys.
    bool ids_fit_for_keys() const;
    // Whether the camera is active.
    bool can_we_process_this_cam() const;
    // Whether `detection_min_confidence` is a number (then kept as the threshold).
    bool confidence_is_usable();

    // The detection threshold, and the ids as storage keys hold them.
    double confidence() const { return confidence_; }
    const std::string& org_key() const { return org_key_; }
    const std::string& cam_key() const { return cam_key_; }

    // ---- models ----
    // Collects the weights and class indices the counted rules name (every condition, at every
    // depth), looking each object up on the backend.
    void parse_required_models_from_rules_set();
    // Asks the model registry for the weights the class map names; `stopped` as the registry
    // takes it.
    void load_models(ModelSource& weightbank, const std::function<bool()>& stopped);
    // Whether an enabled rule asks for footage.
    bool is_footage_needed_for_this_cam() const;
    const ClassMap& class_ids_mapped_by_weight_id() const { return class_ids_; }
    // The classes the rules ask of `weight_id` (none: every class).
    const std::vector<std::int64_t>& classes_of(const Record& weight_id) const;
    const LoadedModels& models() const { return models_; }

    // "\x1b[94m[<camera id> \x1b[96m(<name>)\x1b[0m]\x1b[0m"
    std::string self_id() const;
    // The red "[>] Camera info: ..." line with the camera's id and name.
    void print_camera_info() const;

private:
    Record cam_id_;
    std::string cam_text_;
    DetectorBackend& api_;
    std::shared_ptr<const Record> camera_;
    Record weights_;
    std::vector<std::pair<Record, Record>> weight_id_type_map_;
    bool address_allowed_ = false;
    std::string org_key_;
    std::string cam_key_;
    bool ids_fit_ = true;
    double confidence_ = 0.4;
    ClassMap class_ids_;
    LoadedModels models_;
};

}  // namespace tavik
