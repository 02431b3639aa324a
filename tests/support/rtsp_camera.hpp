#pragma once
// The RTSP camera program (tools/teststream/rtsp_main.cpp) as tests start it: vtest.avi as H.264
// over RTSP on a loopback port, optionally behind basic authentication, with the misbehaviour
// its options and control calls ask for, and the transport of every session it set up.
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/served_program.hpp"

namespace tavik::testing {

// A user name and a password with the characters an address must escape.
inline constexpr const char* kRtspUser = "operator";
inline constexpr const char* kRtspPassword = "p@ss:w/rd";

class RtspCamera {
public:
    // Whether the program was built (GStreamer's RTSP server was installed); tests that need it
    // skip with the reason when it was not.
    static bool available();
    static std::string program();

    struct Options {
        int first_frame = 440;  // of vtest.avi, as the demo camera's footage
        int frames = 100;
        int fps = 10;
        int port = 0;
        bool credentials = true;  // kRtspUser and kRtspPassword
        std::vector<std::string> extra;  // further options (misbehaviour)
    };
    explicit RtspCamera(Options options);
    RtspCamera() : RtspCamera(Options{}) {}
    ~RtspCamera() { stop(); }

    // stop() ends the program (every session cut); start() brings it back on the same port.
    void start();
    int stop() { return program_.stop(); }

    int port() const { return port_; }
    // rtsp://127.0.0.1:<port>/cam, without credentials.
    std::string url() const;
    // The camera's state (see the program), and the transports of its sessions so far, in order.
    Record status() const { return program_.control("GET", "/__control/status"); }
    std::vector<std::string> sessions() const;
    Record control(const std::string& path) const { return program_.control("GET", path); }

private:
    Options options_;
    ServedProgram program_{"RTSP camera"};
    int port_ = 0;
};

}  // namespace tavik::testing

// Skips the test when the RTSP camera was not built; CI builds it (tools/install-deps.sh).
#define TAVIK_REQUIRE_RTSP_CAMERA()                                                                       \
    do {                                                                                                \
        if (!::tavik::testing::RtspCamera::available())                                                 \
            GTEST_SKIP() << "tavik-rtspstream was not built: GStreamer's RTSP server "                  \
                            "(libgstrtspserver-1.0-dev) is missing; tools/install-deps.sh installs it"; \
    } while (false)
