// tavik-teststream: a loopback camera for the demo and the tests. Serves a video file's frames
// as multipart MJPEG over HTTP, in a loop, to any number of clients at once (each from the
// first frame served on): all frames from number --start on and then those before it, or with
// --frames only that many from --start on.
//
//   tavik-teststream --video FILE [--host 127.0.0.1] [--port 0] [--fps 10] [--start N] [--frames N]
//                    [--watch-stdin]
//
// Prints "PORT <n>" on standard output once it listens, then serves until SIGTERM or SIGINT
// (or, with --watch-stdin, until its standard input closes: the launching test has gone).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
};

[[noreturn]] void usage(int status) {
    std::fputs("usage: tavik-teststream --video FILE [--host ADDR] [--port N] [--fps N] [--start N] [--frames N]\n"
               "                        [--watch-stdin]\n",
               status == 0 ? stdout : stderr);
    std::exit(status);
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
        } else if (arg == "--watch-stdin") {
            o.watch_stdin = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(0);
        } else {
            usage(2);
        }
    }
    if (o.video.empty() || o.fps < 1 || o.fps > 1000 || o.start < 0 || o.frames == 0) usage(2);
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
