/*
 * Supplies the start-up and shut-down parts of a command-line test camera: options, pictures, a
 * timed schedule of faults and signal handling. parse_camera_args() checks the ranges that
 * footage() and misbehave() then rely on. misbehave() plays its schedule on a separate thread
 * owned by the returned jthread. block_stop_signals() has to run before other threads start, since
 * they inherit the signal mask, and wait_for_stop() waits on the set it returns.
 */
#include "tools/teststream/camera_cli.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "tools/teststream/mjpeg_server.hpp"

namespace tavik::testing {

std::vector<std::vector<uchar>> footage(const CameraOptions& o) {
    auto pictures = o.frames > 0 ? MjpegServer::video_pictures(o.video, o.frames, 1, o.start)
                                 : MjpegServer::video_pictures(o.video, -1);
    // With a negative frame count `start` is applied here by rotation: start 12 with 10 pictures
    // gives 12 % 10 = 2, so picture 2 leads and pictures 0 and 1 move to the end. The empty test
    // also prevents a modulo by zero.
    if (o.frames < 0 && !pictures.empty())
        std::rotate(pictures.begin(), pictures.begin() + static_cast<std::ptrdiff_t>(o.start % pictures.size()),
                    pictures.end());
    return pictures;
}

CameraOptions parse_camera_args(int argc, char** argv, const std::string& usage_text, bool credentials) {
    // Ends the process, so the returns that follow usage(2) in the lambdas below only give them a
    // value to return. Requested help goes to stdout, errors to stderr.
    const auto usage = [&](int status) {
        std::fputs(usage_text.c_str(), status == 0 ? stdout : stderr);
        std::exit(status);
    };
    CameraOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves `i` on to the option's value, so it must be called just once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(2);
            return argv[++i];
        };
        auto number = [&]() {
            try {
                return std::stoi(value());
            } catch (const std::exception&) {
                usage(2);
            }
            return 0;
        };
        auto seconds = [&]() {
            try {
                const double v = std::stod(value());
                // Written as a negation so that NaN, which std::stod accepts, is refused along
                // with negative numbers.
                if (!(v >= 0)) usage(2);
                return v;
            } catch (const std::exception&) {
                usage(2);
            }
            return 0.0;
        };
        if (arg == "--video") {
            o.video = value();
        } else if (arg == "--host") {
            o.host = value();
        } else if (arg == "--port") {
            o.port = number();
        } else if (arg == "--fps") {
            o.fps = number();
        } else if (arg == "--start") {
            o.start = number();
        } else if (arg == "--frames") {
            o.frames = number();
        } else if (arg == "--resize-at") {
            o.resize_at = seconds();
        } else if (arg == "--resize") {
            const std::string v = value();
            int w = 0, h = 0;
            char x = 0;
            // "640x480" fills all three fields; a missing height or another separator ends in the
            // usage text.
            if (std::sscanf(v.c_str(), "%d%c%d", &w, &x, &h) != 3 || x != 'x' || w < 1 || h < 1) usage(2);
            o.resize = {w, h};
        } else if (arg == "--stall-at") {
            o.stall_at = seconds();
        } else if (arg == "--stall-for") {
            o.stall_for = seconds();
        } else if (arg == "--garbage-at") {
            o.garbage_at = seconds();
        } else if (arg == "--garbage-for") {
            o.garbage_for = seconds();
        } else if (arg == "--watch-stdin") {
            o.watch_stdin = true;
        } else if (credentials && arg == "--user") {
            // Without `credentials` this option is unknown and ends in the usage error.
            o.user = value();
        } else if (credentials && arg == "--password") {
            o.password = value();
        } else if (arg == "--help" || arg == "-h") {
            usage(0);
        } else {
            usage(2);
        }
    }
    if (o.video.empty() || o.fps < 1 || o.fps > 1000 || o.start < 0 || o.frames == 0) usage(2);
    // A negative time means the option was not given, so this demands both --resize-at and
    // --resize or neither.
    if ((o.resize_at >= 0) != !o.resize.empty()) usage(2);
    // A duration needs a beginning, but a beginning without a duration is allowed and then lasts
    // until the end.
    if ((o.stall_for >= 0 && o.stall_at < 0) || (o.garbage_for >= 0 && o.garbage_at < 0)) usage(2);
    if (o.user.empty() != o.password.empty()) usage(2);
    return o;
}

