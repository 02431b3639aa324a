#include "detector/detector.hpp"

#include <poll.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "common/record.hpp"
#include "common/settings.hpp"
#include "detector/heartbeat.hpp"
#include "detector/images.hpp"
#include "runtime/process.hpp"
#include "runtime/shm.hpp"
#include "sources/stream.hpp"

namespace tavik {

using console::Colour;
using namespace std::chrono_literals;

namespace {

constexpr int kMetaThumbnailSide = 350;
constexpr auto kFirstFrameWait = 10s;

// The default sleep: cut short when a stop signal arrives or the camera's stop event is set
// (which has no descriptor to wait on: it is looked at every 50 ms).
void interruptible_sleep(std::chrono::duration<double> d, const SharedFlag& stop_event) {
    constexpr auto kStopLook = 50ms;
    if (d <= std::chrono::duration<double>::zero()) return;
    const int fd = process::wake_fd();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(d);
    while (!process::stop_signalled() && !stop_event.is_set()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            // Below a millisecond poll cannot wait; the remainder is slept plainly.
            std::this_thread::sleep_until(until);
            return;
        }
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, fd < 0 ? 0 : 1, static_cast<int>(std::min(left, std::chrono::milliseconds(kStopLook)).count()));
    }
}

// The agent's parts for what the options leave out.
DetectorOptions with_defaults(DetectorOptions options, const SharedFlag& stop_event) {
    if (!options.clock) options.clock = &Clock::system();
    if (!options.sleep)
        options.sleep = [&stop_event](std::chrono::duration<double> d) { interruptible_sleep(d, stop_event); };
    if (!options.interrupted) options.interrupted = process::stop_signalled;
    if (!options.key_digits) options.key_digits = [] { return images::random_hex(5); };
    if (!options.recorder) options.recorder = camera_recorder_factory();
    if (!options.predict)
        options.predict = [](Model& model, const cv::Mat& frame, const PredictOptions& o) {
            return model.predict(frame, o);
        };
    return options;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle

Detector::Detector(Record camera_id, DetectorBackend& api, TaskSink& worker, Stream& stream, ModelSource& weightbank,
                   SharedFlag& stop_event, StatsTable& shared_data, DetectorOptions options)
    : api_(api),
      worker_(worker),
      stream_(stream),
      weightbank_(weightbank),
      stop_event_(stop_event),
      shared_data_(shared_data),
      options_(with_defaults(std::move(options), stop_event)),
      is_preview_need_(Settings::VIEW_DETECTION_PREVIEW()),
      camera_(std::move(camera_id), api),
      video_stream_(camera_.address_allowed() ? stream_.get(camera_.stream_url(), camera_.ffmpeg_options()) : nullptr),
      recorder_(options_.recorder(api_, worker_, camera_.org_key() + "/" + camera_.cam_key())),
      // A lost heartbeat must not end the camera: it is tried again a little later.
      heartbeat_(std::make_unique<Heartbeat>(
          [this](const std::function<bool()>& abandon) { api_.ping_camera_processing(camera_.camera_id(), abandon); },
          [this](const std::string& error) {
              console::print(Colour::Yellow,
                             fmt::format("[!] Heartbeat of camera {} failed: {}; trying again in {} s",
                                         camera_.camera_text(), text::printable(error), Heartbeat::kRetry.count()));
          },
          *options_.clock)),
      inference_(camera_, api_, *options_.clock, options_.predict, is_preview_need_, health_.patience()),
      uploads_(worker_),
      loop_(std::make_unique<FrameLoop>(FrameLoop::Parts{camera_, video_stream_, inference_, health_, *recorder_,
                                                         uploads_, api_, worker_, stop_event_, shared_data_, options_,
                                                         [this] { ping(); }})) {}

Detector::~Detector() { heartbeat_->stop(); }

void Detector::check_interrupt() const {
    if (options_.interrupted()) throw Interrupted{};
}

void Detector::pause(std::chrono::duration<double> d) const { options_.sleep(d); }

void Detector::start() {
    console::print(Colour::Green, "[>] Started processing for " + camera_.camera_text());
    pause(options_.start_pause);
    check_interrupt();
    // Stopped already (an event storm restarts a camera many times over): no stream probe and,
    // above all, no model load, which waits its turn behind every other process's.
    if (stop_event_.is_set()) return graceful_shutdown();
    if (!check_camera_readiness()) return;
    prepare_models();
    if (stop_event_.is_set()) return graceful_shutdown();
    if (!are_ready_to_process()) return;
    if (!image_metadata()) return;
    loop_->run(img_meta_, resized_img_meta_);
    graceful_shutdown();
}

bool Detector::check_camera_readiness() {
    return is_stream_working() && camera_.ids_fit_for_keys() && camera_.can_we_process_this_cam() &&
           camera_.confidence_is_usable();
}

bool Detector::are_ready_to_process() {
    if (!camera_.models().empty()) return true;
    console::print(Colour::Red, "[-] Stopped! No models to process.");
    return false;
}

void Detector::graceful_shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    heartbeat_->stop();  // a heartbeat still in flight is given up, never waited for
    // The images of frames already reported are queued before anything else winds down.
    uploads_.finish();
    recorder_->stop();
    stream_.stop(camera_.stream_url());
    console::print(Colour::Green, "[>] Stopped processing for " + camera_.camera_text());
}

// ---------------------------------------------------------------------------------------------
// Model preparation

void Detector::prepare_models() {
    camera_.parse_required_models_from_rules_set();
    load_models();
}

void Detector::load_models() {
    // Asked again once the registry may load, after any wait for other processes' loads.
    camera_.load_models(weightbank_, [this] { return stop_event_.is_set(); });
}

// ---------------------------------------------------------------------------------------------
// First frame

bool Detector::image_metadata() {
    auto img = video_stream_ ? video_stream_->read() : nullptr;
    const auto started = options_.clock->steady();
    while (!img) {
        if (stop_event_.is_set() || options_.clock->steady() - started > kFirstFrameWait) {
            console::print(Colour::Red, "[-] Not able to get stream for camera " + camera_.camera_text());
            return false;
        }
        img = video_stream_ ? video_stream_->read() : nullptr;
        pause(std::chrono::duration<double>(1.0 / 3.0));
        check_interrupt();
    }
    img_meta_ = images::image_meta(*img);
    resized_img_meta_ = images::image_meta(images::create_thumbnail(*img, kMetaThumbnailSide));
    return true;
}

bool Detector::heartbeat_in_flight() const { return heartbeat_->in_flight(); }

void Detector::ping() {
    const auto now = options_.clock->steady();
    heartbeat_->beat(now);
    if (const auto gap = health_.frame_processed(now))
        console::print(fmt::format(
            "\x1b[93mWarning:\x1b[0m {} \x1b[93mPossible packet loss detected: {:.3f}s gap (avg: {:.3f}s)\x1b[0m",
            self_id(), gap->seconds, gap->mean));
}

}  // namespace tavik
