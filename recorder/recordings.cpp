/*
 * Names clips and holds recordings until they are due. make_recording derives file name, storage
 * key and report record from one wall-clock moment, and PendingRecordings hands recordings out by
 * their age on the steady clock, each exactly once.
 */
#include "recorder/recordings.hpp"

#include <filesystem>

namespace tavik {

std::string clip_file_name(WallTime start) {
    std::string t = text::strftime(text::to_local(start), "%H.%M.%S.%f");
    t.resize(t.size() - 3);  // microseconds cut to milliseconds, never rounded up
    return "VID_" + t + ".mp4";
}

bool is_clip_name(const std::string& name) {
    // Prefix and suffix take four characters each, so a bare "VID_.mp4" of 8 is refused.
    return name.size() > 8 && name.rfind("VID_", 0) == 0 && name.compare(name.size() - 4, 4, ".mp4") == 0;
}

std::string clip_storage_key(const std::string& s3_path, WallTime start) {
    return s3_path + "/" + text::strftime(text::to_local(start), "%Y/%m/%d") + "/" + clip_file_name(start);
}

std::string local_datetime_text(WallTime t) { return text::naive_datetime_text(text::to_local(t)); }

Recording make_recording(const std::string& frame_dir, const std::string& s3_path, WallTime wall,
                         SteadyTime steady, std::string id) {
    Recording r;
    r.s3_recording_path = clip_storage_key(s3_path, wall);
    r.recording_path = (std::filesystem::path(frame_dir) / clip_file_name(wall)).string();
    r.id = std::move(id);
    r.wall = wall;
    r.steady = steady;
    r.record = Record::object();
    r.record["s3_recording_path"] = r.s3_recording_path;
    r.record["recording_path"] = r.recording_path;
    r.record["start_time"] = local_datetime_text(wall);
    r.record["id"] = r.id;
    return r;
}

bool PendingRecordings::add(Recording r) {
    std::lock_guard lock(mutex_);
    // Recordings already taken out for saving no longer count towards the limit.
    if (pending_.size() >= limit_) return false;
    pending_.push_back(std::move(r));
    return true;
}

std::vector<Recording> PendingRecordings::take_due(SteadyTime now, std::chrono::microseconds due_age) {
    std::vector<Recording> due;
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        // An age of exactly due_age counts as due. Changes to the wall clock have no effect here.
        if (now - it->steady >= due_age) {
            due.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

std::vector<Recording> PendingRecordings::take_all() {
    std::lock_guard lock(mutex_);
    // Swaps in an empty list under the lock, so a concurrent take_due cannot hand out the same
    // recording again.
    return std::exchange(pending_, {});
}

std::size_t PendingRecordings::size() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace tavik