// The caller has to keep the returned jthread: destroying it requests a stop and joins the thread.
// The callbacks are copied into the steps, so `camera` and `o` need not outlive this call.
std::jthread misbehave(const Misbehaviour& camera, const CameraOptions& o) {
    using Clock = std::chrono::steady_clock;
    // A step runs `at` seconds after start. On a busy machine a step can run late; the step that
    // ends a misbehaviour then runs no sooner than `lasts` seconds after the one that began it
    // ran (`began`), so a stall or a garbage burst lasts as long as asked.
    struct Step {
        double at;
        std::function<void()> act;
        std::shared_ptr<Clock::time_point> ran;     // set when it runs (a step that begins one)
        std::shared_ptr<Clock::time_point> began;   // the beginning step's, for a step that ends one
        double lasts = 0;
    };
    std::vector<Step> steps;
    if (o.resize_at >= 0) steps.push_back({o.resize_at, [resize = camera.resize, size = o.resize] { resize(size); }, nullptr, nullptr, 0});
    const auto for_a_while = [&](double at, double lasts, std::function<void()> begin, std::function<void()> end) {
        // Shared by both steps, so the ending step can read the actual start time even after
        // sorting and moving. For a stall at 5 lasting 3, the end is planned for 8; if the stall
        // ran at 6.5, the end waits until 9.5.
        auto ran = std::make_shared<Clock::time_point>();
        steps.push_back({at, std::move(begin), ran, nullptr, 0});
        if (lasts >= 0) steps.push_back({at + lasts, std::move(end), nullptr, ran, lasts});
    };
    if (o.stall_at >= 0) for_a_while(o.stall_at, o.stall_for, camera.stall, camera.resume);
    if (o.garbage_at >= 0)
        for_a_while(o.garbage_at, o.garbage_for, [garbage = camera.garbage] { garbage(true); },
                    [garbage = camera.garbage] { garbage(false); });
    if (steps.empty()) return {};
    // Stable, so that with a duration of 0 the beginning stays ahead of its end, which reads the
    // time the beginning has set.
    std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    const auto began = Clock::now();
    const auto after = [](Clock::time_point t, double seconds) {
        return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    return std::jthread([steps = std::move(steps), began, after](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        for (const auto& step : steps) {
            auto when = after(began, step.at);
            if (step.began) when = std::max(when, after(*step.began, step.lasts));
            // The predicate is always false, so the wait ends only at `when` or on a stop request.
            // The mutex guards no data; the wait merely requires a lock.
            never.wait_until(lock, stop, when, [] { return false; });
            // A stop drops the remaining steps, including the end of a stall or burst under way.
            if (stop.stop_requested()) return;
            step.act();
            // Taken after the action returns, so the duration counts from when the misbehaviour is
            // in force.
            if (step.ran) *step.ran = Clock::now();
        }
    });
}

sigset_t block_stop_signals() {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // Blocked signals stay pending instead of ending the process, which lets sigwait() collect
    // them later.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a client that has left then fails with an error instead of killing the process.
    signal(SIGPIPE, SIG_IGN);
    return stop_signals;
}

void wait_for_stop(const sigset_t& stop_signals, bool watch_stdin) {
    if (watch_stdin) {
        // Detached because its read can block for as long as stdin stays open; it captures
        // nothing, so it may outlive this function.
        std::thread([] {
            char buf[256];
            // Discards the input until end of file or an error, for example when a parent process
            // exits and its pipe closes. The SIGTERM sent next wakes the sigwait() below like one
            // from outside.
            while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    int sig = 0;
    sigwait(&stop_signals, &sig);
}

}  // namespace tavik::testing
