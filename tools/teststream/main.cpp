// tavik-teststream: a loopback camera for the demo and the tests. Serves a video file's frames
// as multipart MJPEG over HTTP, in a loop, to any number of clients at once (each from the
// first frame served on): all frames from number --start on and then those before it, or with
// --frames only that many from --start on.
//
//   tavik-teststream --video FILE [--host 127.0.0.1] [--port 0] [--fps 10] [--start N] [--frames N]
//                    [--resize-at S --resize WxH] [--stall-at S [--stall-for S]]
//                    [--garbage-at S [--garbage-for S]] [--watch-stdin]
//
// A camera that misbehaves, S seconds after it printed its port: --resize-at scales every
// picture to WxH from then on; --stall-at stops sending while every connection stays open;
// --garbage-at sends parts that are no JPEG picture; each of the last two for --*-for seconds,
// or for good. The same can be asked for at any time over HTTP, on the camera's own port:
// GET /__control/resize?width=W&height=H (0 0: as made), /__control/stall, /__control/resume,
// /__control/garbage?on=1|0 and /__control/status, each answered with the camera's state as JSON.
//
// Prints "PORT <n>" on standard output once it listens, then serves until SIGTERM or SIGINT
// (or, with --watch-stdin, until its standard input closes: the launching test has gone).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tools/teststream/mjpeg_server.hpp"

namespace {

struct Options {
    std::string video;
    std::string host = "127.0.0.1";
    int port = 0;
    int fps = 10;
    int start = 0;
    int frames = -1;
    bool watch_stdin = false;
    // Misbehaviour: seconds after start (< 0: never) and how long (< 0: for good).
    double resize_at = -1;
    cv::Size resize;
    double stall_at = -1, stall_for = -1;
    double garbage_at = -1, garbage_for = -1;
};

[[noreturn]] void usage(int status) {
    std::fputs("usage: tavik-teststream --video FILE [--host ADDR] [--port N] [--fps N] [--start N] [--frames N]\n"
               "                        [--resize-at S --resize WxH] [--stall-at S [--stall-for S]]\n"
               "                        [--garbage-at S [--garbage-for S]] [--watch-stdin]\n",
               status == 0 ? stdout : stderr);
    std::exit(status);
}

// Runs the misbehaviour the options ask for, each at its time, until the thread is asked to stop.
std::jthread misbehave(tavik::testing::MjpegServer& server, const Options& o) {
    using Clock = std::chrono::steady_clock;
    struct Step {
        double at;
        std::function<void()> act;
    };
    std::vector<Step> steps;
    if (o.resize_at >= 0) steps.push_back({o.resize_at, [&server, size = o.resize] { server.resize(size); }});
    if (o.stall_at >= 0) {
        steps.push_back({o.stall_at, [&server] { server.stall(); }});
        if (o.stall_for >= 0) steps.push_back({o.stall_at + o.stall_for, [&server] { server.resume(); }});
    }
    if (o.garbage_at >= 0) {
        steps.push_back({o.garbage_at, [&server] { server.send_garbage(true); }});
        if (o.garbage_for >= 0) steps.push_back({o.garbage_at + o.garbage_for, [&server] { server.send_garbage(false); }});
    }
    if (steps.empty()) return {};
    std::sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    const auto began = Clock::now();
    return std::jthread([steps = std::move(steps), began](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        for (const auto& step : steps) {
            const auto when = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at));
            never.wait_until(lock, stop, when, [] { return false; });
            if (stop.stop_requested()) return;
            step.act();
        }
    });
}

Options parse_args(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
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
        };
        auto seconds = [&]() {
            try {
                const double v = std::stod(value());
                if (!(v >= 0)) usage(2);
                return v;
            } catch (const std::exception&) {
                usage(2);
            }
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
        } else if (arg == "--help" || arg == "-h") {
            usage(0);
        } else {
            usage(2);
        }
    }
    if (o.video.empty() || o.fps < 1 || o.fps > 1000 || o.start < 0 || o.frames == 0) usage(2);
    if ((o.resize_at >= 0) != !o.resize.empty()) usage(2);
    if ((o.stall_for >= 0 && o.stall_at < 0) || (o.garbage_for >= 0 && o.garbage_at < 0)) usage(2);
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opts = parse_args(argc, argv);

    // The stop signals are taken by sigwait below; every thread blocks them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    using tavik::testing::MjpegServer;
    auto pictures = opts.frames > 0 ? MjpegServer::video_pictures(opts.video, opts.frames, 1, opts.start)
                                    : MjpegServer::video_pictures(opts.video, -1);
    if (pictures.empty()) {
        std::fprintf(stderr, "tavik-teststream: no frames in %s from frame %d\n", opts.video.c_str(), opts.start);
        return 1;
    }
    if (opts.frames < 0)
        std::rotate(pictures.begin(), pictures.begin() + static_cast<std::ptrdiff_t>(opts.start % pictures.size()),
                    pictures.end());
    try {
        MjpegServer server(opts.fps, std::move(pictures), opts.port, opts.host);
        std::printf("PORT %d\n", server.port());
        std::fflush(stdout);
        std::jthread misbehaviour = misbehave(server, opts);
        if (opts.watch_stdin) {
            std::thread([] {
                char buf[256];
                while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
                }
                ::kill(::getpid(), SIGTERM);
            }).detach();
        }
        int sig = 0;
        sigwait(&stop_signals, &sig);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavik-teststream: %s\n", e.what());
        return 1;
    }
    return 0;
}
