/*
 * Keeps recent camera frames on disk and cuts clips from them after the fact. The capture loop
 * hands each frame to push(), which stores it, drops old ones and has tick() look for recordings
 * that have come due; start() merely registers a recording. A due one moves to a save thread,
 * which selects the frames around its moment, renders them and queues the upload. Since tick() is
 * reached only through push(), stop() takes up what is still pending, and it has to end capture
 * and join the saves before the frames go. The functions at the end handle what earlier runs left.
 */
#include "recorder/recorder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "backend/guid.hpp"
#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/ids.hpp"
#include "common/settings.hpp"
#include "recorder/clip_render.hpp"
#include "recorder/frame_dir.hpp"
#include "runtime/childproc.hpp"
#include "runtime/upload_note.hpp"

namespace tavik {
namespace {

using console::Colour;
namespace fs = std::filesystem;

constexpr double kMaxFps = 60;
constexpr auto kLeftoverAge = std::chrono::hours(24);

// The rate as given, capped at 60.
Recorder::Rate capped(double fps) { return fps > kMaxFps ? Recorder::Rate{kMaxFps, true} : Recorder::Rate{fps, false}; }

// The rate as shown and given to ffmpeg: the cap as the whole number "60", any other rate in
// its shortest decimal form ("10.0", "7.5").
std::string rate_text(const Recorder::Rate& r) { return r.cap ? "60" : text::float_repr(r.value); }

// The rate the capture loop runs at: a camera without a usable rate (below 1, or not a
// number) is read once a second rather than never.
Recorder::Rate working_rate(const Recorder::Rate& r) { return r.value >= 1 ? r : Recorder::Rate{1.0, false}; }

// Runs while the constructor initializes its members, so each new recorder also clears the
// leftovers in its folder. Directories of live recorders are locked and stay.
RecorderDir new_frame_dir(const std::string& temp_dir, WallTime now) {
    const std::string folder = recorder_folder(temp_dir.empty() ? system_temp_dir() : temp_dir);
    sweep_leftovers(folder, now, kLeftoverAge);
    return RecorderDir::make(folder);
}

constexpr const char* kClipType = "video/mp4";

// Copies a frame into the render directory: a hard link where the file system allows it (a
// frame file is never changed once written), else a copy.
void copy_frame(const std::string& from, const std::string& to) {
    // The link keeps the image data reachable when the buffer drops its own name for the frame
    // during a render, and it stores no second copy.
    if (::link(from.c_str(), to.c_str()) == 0) return;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

// Members are built in the order the class declares them, and that order matters: clock_ needs
// env_, dir_ needs both, and buffer_ needs the path of dir_. Destruction runs backwards, so the
// directory's lock outlasts the buffer.
Recorder::Recorder(const API& api, TaskSink& worker, RecorderOptions options, RecorderEnvironment env)
    : api_(api),
      worker_(worker),
      env_(std::move(env)),
      clock_(*env_.clock),
      id_(options.id.empty() ? uuid4_hex() : options.id),
      max_buffer_duration_(options.max_duration),
      s3_path_(std::move(options.s3_path)),
      fps_(capped(options.fps)),
      dir_(new_frame_dir(env_.temp_dir, clock_.wall())),
      buffer_(dir_.path()) {
    // Zero passes: such a recording is due at the next push.
    if (max_buffer_duration_ < 0) throw ValueError("a recording window cannot be negative");
}

// An exception leaving a destructor would end the process, so one from stop() is dropped here.
Recorder::~Recorder() {
    try {
        stop();
    } catch (...) {
    }
}

// A running capture loop picks the new rate up on its next pass. 75 is stored as 60 with the cap
// flag and shown as "60"; exactly 60 is not capped and shows in decimal form.
void Recorder::set_fps(double fps) {
    const Rate stored = capped(fps);
    {
        std::lock_guard lock(fps_mutex_);
        fps_ = stored;
    }
    console::print(Colour::DarkCyan, fmt::format("[#] Recorder {} FPS set to {}", id_, rate_text(stored)));
}

double Recorder::fps() const { return rate().value; }

Recorder::Rate Recorder::rate() const {
    std::lock_guard lock(fps_mutex_);
    return fps_;
}

// The capture loop reads stream_ without a lock, so set it before a loop starts and do not swap it
// while one runs.
void Recorder::set_stream(std::shared_ptr<FrameReader> video_stream) { stream_ = std::move(video_stream); }

void Recorder::start_streaming() { capture_loop(); }

void Recorder::start_capture_thread() {
    // A thread whose loop has already ended stays joinable until stop() joins it, so a second call
    // throws even after capture ended by an error.
    if (capture_thread_.joinable()) throw Error(fmt::format("recorder {} is already capturing", id_));
    capture_thread_ = std::thread([this] {
        // An exception that left the thread function would terminate the whole process.
        try {
            capture_loop();
        } catch (const std::exception& e) {
            console::print_err(fmt::format("Recorder {}: capture ended by an error: {}", id_, e.what()));
        } catch (...) {
            console::print_err(fmt::format("Recorder {}: capture ended by an error", id_));
        }
    });
}

void Recorder::capture_loop() {
    {
        // Registered before any early return, so stop() can wait for loops on threads it does not
        // own and recognise a call from the loop's own thread.
        std::lock_guard lock(capture_mutex_);
        ++capturing_;
        capture_id_ = std::this_thread::get_id();
    }
    // Counts the loop out on every exit, by return or by exception. It is destroyed after the
    // catch block below has run, so stop() does not go on while that cleanup is still at work.
    struct Ended {
        Recorder& r;
        ~Ended() {
            {
                std::lock_guard lock(r.capture_mutex_);
                --r.capturing_;
            }
            r.capture_ended_.notify_all();
        }
    } ended{*this};
    if (!stream_) {
        console::print(Colour::DarkRed, fmt::format("[-] Stream of Recorder {} is empty! Before starts set right "
                                                    "stream first.",
                                                    id_));
        return;
    }
    // The signal is not reset in this class, so a loop started after stop() reads nothing.
    if (stop_signal_.is_set()) {
        cleanup();
        return;
    }
    try {
        // Reads on a fixed grid of 1/rate s: a slow write is made up by a shorter wait, and a
        // pass that falls behind skips the slots it missed instead of reading in a burst.
        auto next = clock_.steady();
        while (!stop_signal_.is_set()) {
            // A read without a frame skips push() and so tick() too: recordings that come due
            // meanwhile wait for the next frame or for stop().
            if (const auto frame = stream_->read()) push(*frame);
            // The rate is read afresh on each pass. working_rate keeps it at 1 or more, so the
            // division is sound and a period lasts at most one second.
            const auto period = std::chrono::duration_cast<SteadyTime::duration>(
                std::chrono::duration<double>(1.0 / working_rate(rate()).value));
            next += period;
            const auto now = clock_.steady();
            // Moves to the first slot after now. With a period of 100 ms, next at 1000 and now at
            // 1250, 250 / 100 gives 2 whole periods, plus 1 makes 3, so next becomes 1300.
            if (next < now) next += period * ((now - next) / period + 1);
            if (clock_.sleep_until(next, stop_signal_)) break;
        }
    } catch (...) {
        cleanup();
        throw;
    }
    // Ended by stop(), which renders what is pending before it cleans up.
}

void Recorder::push(const cv::Mat& frame) {
    int error = 0;
    // Only a full disk changes the space state; a write that fails for another reason leaves it as
    // it was.
    if (buffer_.write(frame, clock_.wall(), clock_.steady(), &error)) {
        room_again(clock_.steady());
    } else if (error == ENOSPC) {
        out_of_space();
    }
    report_progress();
    // With the default window of 30 s frames stay for 60 s. A recording comes due 15 s after its
    // start and reaches back 15 s before it, so its oldest frame is then about 30 s old, which
    // leaves some 30 s for a late tick and for linking the frames.
    const auto keep = std::chrono::seconds(max_buffer_duration_ + kBufferSeconds);
    buffer_.drop_before(clock_.steady() - keep, clock_.wall() - keep);
    // Runs even when this frame could not be stored, so a full disk does not hold up recordings
    // already due.
    tick();
}

Record Recorder::start() {
    // Both clocks are read for the same moment: the steady one decides when the recording is due,
    // the wall one gives the file name, key and texts.
    const auto wall = clock_.wall();
    const auto steady = clock_.steady();
    Recording r = make_recording(buffer_.dir(), s3_path_, wall, steady, uuid4_hex());
    // Record and path are copied out first, because add() below takes the recording by move.
    Record record = r.record;
    const std::string path = r.recording_path;
    if (!recordings_.add(std::move(r))) {
        console::print(Colour::DarkRed, fmt::format("[-] Error: Maximum number of recordings reached for {}.", id_));
        return Record::object();
    }
    // Its clip is owed from now (the report names it) until its save ends.
    report_promised(1);
    console::print(Colour::DarkCyan, fmt::format("[#] Recording started at {} on '{} for Recorder {}'",
                                                 local_datetime_text(wall), path, id_));
    return record;
}

std::size_t Recorder::pending_recordings() const { return recordings_.size(); }

void Recorder::tick() {
    // Counted in microseconds so that an odd window keeps its half second: 15 s comes due after
    // 7.5 s. save_buffer halves in whole seconds and takes 7 s on each side, so its window has
    // passed by then.
    const auto due_age = std::chrono::microseconds(max_buffer_duration_ * 1'000'000 / 2);
    for (auto& r : recordings_.take_due(clock_.steady(), due_age)) start_save(std::move(r));
}

void Recorder::start_save(Recording recording) {
    // Joins the saves that have finished, so the list does not grow with each clip. It has to come
    // before the lock below, since join_saves takes the same mutex.
    join_saves(false);
    // Shared between the thread and its list entry, because entries move when the vector grows or
    // shrinks.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(saves_mutex_);
    saves_.push_back({std::thread([this, done, recording = std::move(recording)] {
                          try {
                              save_buffer(recording);
                          } catch (const std::exception& e) {
                              console::print_err(fmt::format("Recorder {}: saving recording {} failed: {}", id_,
                                                             recording.id, e.what()));
                          } catch (...) {
                              console::print_err(
                                  fmt::format("Recorder {}: saving recording {} failed", id_, recording.id));
                          }
                          // Reached after success and failure alike, balancing the +1 from
                          // start().
                          report_promised(-1);  // queued, or lost with a line of its own
                          // Set last, so joining a thread marked done waits for no more than its
                          // return.
                          done->store(true);
                      }),
                      done});
}

// Threads are moved out under the lock and joined after it is released, so a long render does not
// block others that need the list.
void Recorder::join_saves(bool all) {
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(saves_mutex_);
        for (auto it = saves_.begin(); it != saves_.end();) {
            if (all || it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = saves_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& t : finished) t.join();
}

void Recorder::save_buffer(const Recording& recording) {
    const auto half = std::chrono::seconds(max_buffer_duration_ / 2);
    const WallTime window_start = recording.wall - half;
    const WallTime window_end = recording.wall + half;
    const FrameSelection frames =
        buffer_.select(recording.steady - half, recording.steady + half, recording.wall, recording.steady);
    for (const auto& path : frames.unreadable) {
        console::print(Colour::DarkRed, fmt::format("[-] Error: Unable to parse timestamp from file '{}'.", path));
    }
    // The report may already name this clip, so a loss caused by a full disk gets a line with its
    // key.
    if (frames.paths.empty()) {
        console::print(Colour::DarkYellow, "[!] No frames found for recording.");
        if (is_out_of_space()) clip_lost_for_space(recording.s3_recording_path);
        return;
    }

    // Named by the recording's id, so saves running side by side do not mix their frames. It lies
    // in the frame directory itself, where hard links can work.
    const std::string render_dir = buffer_.path_of("render_" + recording.id);
    try {
        fs::create_directories(render_dir);
        // Numbers run from 1 without gaps whatever the frames' times were: the third selected
        // frame becomes frame_000003.jpg. ffmpeg is given the rate and this directory, not the
        // times.
        for (std::size_t k = 0; k < frames.paths.size(); ++k) {
            copy_frame(frames.paths[k], fmt::format("{}/frame_{:06d}.jpg", render_dir, k + 1));
        }
        // The same floor as in the capture loop: a stored rate of 0.5 was captured at one frame a
        // second and is rendered as "1.0".
        const std::string rate = rate_text(working_rate(this->rate()));
        const auto argv = ffmpeg_arguments(env_.ffmpeg, rate, render_dir, recording.recording_path);
        auto failure = render_clip(argv, env_.render_limit);
        // A service manager stops the agent by signalling every one of its processes, ffmpeg
        // too: a render that a stop signal ended runs once more, so that a clip already
        // reported is not lost.
        if (failure && failure->interrupted) failure = render_clip(argv, env_.render_limit);
        if (failure) {
            // A partial clip would never be uploaded: it goes now.
            std::error_code ec;
            fs::remove(recording.recording_path, ec);
            console::print(Colour::DarkRed, fmt::format("[-] Error during ffmpeg processing: {} ", failure->text));
            if (failure->no_space) {
                out_of_space();
                clip_lost_for_space(recording.s3_recording_path);
            }
        } else if (fs::exists(recording.recording_path)) {
            report_progress();
            // The clip lies beside the render directory, not in it, so removing that directory
            // below leaves the file for the upload.
            queue_clip_upload(worker_, api_, recording.recording_path, recording.s3_recording_path);
            console::print(Colour::DarkCyan,
                           fmt::format("[#] Recording saved to '{}' from {} to {}", recording.recording_path,
                                       local_datetime_text(window_start), local_datetime_text(window_end)));
        } else {
            console::print(Colour::DarkRed, fmt::format("[-] Error: File '{}' not found.", recording.recording_path));
        }
    } catch (const fs::filesystem_error& e) {
        std::error_code ec;
        fs::remove_all(render_dir, ec);
        // A full disk is reported here and ends the save quietly; other errors go on to the
        // handler of the save thread. The removal above uses its own error code, so it cannot
        // replace the first error.
        if (e.code() != std::errc::no_space_on_device) throw;
        out_of_space();
        clip_lost_for_space(recording.s3_recording_path);
        return;
    } catch (...) {
        std::error_code ec;
        fs::remove_all(render_dir, ec);
        throw;
    }
    // Also reached after a failed render. Where the frames are hard links, only the extra names go
    // and the buffer keeps its files.
    fs::remove_all(render_dir);
}

void Recorder::out_of_space() {
    {
        std::lock_guard lock(space_mutex_);
        // Each failure restarts the wait for room, even when the state is already known; the
        // message below is printed only on the change.
        room_since_.reset();
        if (out_of_space_) return;
        out_of_space_ = true;
    }
    console::print(Colour::DarkRed, fmt::format("[-] Recorder {}: {} in {}: no frames are kept and the clips of "
                                                "reports are lost until there is room",
                                                id_, std::strerror(ENOSPC), buffer_.dir()));
}

void Recorder::room_again(SteadyTime now) {
    {
        std::lock_guard lock(space_mutex_);
        if (!out_of_space_) return;
        if (!room_since_) room_since_ = now;
        // Say writes work again at 5 s, fail at 9 s and work from 12 s on: the failure cleared the
        // first mark, so the state ends with the first good write at 22 s or later.
        if (now - *room_since_ < kRoomAgainAfter) return;
        out_of_space_ = false;
        room_since_.reset();
    }
    console::print(Colour::DarkCyan, fmt::format("[#] Recorder {}: there is room again in {}: recording again", id_,
                                                 buffer_.dir()));
}

bool Recorder::is_out_of_space() const {
    std::lock_guard lock(space_mutex_);
    return out_of_space_;
}

void Recorder::clip_lost_for_space(const std::string& key) {
    console::print(Colour::DarkRed, fmt::format("[-] Recorder {}: the clip '{}' is lost: {} in {}", id_, key,
                                                std::strerror(ENOSPC), buffer_.dir()));
}

void Recorder::stop() {
    std::lock_guard once(stop_mutex_);
    console::print(Colour::DarkCyan, "[#] Stopping recorder...");
    // Set before any wait below, since the loops end only on this signal or an error.
    stop_signal_.set();
    // A thread cannot join itself, so a call from the capture thread skips this.
    if (capture_thread_.joinable() && capture_thread_.get_id() != std::this_thread::get_id()) capture_thread_.join();
    {
        // A capture loop on a thread of the caller's ends within its current frame.
        std::unique_lock lock(capture_mutex_);
        // Without the second condition a stop() called from inside the loop would wait for itself
        // for ever.
        capture_ended_.wait(lock, [&] { return capturing_ == 0 || capture_id_ == std::this_thread::get_id(); });
    }
    // Recordings already reported with their clip's key are rendered from the frames buffered
    // so far, rather than dropped with the frames.
    for (auto& r : recordings_.take_all()) start_save(std::move(r));
    // Has to precede cleanup(): the saves still take their frames from the buffer.
    join_saves(true);
    cleanup();
}

void Recorder::cleanup() {
    console::print(Colour::DarkCyan, "[#] Cleaning up recorder...");
    buffer_.cleanup();
}

namespace {

void put_upload(TaskSink& worker, const API& api, const upload_note::Note& upload) {
    worker.put(api.snapshot(), TaskPriority::LOW,
               calls::S3UploadFile{upload.source, upload.destination_path, upload.content_type, true});
}

}  // namespace

// Used both to write a note and to find it again, so both sides must build the same record. If its
// fields change, clips noted before no longer match and stay until the sweep finds them too old.
Record clip_owner(const API& api) {
    return Record{{"tag", Settings::tag()}, {"backend", api.endpoint()}, {"instance", GUID::get_instance().id()}};
}

void queue_clip_upload(TaskSink& worker, const API& api, const std::string& clip_path, const std::string& key) {
    const upload_note::Note upload{clip_path, key, kClipType, clip_owner(api)};
    try {
        // Written before the task is queued: a quick upload could otherwise finish first and leave
        // a note without its clip.
        upload_note::write(clip_path, key, kClipType, upload.owner);
    } catch (const std::exception& e) {
        // The upload still goes; only a later start could not take it up again.
        console::print_err(fmt::format("Recorder: cannot note the upload of {}: {}", clip_path, e.what()));
    }
    put_upload(worker, api, upload);
}

void sweep_recorder_folders(const std::string& temp_dir) {
    for (const auto& folder : recorder_folders(temp_dir.empty() ? system_temp_dir() : temp_dir)) {
        sweep_leftovers(folder, std::chrono::system_clock::now(), kLeftoverAge);
    }
}

std::size_t queue_left_clips(TaskSink& worker, const API& api, const std::string& temp_dir) {
    // The directories the clips taken up wait in, held while this process lives: another run of
    // the same agent starting meanwhile (a second one on the same folder) leaves them alone.
    static std::mutex claimed_mutex;
    static std::vector<RecorderDir> claimed;
    std::size_t n = 0;
    const Record owner = clip_owner(api);
    for (const auto& folder : recorder_folders(temp_dir.empty() ? system_temp_dir() : temp_dir)) {
        // One claim per folder, since clips are moved within their own folder. A folder where none
        // can be made is passed over and the others still get their turn.
        std::optional<RecorderDir> claim;
        try {
            claim.emplace(RecorderDir::make(folder));
        } catch (const Error& e) {
            console::print_err(fmt::format("Recorder: cannot take up the clips left in {}: {}", folder, e.what()));
            continue;
        }
        const auto notes = left_uploads(folder, owner, claim->path());
        // Nothing was moved in, so the empty directory goes, and its lock ends with this pass of
        // the loop.
        if (notes.empty()) {
            ::rmdir(claim->path().c_str());
            continue;
        }
        {
            std::lock_guard lock(claimed_mutex);
            // Moved to the static list before anything is queued: otherwise the lock would end
            // with this pass, and another run could take or sweep clips whose upload is still
            // waiting.
            claimed.push_back(std::move(*claim));
        }
        for (const auto& note : notes) {
            console::print(Colour::DarkCyan,
                           fmt::format("[#] Uploading '{}' left by an earlier run to '{}'", note.source, note.destination_path));
            // Queued without writing a note, because the existing one was moved along with the
            // clip.
            put_upload(worker, api, note);
            ++n;
        }
    }
    return n;
}

}  // namespace tavik
