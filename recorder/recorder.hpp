#pragma once
// recorder/: a camera's clip recorder (here) with its frame buffer in a private directory
// (frame_buffer, frame_dir), the recordings waiting for their render (recordings) and the
// ffmpeg render (clip_render). Below it: common/, backend/, runtime/ and sources/.
//
// The clip recorder of one camera: a capture thread keeps the camera's recent frames as JPEG
// files in a private frame directory, and a recording asked for at a violation becomes, half a
// window later, an MP4 clip of the frames around that moment (rendered by the ffmpeg program)
// whose upload is queued on the task queue.
//
// Use, in this order: construct (the frame directory is made); set_stream and set_fps, then
// start_capture_thread when the camera's rules want footage; start() at each violation that
// wants a clip; stop() at shut-down (also run by the destructor).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "backend/api.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "recorder/frame_buffer.hpp"
#include "recorder/frame_dir.hpp"
#include "recorder/recordings.hpp"
#include "runtime/task_sink.hpp"
#include "sources/frame_reader.hpp"

namespace tavik {

// The constructor's keyword parameters.
struct RecorderOptions {
    double fps = 25;                  // capped at 60
    std::int64_t max_duration = 30;   // window length of a recording, whole seconds
    std::string s3_path{};            // object-storage prefix of the clips
    std::string id{};                 // empty: a new random id
};
// Where and how it runs; the defaults are the agent's. Tests hand in fakes.
struct RecorderEnvironment {
    const Clock* clock = &Clock::system();
    std::string temp_dir;  // empty: the system temporary directory (TMPDIR, else /tmp)
    std::string ffmpeg = "ffmpeg";  // program of the clip render, looked up on the system path
    std::chrono::seconds render_limit{600};  // an ffmpeg run past this is killed
};

class Recorder {
public:
    // Keeps `api` and `worker` by reference (they outlive the recorder) and makes the frame
    // directory. Throws Error when no private frame directory can be made.
    Recorder(const API& api, TaskSink& worker, RecorderOptions options = {}, RecorderEnvironment env = {});
    // stop(), then waits for every thread of the recorder.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Stores the rate (capped at 60) and prints "[#] Recorder <id> FPS set to <rate>".
    void set_fps(double fps);
    // The stream reader the capture loop reads (owned by the stream registry; never stopped here).
    void set_stream(std::shared_ptr<FrameReader> video_stream);

    // The capture loop on the calling thread, until stop(): reads the stream at the rate and
    // pushes each frame it gives. An error ends the loop (frames removed) and travels out.
    // stop() waits for the loop to end, on whichever thread it runs.
    void start_streaming();
    // start_streaming on the recorder's own capture thread, which reports an error that ends
    // it on standard error. At most one capture thread; stop() joins it.
    void start_capture_thread();

    // Writes one frame file, drops frames older than the buffer keeps, then starts the save of
    // every recording that has come due. Errors travel to the caller. While the file system is
    // full, frames are not kept (said once, and once more when there is room again).
    void push(const cv::Mat& frame);

    // Opens a recording at the current moment: its RecordingRecord (s3_recording_path,
    // recording_path, start_time, id), or the empty record when 4 recordings are pending.
    Record start();

    // Stops capturing and cleans up, printing "[#] Stopping recorder..." and "[#] Cleaning up
    // recorder...". Recordings still pending are rendered from the frames already buffered
    // and running saves finish (each bounded by the render limit) before the frames are
    // removed. Clip files whose upload is queued stay for the upload to remove; the frame
    // directory goes once it is empty. Safe to call again: it prints its lines again.
    void stop();

    const std::string& id() const { return id_; }
    double fps() const;
    std::int64_t max_buffer_duration() const { return max_buffer_duration_; }
    const std::string& frame_dir() const { return buffer_.dir(); }
    std::size_t pending_recordings() const;

    // A rate as stored: its value, and whether it is the cap (shown as the whole number 60).
    struct Rate {
        double value;
        bool cap;
    };

    static constexpr std::int64_t kBufferSeconds = 30;  // kept on disk beyond the window length
    static constexpr std::size_t kMaxPending = 4;
    static constexpr std::chrono::seconds kRoomAgainAfter{10};

private:
    void capture_loop();
    void tick();
    void save_buffer(const Recording& recording);
    void start_save(Recording recording);
    void join_saves(bool all);
    void cleanup();
    // The frame directory's file system is full: said once until there is room again, that is
    // until frames have been written for kRoomAgainAfter without a failure (the recorder frees
    // space itself as frames age, so a full disk may let a frame through now and then).
    void out_of_space();
    void room_again(SteadyTime now);
    bool is_out_of_space() const;
    // A clip a report named is lost for want of space.
    void clip_lost_for_space(const std::string& key);

    const API& api_;
    TaskSink& worker_;
    RecorderEnvironment env_;
    const Clock& clock_;
    std::string id_;
    std::int64_t max_buffer_duration_;
    std::string s3_path_;

    Rate rate() const;

    mutable std::mutex fps_mutex_;
    Rate fps_;

    Event stop_signal_;
    RecorderDir dir_;  // held until the recorder is gone
    FrameBuffer buffer_;
    PendingRecordings recordings_{kMaxPending};

    std::shared_ptr<FrameReader> stream_;
    std::thread capture_thread_;
    std::mutex capture_mutex_;
    std::condition_variable capture_ended_;
    int capturing_ = 0;  // capture loops running
    std::thread::id capture_id_;
    std::mutex saves_mutex_;
    struct Save {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Save> saves_;
    std::mutex stop_mutex_;  // one stop at a time
    mutable std::mutex space_mutex_;
    bool out_of_space_ = false;
    std::optional<SteadyTime> room_since_;  // frames written since, while out of space
};

// Whose clips a recorder keeps for a later start: the agent's tag, its backend (the client's
// address) and its instance on this machine. Agents that share a temporary folder (several
// tags, or one tag against several backends) each take up only their own.
Record clip_owner(const API& api);

// Queues the upload of a rendered clip under its storage key, noted beside the clip first (with
// clip_owner(api)) so that a clip storage has not taken when the agent ends is uploaded at a
// later start of the same agent.
void queue_clip_upload(TaskSink& worker, const API& api, const std::string& clip_path, const std::string& key);

// After the agent's cameras have ended: sweeps this user's recorder folders (sweep_leftovers),
// so nothing a camera ended by force left is kept but the clips still waiting for upload.
void sweep_recorder_folders(const std::string& temp_dir = {});

// At the agent's start, once its task queue runs: queues the upload of every clip an earlier
// run of this agent (clip_owner(api)) left waiting (see sweep_leftovers) under the key it was
// reported with, printing a line for each. `temp_dir` empty: the system temporary directory.
// Returns how many.
std::size_t queue_left_clips(TaskSink& worker, const API& api, const std::string& temp_dir = {});

}  // namespace tavik
