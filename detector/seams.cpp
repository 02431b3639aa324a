/*
 * Forwards each call to the API object behind the adapter, which is held by reference, so that
 * object must outlive the adapter; the abandon callback passes through unchanged.
 */
#include "detector/seams.hpp"

#include "backend/api.hpp"

namespace tavik {

Record ApiBackend::get_camera(const Record& camera_id) { return api_.get_camera(camera_id); }
Record ApiBackend::get_weights() { return api_.get_weights(); }
Record ApiBackend::get_object(const Record& object_id) { return api_.get_object(object_id); }
void ApiBackend::ping_camera_processing(const Record& camera_id, const std::function<bool()>& abandon) {
    api_.ping_camera_processing(camera_id, abandon);
}
ClientSnapshot ApiBackend::client() const { return api_.snapshot(); }

}  // namespace tavik
