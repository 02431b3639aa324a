// The loopback camera program through real HTTP: its pictures as MJPEG parts, and the
// misbehaviour its options and control calls ask for (a size change, garbage, a stall).
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/patience.hpp"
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

// Reads the camera's stream until `enough` says so (or the patience runs out), splitting it into
// parts.
std::vector<Part> read_parts(int port, const std::function<bool(const std::vector<Part>&)>& enough) {
    std::vector<Part> parts;
    std::string buffer;
    const auto limit = Clock::now() + kPatience;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(kPatience);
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

// The longest time between two parts of those after the last part that is no picture: its
// length and the index of the part that ended it (0: none).
std::pair<Clock::duration, std::size_t> longest_gap_after_garbage(const std::vector<Part>& parts) {
    std::size_t from = parts.size();
    while (from > 0 && !parts[from - 1].size.empty()) --from;
    if (from == 0) return {};
    Clock::duration longest{};
    std::size_t after = 0;
    for (std::size_t i = from + 1; i < parts.size(); ++i)
        if (parts[i].at - parts[i - 1].at > longest) longest = parts[i].at - parts[i - 1].at, after = i;
    return {longest, after};
}

const cv::Size kVideo{768, 576};
const cv::Size kSmall{64, 48};

TEST(TestStream, TimedSizeChangeGarbageAndStall) {
    // Each phase lasts seconds, so a busy machine that holds the camera or this test up for a
    // while still sees every one: the footage until 3 s, small pictures, garbage from 5 s to 7 s,
    // small pictures, nothing from 9 s to 12 s, small pictures.
    ServedProgram camera("loopback camera");
    camera.start({program(), "--video", (source_dir() / "assets/video/vtest.avi").string(), "--frames", "5", "--fps",
                  "20", "--resize-at", "3", "--resize", "64x48", "--garbage-at", "5", "--garbage-for", "2",
                  "--stall-at", "9", "--stall-for", "3", "--watch-stdin"});
    const auto began = Clock::now();
    // Read until the stall is over and parts came again (on time, 12.5 s after the start).
    const auto parts = read_parts(camera.port(), [&](const std::vector<Part>& got) {
        const auto [longest, after] = longest_gap_after_garbage(got);
        return Clock::now() - began > 12s && longest >= 1500ms && got.size() - after >= 3;
    });
    // In order: the video's pictures, the small ones, parts that are no picture, small ones again.
    std::vector<cv::Size> phases;
    for (const auto& p : parts)
        if (phases.empty() || phases.back() != p.size) phases.push_back(p.size);
    EXPECT_EQ(phases, (std::vector<cv::Size>{kVideo, kSmall, cv::Size(), kSmall}));
    // The stall after the garbage: 3 s without a part (seen shorter when this test is held up
    // just before it, so half of it), the connection kept, then parts again.
    const auto [longest, after] = longest_gap_after_garbage(parts);
    EXPECT_GE(longest, 1500ms);
    EXPECT_GT(after, 0u);
    EXPECT_LT(after, parts.size() - 1) << "parts come again after the stall";
    if (after > 0) {
        EXPECT_EQ(parts[after].size, kSmall);
    }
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
