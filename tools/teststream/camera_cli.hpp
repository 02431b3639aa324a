#pragma once
// What the loopback camera programs share: their command line (the footage, the address, and
// the misbehaviour each S seconds after the camera printed its port), the timed misbehaviour
// itself, and the wait for a stop signal (or for standard input to close).
#include <signal.h>

#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

namespace tavik::testing {

struct CameraOptions {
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
    // Basic authentication (the RTSP camera only; empty user: none).
    std::string user, password;
};

// The footage as JPEG pictures in the order served: the video's frames from number `start` on
// and then those before it, or with `frames` only that many from `start` on. Empty: none.
std::vector<std::vector<uchar>> footage(const CameraOptions& options);

// Parses the options; `usage` is printed (and the program ends) on --help or a bad option.
// `credentials` allows --user and --password.
CameraOptions parse_camera_args(int argc, char** argv, const std::string& usage, bool credentials);

// What a camera does when it misbehaves.
struct Misbehaviour {
    std::function<void(cv::Size)> resize;
    std::function<void()> stall, resume;
    std::function<void(bool)> garbage;
};

// Runs the misbehaviour the options ask for, each at its time, until the thread is asked to stop.
std::jthread misbehave(const Misbehaviour& camera, const CameraOptions& options);

// Blocks SIGINT and SIGTERM (call before any thread starts, so every thread inherits it) and
// ignores SIGPIPE; returns the set wait_for_stop() waits on.
sigset_t block_stop_signals();
// Until SIGINT or SIGTERM, or with `watch_stdin` until standard input closes (the launching
// test has gone).
void wait_for_stop(const sigset_t& stop_signals, bool watch_stdin);

}  // namespace tavik::testing
