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
#include <cstdio>
#include <string>

#include "tools/teststream/camera_cli.hpp"
#include "tools/teststream/mjpeg_server.hpp"

int main(int argc, char** argv) {
    using namespace tavik::testing;
    const CameraOptions opts = parse_camera_args(
        argc, argv,
        "usage: tavik-teststream --video FILE [--host ADDR] [--port N] [--fps N] [--start N] [--frames N]\n"
        "                        [--resize-at S --resize WxH] [--stall-at S [--stall-for S]]\n"
        "                        [--garbage-at S [--garbage-for S]] [--watch-stdin]\n",
        false);
    // The stop signals are taken by wait_for_stop; every thread blocks them.
    const sigset_t stop_signals = block_stop_signals();

    auto pictures = footage(opts);
    if (pictures.empty()) {
        std::fprintf(stderr, "tavik-teststream: no frames in %s from frame %d\n", opts.video.c_str(), opts.start);
        return 1;
    }
    try {
        MjpegServer server(opts.fps, std::move(pictures), opts.port, opts.host);
        std::printf("PORT %d\n", server.port());
        std::fflush(stdout);
        const Misbehaviour actions{[&server](cv::Size size) { server.resize(size); }, [&server] { server.stall(); },
                                   [&server] { server.resume(); }, [&server](bool on) { server.send_garbage(on); }};
        std::jthread misbehaviour = misbehave(actions, opts);
        wait_for_stop(stop_signals, opts.watch_stdin);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavik-teststream: %s\n", e.what());
        return 1;
    }
    return 0;
}
