// The backend's records and the camera event as the listener and the detection process read
// them. The first byte picks the reader; the rest is the record's JSON text, read as a reply
// body is. For the camera's set-up the rest is three texts split by NUL: the camera record, the
// organisation's weight list and the object record every counted rule's object gets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include "backend/api.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "detector/camera_setup.hpp"
#include "detector/seams.hpp"
#include "listener/listener.hpp"
#include "listener/weights.hpp"

namespace {

using tavik::Record;

// The backend as the detector sees it, answering from the input.
class Backend final : public tavik::DetectorBackend {
public:
    Backend(std::string camera, std::string weights, std::string object)
        : camera_(std::move(camera)), weights_(std::move(weights)), object_(std::move(object)) {}
    Record get_camera(const Record&) override { return reply(camera_); }
    Record get_weights() override { return reply(weights_); }
    Record get_object(const Record&) override { return reply(object_); }
    void ping_camera_processing(const Record&, const std::function<bool()>&) override {}
    tavik::ClientSnapshot client() const override { return {}; }

private:
    static Record reply(const std::string& body) { return tavik::http::Reply{200, {}, body}.json(); }
    std::string camera_, weights_, object_;
};

void camera_setup(std::string_view rest) {
    std::array<std::string, 3> parts;
    for (auto& part : parts) {
        const auto end = rest.find('\0');
        part = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    Backend backend(parts[0], parts[1], parts[2]);
    tavik::CameraSetup setup(Record(1), backend);
    (void)setup.stream_url();
    (void)setup.ffmpeg_options();
    (void)setup.ids_fit_for_keys();
    (void)setup.can_we_process_this_cam();
    (void)setup.confidence_is_usable();
    (void)setup.is_footage_needed_for_this_cam();
    setup.parse_required_models_from_rules_set();
    for (const auto& weight : setup.weights()) {
        (void)setup.weight_type(tavik::record::get(weight, "id", ""));
        (void)tavik::WeightDownloads::target_path(weight);
    }
}

void read(unsigned char which, std::string_view rest) {
    const std::string body(rest);
    switch (which % 5) {
        case 0:
            (void)tavik::Listener::read_camera_event(body);
            break;
        case 1:
            // Refused, accepted and otherwise answered sign-ins.
            for (const long status : {200L, 401L})
                (void)tavik::API::read_sign_in_reply(tavik::http::Reply{status, {}, body});
            break;
        case 2: {
            const Record user = tavik::http::Reply{200, {}, body}.json();
            (void)tavik::API::read_user_organization(user);
            (void)tavik::Listener::organization_of(user);
            break;
        }
        case 3:
            (void)tavik::API::read_presigned_reply(tavik::http::Reply{200, {}, body}.json(), "clips/1.mp4", 200);
            break;
        default:
            camera_setup(rest);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Every reader refuses what does not fit with one of the errors it documents.
    try {
        read(static_cast<unsigned char>(input.front()), input.substr(1));
    } catch (const tavik::Error&) {
    } catch (const tavik::ProcessExit&) {
    }
    return 0;
}
