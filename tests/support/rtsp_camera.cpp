/*
 * Runs the RTSP camera program as a child process playing a stretch of a test video, and reads its
 * state over a control port. Construction starts it at once. The stream port is remembered, so
 * that a stop followed by a start serves the same address again.
 */
#include "tests/support/rtsp_camera.hpp"

#include <unistd.h>

#include <cstdlib>

#include "tests/support/source_dir.hpp"

namespace tavik::testing {

// Looked up on each call; without TAVIK_BIN_DIR the path is relative to the working directory.
std::string RtspCamera::program() {
    const char* bin = std::getenv("TAVIK_BIN_DIR");
    return std::string(bin ? bin : ".") + "/tools/teststream/tavik-rtspstream";
}

bool RtspCamera::available() { return ::access(program().c_str(), X_OK) == 0; }

RtspCamera::RtspCamera(Options options) : options_(std::move(options)), port_(options_.port) { start(); }

// On the first call port_ may be 0, which asks for any free port. The announced number then
// replaces it, so a later call requests that same port.
void RtspCamera::start() {
    std::vector<std::string> argv = {program(),
                                     "--video", (source_dir() / "assets/video/vtest.avi").string(),
                                     "--start", std::to_string(options_.first_frame),
                                     "--frames", std::to_string(options_.frames),
                                     "--fps", std::to_string(options_.fps),
                                     "--port", std::to_string(port_),
                                     "--watch-stdin"};
    if (options_.credentials) argv.insert(argv.end(), {"--user", kRtspUser, "--password", kRtspPassword});
    // Extra options go last, after the standard ones.
    argv.insert(argv.end(), options_.extra.begin(), options_.extra.end());
    program_.start(argv);
    port_ = program_.port();
    // "PORT <n> CONTROL <m>"
    const std::string& rest = program_.announced();
    // The control port is required here, because status() and control() depend on it.
    if (rest.rfind("CONTROL ", 0) != 0) program_.fail("no control port in its first line");
    program_.set_control_port(std::stoi(rest.substr(8)));
}

std::string RtspCamera::url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/cam"; }

std::vector<std::string> RtspCamera::sessions() const {
    std::vector<std::string> out;
    // The reply is kept in a named variable because the loop refers into it; looping over
    // status()["sessions"] directly could leave a reference into a destroyed temporary.
    const Record state = status();
    for (const auto& s : state["sessions"]) out.push_back(s.get<std::string>());
    return out;
}

}  // namespace tavik::testing
