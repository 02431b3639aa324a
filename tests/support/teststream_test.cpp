// The loopback camera program through real HTTP: its pictures as MJPEG parts, and the
// misbehaviour its options and control calls ask for (a size change, garbage, a stall).
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/served_program.hpp"
#include "tests/support/source_dir.hpp"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string program() {
    const char* bin = std::getenv("TAVIK_BIN_DIR");
    return std::string(bin ? bin : ".") + "/tools/teststream/tavik-teststream";
}

// One part of the stream: when it arrived and its picture's size (empty: not a picture).
struct Part {
    Clock::time_point at;
    cv::Size size;
};

// Reads the camera's stream until `enough` says so (or 60 s pass), splitting it into parts.
std::vector<Part> read_parts(int port, const std::function<bool(const std::vector<Part>&)>& enough) {
    std::vector<Part> parts;
    std::string buffer;
    const auto limit = Clock::now() + 60s;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10s);
    client.Get("/cam.mjpg", [&](const char* data, std::size_t size) {
        buffer.append(data, size);
        while (true) {
            const auto head_end = buffer.find("\r\n\r\n");
            if (head_end == std::string::npos) break;
            const auto length_at = buffer.find("Content-Length: ");
            if (length_at == std::string::npos || length_at > head_end) {
                buffer.erase(0, head_end + 4);  // the reply's own head
                continue;
            }
            const auto length = std::stoul(buffer.substr(length_at + 16));
            if (buffer.size() < head_end + 4 + length + 2) break;
            const std::vector<uchar> body(buffer.begin() + static_cast<std::ptrdiff_t>(head_end + 4),
                                          buffer.begin() + static_cast<std::ptrdiff_t>(head_end + 4 + length));
            const cv::Mat picture = cv::imdecode(body, cv::IMREAD_COLOR);
            parts.push_back({Clock::now(), picture.empty() ? cv::Size() : picture.size()});
            buffer.erase(0, head_end + 4 + length + 2);
        }
        return !enough(parts) && Clock::now() < limit;
    });
    return parts;
}

const cv::Size kVideo{768, 576};
const cv::Size kSmall{64, 48};

TEST(TestStream, TimedSizeChangeGarbageAndStall) {
    ServedProgram camera("loopback camera");
    camera.start({program(), "--video", (source_dir() / "assets/video/vtest.avi").string(), "--frames", "5", "--fps",
                  "20", "--resize-at", "2", "--resize", "64x48", "--garbage-at", "3", "--garbage-for", "1",
                  "--stall-at", "5", "--stall-for", "1.5", "--watch-stdin"});
    const auto began = Clock::now();
    const auto parts = read_parts(camera.port(), [&](const std::vector<Part>&) { return Clock::now() - began > 8s; });
    // In order: the video's pictures, the small ones, parts that are no picture, small ones again.
    std::vector<cv::Size> phases;
    for (const auto& p : parts)
        if (phases.empty() || phases.back() != p.size) phases.push_back(p.size);
    EXPECT_EQ(phases, (std::vector<cv::Size>{kVideo, kSmall, cv::Size(), kSmall}));
    // The stall: 1.5 s without a part, the connection kept, then parts again.
    Clock::duration longest{};
    std::size_t after = 0;
    for (std::size_t i = 1; i < parts.size(); ++i)
        if (parts[i].at - parts[i - 1].at > longest) longest = parts[i].at - parts[i - 1].at, after = i;
    EXPECT_GE(longest, 1200ms);
    EXPECT_GT(after, 0u);
    EXPECT_LT(after, parts.size() - 1) << "parts come again after the stall";
    EXPECT_EQ(parts[after].size, kSmall);
}

TEST(TestStream, ControlCallsChangeTheCameraAtOnce) {
    ServedProgram camera("loopback camera");
    camera.start({program(), "--video", (source_dir() / "assets/video/vtest.avi").string(), "--frames", "5", "--fps",
                  "20", "--watch-stdin"});
    EXPECT_EQ(camera.control("GET", "/__control/status"),
              Record::parse(R"({"connections": 0, "stalled": false, "garbage": false, "width": 0, "height": 0})"));
    // Each call is made once the stream has shown the state before it.
    int step = 0;
    const auto parts = read_parts(camera.port(), [&](const std::vector<Part>& got) {
        const cv::Size last = got.empty() ? cv::Size(-1, -1) : got.back().size;
        if (step == 0 && last == kVideo) {
            EXPECT_EQ(camera.control("GET", "/__control/resize?width=64&height=48")["width"], 64);
            ++step;
        } else if (step == 1 && last == kSmall) {
            EXPECT_EQ(camera.control("GET", "/__control/garbage?on=1")["garbage"], true);
            ++step;
        } else if (step == 2 && last.empty()) {
            camera.control("GET", "/__control/garbage?on=0");
            camera.control("GET", "/__control/resize?width=0&height=0");
            ++step;
        } else if (step == 3 && last == kVideo) {
            const Record status = camera.control("GET", "/__control/stall");
            EXPECT_EQ(status["stalled"], true);
            EXPECT_EQ(status["connections"], 1);
            camera.control("GET", "/__control/resume");
            ++step;
        }
        return step == 4;
    });
    EXPECT_EQ(step, 4);
    EXPECT_EQ(camera.control("GET", "/__control/nothing")["error"], "no such control");
}

}  // namespace
}  // namespace tavik::testing
