/*
 * Takes one camera's pictures from the stream through inference to the reports, on the thread that
 * calls run(). run() first settles the target rate, because the pacer, the recorder and the stall
 * limit depend on it, then repeats process_frame(). That method tells run() only whether a picture
 * was missing; run() counts the misses in a row and decides when they stop the camera.
 * check_interrupt() turns an interrupt into an exception, which run() catches to set the stop
 * event.
 */
#include "detector/frame_loop.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "detector/camera_setup.hpp"
#include "detector/inference.hpp"
#include "detector/pacer.hpp"
#include "detector/stream_health.hpp"
#include "runtime/shm.hpp"
#include "runtime/statstable.hpp"
#include "sources/frame_reader.hpp"

namespace tavik {

using console::Colour;
using namespace std::chrono_literals;

namespace {

// Fifteen misses in a row are still tolerated; the 16th stops a camera whose transport is not tcp.
constexpr int kMissingFrameLimit = 15;
// A picture older than this many frame intervals (and at least kMinStall) is a missing frame.
constexpr double kStallFrames = 5.0;
constexpr double kMinStall = 1.0;
constexpr double kMaxFps = 10.0;

// __cxa_demangle allocates its result with malloc, so it is copied into `name` before being freed.
// If demangling fails the mangled name is used, and freeing the null pointer does nothing.
std::string type_name_of(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return name;
}

}  // namespace

FrameLoop::FrameLoop(Parts parts)
    : camera_(parts.camera),
      stream_(std::move(parts.stream)),
      inference_(parts.inference),
      health_(parts.health),
      recorder_(parts.recorder),
      uploads_(parts.uploads),
      api_(parts.api),
      worker_(parts.worker),
      stop_event_(parts.stop_event),
      shared_data_(parts.shared_data),
      options_(parts.options),
      ping_(std::move(parts.ping)) {}

void FrameLoop::check_interrupt() const {
    if (options_.interrupted()) throw Interrupted{};
}

void FrameLoop::pause(std::chrono::duration<double> d) const { options_.sleep(d); }

// Rates from 1 to 10 are kept and everything else becomes 10: 7 stays 7, while 25, 0.5 and NaN
// give 10. The shared table receives the stream's own rate beside the one in use.
void FrameLoop::init_fps() {
    const double original_fps = stream_ ? stream_->fps() : 0.0;
    console::print("Stream FPS:  " + text::float_repr(original_fps));
    fps_ = original_fps;
    if (!(std::isfinite(fps_) && fps_ >= 1.0)) {
        fps_ = kMaxFps;
        console::print(Colour::Yellow, "[!] Stream reports no usable frame rate; using " + text::float_repr(fps_));
    } else if (fps_ > kMaxFps) {
        fps_ = kMaxFps;
        console::print("Setting FPS to " + text::float_repr(fps_));
    }
    shared_data_.update(camera_.camera_id(), Record{{"fps", fps_}, {"original_fps", original_fps}});
    // At 10 frames per second five intervals last 0.5 s, so the 1 s floor applies; at 2 per second
    // the limit is 2.5 s.
    stall_limit_ = std::chrono::duration<double>(std::max(kStallFrames / fps_, kMinStall));
}

FPS FrameLoop::initialize_fps_and_recorder() {
    init_fps();
    // Both callbacks capture `this`, so the pacer must not outlive the loop; it stays a local of
    // run().
    FPS fps(
        fps_, [this] { return std::chrono::duration<double>(options_.clock->steady().time_since_epoch()).count(); },
        [this](double seconds) { pause(std::chrono::duration<double>(seconds)); });
    if (camera_.is_footage_needed_for_this_cam()) {
        // The recorder is given its stream and the capped rate before its capture thread starts.
        recorder_.set_stream(stream_);
        recorder_.set_fps(fps_);
        recorder_.start_capture_thread();
    }
    return fps;
}

void FrameLoop::run(Record img_meta, Record resized_img_meta) {
    img_meta_ = std::move(img_meta);
    resized_img_meta_ = std::move(resized_img_meta);
    failed_frames_ = 0;
    FPS fps = initialize_fps_and_recorder();
    while (!stop_event_.is_set()) {
        try {
            check_interrupt();
            // The optional's presence is tested, not its number: a value means a missing frame,
            // nullopt a processed one.
            if (process_frame(fps)) {
                ++failed_frames_;
                // With tcp, also the default when the record names no protocol, the first missing
                // frame already stops the camera.
                if (failed_frames_ > kMissingFrameLimit ||
                    record::get(camera_.camera(), "stream_protocol", "tcp") == Record("tcp")) {
                    console::print(Colour::Yellow,
                                   "[!] Stopping camera " + camera_.camera_text() + " due to consecutive failures");
                    failed_frames_ = 0;
                    stop_event_.set();
                    break;
                }
            } else {
                failed_frames_ = 0;
            }
        } catch (const Interrupted&) {
            stop_event_.set();
            break;
        } catch (const std::exception& e) {
            // One line: the error's kind and its message, whose outside texts may hold line breaks.
            console::print_err(fmt::format("[-] The frame loop of camera {} ended with an error: {}: {}",
                                           camera_.camera_text(), type_name_of(e), text::printable(e.what())));
            // Unlike an interrupt, an error ends the loop without setting the stop event.
            break;
        }
    }
}

bool FrameLoop::is_new_enough(const std::shared_ptr<const cv::Mat>& img) {
    const auto now = options_.clock->steady();
    // Pictures are compared by pointer, not by content, so an unchanging scene still counts as
    // new. Holding the shared pointer keeps the old picture alive, so a new one can't reuse its
    // address and pass for it.
    if (img != held_) {
        held_ = img;
        held_since_ = now;
        return true;
    }
    return now - held_since_ <= stall_limit_;
}

std::optional<int> FrameLoop::process_frame(FPS& fps) {
    fps.tick();
    auto img = stream_ ? stream_->read() : nullptr;
    // The reader hands out the same picture until a new one comes: one kept for too long is a
    // stream that has stalled, and the frame is missing.
    if (img && !is_new_enough(img)) img = nullptr;
    if (!img) {
        // The trackers' patience is passed on only when the health score reports a change here or
        // on recovery below.
        if (health_.frame_missing()) inference_.set_patience(health_.patience());
        // This pause paces a missing frame, since the early return skips toc().
        pause(1s);
        return 1;
    }
    ping_();
    check_interrupt();
    if (health_.frame_recovered()) inference_.set_patience(health_.patience());
    std::vector<Record> predictions = inference_.process_image(*img);
    // An interrupt that came during inference ends the frame here, before anything is reported.
    check_interrupt();
    const std::string image_path = build_path();
    const std::string preview_path = build_path("preview_");
    // Both calls are made before their results are combined; joining them directly with || would
    // skip the violations whenever an event was reported.
    const bool reported_event = event(predictions, image_path, preview_path);
    const bool reported_violation = violation(predictions, image_path, preview_path);
    objects_count(predictions);
    if (reported_event || reported_violation) upload_image(img, image_path, preview_path);
    update_processing_fps(fps);
    return std::nullopt;
}

void FrameLoop::update_processing_fps(FPS& fps) {
    const auto count = fps.toc();
    if (options_.frame_time) options_.frame_time(fps.last_process_time(), fps_);
    if (!count) return;
    // The stored record is read first and written back with the new figure, so the rates from
    // init_fps() go along with it.
    Record rec = shared_data_.get(camera_.camera_id(), Record::object());
    if (!rec.is_object()) rec = Record::object();
    rec["processing_fps"] = *count;
    shared_data_.update(camera_.camera_id(), rec);
}

}  // namespace tavik
