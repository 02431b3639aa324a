#pragma once
// Recordings: the record of a clip asked for at one moment, and the bounded list of those
// waiting until half their window has passed.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "recorder/frame_buffer.hpp"

namespace tavik {

struct Recording {
    Record record;  // the RecordingRecord: s3_recording_path, recording_path, start_time, id
    std::string s3_recording_path;
    std::string recording_path;
    std::string id;
    WallTime wall;      // the start moment
    SteadyTime steady;  // the same moment on the steady clock
};

// "VID_" + local %H.%M.%S.%f cut to milliseconds + ".mp4"
std::string clip_file_name(WallTime start);
// Whether a file name is one of a clip: "VID_*.mp4".
bool is_clip_name(const std::string& name);
// `s3_path` + "/" + local %Y/%m/%d + "/" + clip_file_name(start)
std::string clip_storage_key(const std::string& s3_path, WallTime start);
// The local date-time of messages: "YYYY-MM-DD HH:MM:SS[.ffffff]".
std::string local_datetime_text(WallTime t);

Recording make_recording(const std::string& frame_dir, const std::string& s3_path, WallTime wall,
                         SteadyTime steady, std::string id);

// Accepted recordings in the order they were started, at most `limit`. Thread-safe.
class PendingRecordings {
public:
    explicit PendingRecordings(std::size_t limit) : limit_(limit) {}
    // False (and nothing kept) when `limit` recordings are pending.
    bool add(Recording r);
    // Takes out, in order, every recording at least `due_age` old at `now`.
    std::vector<Recording> take_due(SteadyTime now, std::chrono::microseconds due_age);
    std::vector<Recording> take_all();
    std::size_t size() const;

private:
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::vector<Recording> pending_;
};

}  // namespace tavik
