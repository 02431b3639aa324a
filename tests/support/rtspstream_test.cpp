// The RTSP camera program through real RTSP: H.264 over interleaved TCP and over UDP to several
// clients at once, each session's transport in its status, basic authentication (a password
// with '@', ':' and '/'), and the misbehaviour its options ask for, as FFmpeg reads it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include "tests/support/patience.hpp"
#include "tests/support/rtsp_camera.hpp"

namespace tavik::testing {
namespace {

// The address with the credentials percent-encoded, as FFmpeg takes them.
std::string with_credentials(const RtspCamera& camera, const std::string& user, const std::string& password) {
    const auto encode = [](const std::string& s) {
        std::string out;
        for (unsigned char c : s) {
            if (std::isalnum(c)) {
                out += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    };
    return "rtsp://" + encode(user) + ":" + encode(password) + "@" + camera.url().substr(7);
}

// A capture opened over `transport`.
std::unique_ptr<cv::VideoCapture> open(const std::string& url, const std::string& transport) {
    ::setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", ("rtsp_transport;" + transport).c_str(), 1);
    auto capture = std::make_unique<cv::VideoCapture>(
        url, cv::CAP_FFMPEG, std::vector<int>{cv::CAP_PROP_OPEN_TIMEOUT_MSEC, 30000, cv::CAP_PROP_READ_TIMEOUT_MSEC, 30000});
    ::unsetenv("OPENCV_FFMPEG_CAPTURE_OPTIONS");
    return capture;
}

TEST(RtspStream, BothTransportsToSeveralClientsBehindBasicAuthentication) {
    TAVIK_REQUIRE_RTSP_CAMERA();
    RtspCamera camera;
    const std::string good = with_credentials(camera, kRtspUser, kRtspPassword);
    // Refused: no credentials, a wrong password, a wrong user. Nothing is set up for them.
    for (const auto& url : {camera.url(), with_credentials(camera, kRtspUser, "p@ss:w/rD"),
                            with_credentials(camera, "someone", kRtspPassword)}) {
        EXPECT_FALSE(open(url, "tcp")->isOpened());
    }
    EXPECT_EQ(camera.status()["refused"], 2) << "the two requests with wrong credentials";
    EXPECT_TRUE(camera.sessions().empty());
    // Two clients at once, one over each transport, each reading whole pictures of the footage.
    auto tcp = open(good, "tcp");
    auto udp = open(good, "udp");
    ASSERT_TRUE(tcp->isOpened());
    ASSERT_TRUE(udp->isOpened());
    EXPECT_EQ(tcp->get(cv::CAP_PROP_FPS), 10);
    for (int n = 0; n < 20; ++n) {
        cv::Mat a, b;
        ASSERT_TRUE(tcp->read(a));
        ASSERT_TRUE(udp->read(b));
        EXPECT_EQ(a.size(), cv::Size(768, 576));
        EXPECT_EQ(b.size(), cv::Size(768, 576));
    }
    EXPECT_EQ(camera.sessions(), (std::vector<std::string>{"tcp", "udp"}));
}

// What ffprobe reads of the stream for `seconds` of its time: each picture's time and size,
// and the decoder's complaints.
struct Pictures {
    std::vector<std::pair<double, cv::Size>> pictures;
    int errors = 0;
};
Pictures probe(const std::string& url, int seconds) {
    // Bounded: a camera that sends nothing more must not hold the test for good.
    const std::string command = "timeout -k 5 " + std::to_string(seconds + kPatience.count()) +
                                " ffprobe -v error -rtsp_transport tcp -select_streams v -show_entries "
                                "frame=pts_time,width,height -of csv=p=0 -read_intervals %+" +
                                std::to_string(seconds) + " '" + url + "' 2>&1";
    Pictures out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char line[512];
    const std::regex picture(R"(^([0-9.]+),(\d+),(\d+))");
    while (std::fgets(line, sizeof line, p)) {
        std::cmatch m;
        if (std::regex_search(line, m, picture))
            out.pictures.push_back({std::stod(m[1]), cv::Size(std::stoi(m[2]), std::stoi(m[3]))});
        else if (std::string(line).rfind("[h264", 0) == 0)
            ++out.errors;
    }
    ::pclose(p);
    return out;
}

TEST(RtspStream, TimedSizeChangeGarbageAndStall) {
    TAVIK_REQUIRE_RTSP_CAMERA();
    // The camera's times count from its start, the pictures' from the first one read: the
    // footage's size lasts 4 s, so a reader that a busy machine holds up for seconds before its
    // first picture still sees it, and the read (11 s of pictures) reaches past the stall's end
    // (9.5 s) however soon it began.
    RtspCamera::Options options;
    options.credentials = false;
    options.frames = 20;
    options.extra = {"--resize-at", "4", "--resize", "384x288", "--garbage-at", "5.5", "--garbage-for", "1",
                     "--stall-at", "7.5", "--stall-for", "2"};
    RtspCamera camera(options);
    const Pictures got = probe(camera.url(), 11);
    ASSERT_FALSE(got.pictures.empty());
    // In order: the footage's size, then the new one (the encoder started again at it).
    std::vector<cv::Size> sizes;
    for (const auto& [at, size] : got.pictures)
        if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
    EXPECT_EQ(sizes, (std::vector<cv::Size>{{768, 576}, {384, 288}}));
    // Pictures whose data no decoder takes.
    EXPECT_GT(got.errors, 0);
    // The stall: 2 s without a picture, the session kept, then pictures again. The pictures'
    // times are the camera's, taken as it sends them, so a busy reader does not shorten the gap;
    // a busy camera can stamp its last picture before the stall a little late.
    double longest = 0;
    std::size_t after = 0;
    for (std::size_t i = 1; i < got.pictures.size(); ++i)
        if (got.pictures[i].first - got.pictures[i - 1].first > longest)
            longest = got.pictures[i].first - got.pictures[i - 1].first, after = i;
    EXPECT_GE(longest, 1.5);
    EXPECT_LT(after, got.pictures.size() - 1) << "pictures come again after the stall";
    EXPECT_EQ(camera.sessions(), std::vector<std::string>{"tcp"});
}

TEST(RtspStream, ControlCallsChangeTheCameraAtOnce) {
    TAVIK_REQUIRE_RTSP_CAMERA();
    RtspCamera::Options options;
    options.credentials = false;
    options.frames = 20;
    RtspCamera camera(options);
    EXPECT_EQ(camera.control("/__control/stall")["stalled"], true);
    EXPECT_EQ(camera.control("/__control/resume")["stalled"], false);
    EXPECT_EQ(camera.control("/__control/garbage?on=1")["garbage"], true);
    EXPECT_EQ(camera.control("/__control/garbage?on=0")["garbage"], false);
    const Record resized = camera.control("/__control/resize?width=64&height=48");
    EXPECT_EQ(resized["width"], 64);
    EXPECT_EQ(resized["height"], 48);
    // Pictures decode from a key picture on, which a camera that a busy machine slows down sends
    // less often than once in 2 s: read again until some came.
    Pictures got;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
        got = probe(camera.url(), 2);
    } while (got.pictures.empty() && std::chrono::steady_clock::now() < deadline);
    ASSERT_FALSE(got.pictures.empty());
    EXPECT_EQ(got.pictures.back().second, cv::Size(64, 48));
    EXPECT_EQ(camera.control("/__control/nothing")["error"], "no such control");
    EXPECT_EQ(camera.stop(), 0) << "ends on SIGTERM by itself";
}

}  // namespace
}  // namespace tavik::testing
