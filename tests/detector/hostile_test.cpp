// The detection process of the built program in a hostile world: the loopback camera program
// changes its picture size, stalls with its connection open or sends parts that are no
// pictures, and the test backend's heartbeat route hangs. The camera goes on where it can, never
// processes a stream that has stopped delivering, and its heartbeat never holds it.
#include <signal.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/detector/process_fixture.hpp"
#include "tests/sources/support.hpp"
#include "tests/support/served_program.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kCameraFailed = "[!] Stopping camera cam-1 due to consecutive failures";
const char* const kCameraStopped = "[>] Stopped processing for cam-1";

std::string form_field(const Record& request, const std::string& name) {
    for (const auto& f : request.at("form"))
        if (f[0] == name) return f[1].get<std::string>();
    return "";
}

class HostileWorld : public testing::DetectionProcessFixture {
protected:
    void TearDown() override {
        DetectionProcessFixture::TearDown();
        camera_.stop();
    }

    // The camera: people walking (768x576) at 20 pictures a second, in a loop.
    void start_camera() {
        camera_.start({testing::bin_dir() + "/tools/teststream/tavik-teststream", "--video",
                       testing::asset("video/vtest.avi").string(), "--start", "440", "--frames", "300", "--fps", "20",
                       "--watch-stdin"});
    }
    Record camera(const std::string& control) { return camera_.control("GET", "/__control/" + control); }

    // The camera's detection process on the tiny test model or the real detector (NanoDet, which
    // sees the people), a udp camera whose rules are `rules` (the default seed's when none).
    void start_detection(bool real_model, const Record& rules = nullptr) {
        if (real_model)
            use_model(testing::asset("models/nanodet-coco.onnx"), true);
        else
            use_model(testing::tiny_model("tiny_v8.onnx"));
        start("http://127.0.0.1:" + std::to_string(camera_.port()) + "/cam.mjpg", rules);
    }

    // The camera and its detection process on the tiny model, once it processes frames.
    void run_camera() {
        start_camera();
        start_detection(false);
        ASSERT_TRUE(testing::wait_until([&] { return rate() > 0; }, 120s)) << console();
        ASSERT_TRUE(processes_frames()) << console();
    }

    // The frames of the last closed window (0 once reset and no window closed since).
    int rate() {
        const Record rec = stats_.get("cam-1");
        return rec.is_object() ? rec.value("processing_fps", 0) : 0;
    }
    void reset_rate() {
        Record rec = stats_.get("cam-1");
        if (!rec.is_object()) return;
        rec["processing_fps"] = 0;
        stats_.update("cam-1", rec);
    }
    // Whether frames are processed: a window closes within `window` of resetting the rate.
    bool processes_frames(std::chrono::milliseconds window = 2500ms) {
        reset_rate();
        return testing::wait_until([&] { return rate() > 0; }, window);
    }
    // Waits until no frame has been processed for `quiet` in a row (false after `limit`).
    bool stops_processing(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            reset_rate();
            if (!testing::wait_until([&] { return rate() > 0; }, quiet)) return true;
        }
        return false;
    }

    testing::ServedProgram camera_{"loopback camera"};
};

TEST_F(HostileWorld, APictureThatChangesSizeIsDetectedAtTheNewSize) {
    // Every new person is reported at once (no cool-down), with the picture it was seen in.
    Record rules = testing::TestBackend::default_seed()["cameras"][0]["rules_sets"][0]["rules"];
    rules[0]["wait_time"] = 0;
    start_camera();
    start_detection(true, rules);
    ASSERT_FALSE(backend().wait_for("POST /event-logs", 1, 180s).empty()) << console();

    const auto since = backend().requests().back()["seq"].get<std::int64_t>();
    EXPECT_EQ(camera("resize?width=384&height=288")["width"], 384);
    // People seen after the change are reported with pictures of the new size.
    cv::Size stored;
    ASSERT_TRUE(testing::wait_until(
        [&] {
            for (const auto& event : backend().requests({"POST /event-logs", "", "", since})) {
                const auto image = backend().storage(form_field(event, "snapshot_url"));
                if (!image) continue;
                stored = cv::imdecode(std::vector<uchar>(image->bytes.begin(), image->bytes.end()), cv::IMREAD_COLOR)
                             .size();
                if (stored == cv::Size(384, 288)) return true;
            }
            return false;
        },
        120s))
        << "the last stored picture is " << stored << "\n"
        << console();
    EXPECT_TRUE(child_.running());
    EXPECT_FALSE(printed(kCameraFailed)) << console();
}

TEST_F(HostileWorld, AStalledStreamIsNoFrozenPictureAndStopsTheCamera) {
    ASSERT_NO_FATAL_FAILURE(run_camera());

    // The connection stays open and nothing comes: after a moment no frame is processed any
    // more, and the missing frames stop the camera by the transport rule (a udp camera: 16 in
    // a row) long before the capture's 30-s read time-out ends.
    camera("stall");
    const auto stalled = Clock::now();
    ASSERT_TRUE(stops_processing(3s, 20s)) << "the frozen picture is still being processed\n" << console();
    ASSERT_TRUE(testing::wait_until([&] { return printed(kCameraFailed); }, 60s)) << console();
    EXPECT_LT(Clock::now() - stalled, 30s) << "the camera waited for the read time-out";
    EXPECT_EQ(rate(), 0) << "a frame was processed during the stall";
    EXPECT_TRUE(stop_.is_set());
    EXPECT_EQ(child_.wait_for(60s), 0) << console();
    EXPECT_TRUE(printed(kCameraStopped));
}

TEST_F(HostileWorld, AShortBurstOfBadPicturesDoesNotStopTheCamera) {
    ASSERT_NO_FATAL_FAILURE(run_camera());

    // Five seconds of parts that are no pictures: missing frames, fewer than a udp camera's
    // sixteen in a row.
    camera("garbage?on=1");
    const auto burst = Clock::now();
    EXPECT_TRUE(stops_processing(2s, 10s)) << console();
    ASSERT_TRUE(testing::wait_until([&] { return Clock::now() - burst >= 5s; }));
    camera("garbage?on=0");
    // The camera takes up the live stream at once, and is still at it when the missing frames
    // of a reader that fell behind would have stopped it.
    EXPECT_TRUE(processes_frames(10s)) << console();
    ASSERT_TRUE(testing::wait_until([&] { return Clock::now() - burst >= 25s || printed(kCameraFailed); }));
    EXPECT_FALSE(printed(kCameraFailed)) << console();
    EXPECT_TRUE(processes_frames()) << console();
    EXPECT_TRUE(child_.running());
}

TEST_F(HostileWorld, AHangingHeartbeatHoldsNeitherTheFrameLoopNorTheStop) {
    // Every heartbeat hangs 100 s: the client gives up after its 30-s time-out, and tries again
    // 10 s after that.
    backend().script("POST /cameras/ping/{id}", Record{{"delay_ms", 100000}, {"times", -1}});
    start_camera();
    start_detection(false);
    ASSERT_FALSE(backend().wait_for("POST /cameras/ping/{id}", 1, 120s).empty()) << console();
    const auto first = backend().requests({"POST /cameras/ping/{id}"})[0]["time_ms"].get<std::int64_t>();

    // The rate of each closed window until the second heartbeat is under way, and the longest
    // time without one.
    std::vector<int> rates;
    Record second;
    auto last_window = Clock::now();
    Clock::duration longest_gap{};
    for (int turn = 0; second.is_null() && turn < 120; ++turn) {
        reset_rate();
        if (testing::wait_until([&] { return rate() > 0; }, 2s)) {
            rates.push_back(rate());
            longest_gap = std::max(longest_gap, Clock::now() - last_window);
            last_window = Clock::now();
        }
        const auto pings = backend().requests({"POST /cameras/ping/{id}"});
        if (pings.size() >= 2) second = pings[1];
    }
    longest_gap = std::max(longest_gap, Clock::now() - last_window);
    ASSERT_FALSE(second.is_null()) << console();
    EXPECT_TRUE(printed("[!] Heartbeat of camera cam-1 failed: read timed out (30000 ms): POST ")) << console();
    // The pause after the failure runs from the end of the 30-s call.
    EXPECT_GE(second["time_ms"].get<std::int64_t>() - first, 39000);
    // Frames went on all along: windows of about a second kept closing, however few frames a
    // busy machine let into each. A frame loop that waited for the heartbeat would have closed
    // none during its 30-s call.
    ASSERT_FALSE(rates.empty());
    std::sort(rates.begin(), rates.end());
    const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count();
    std::fprintf(stderr,
                 "processing rates with a hanging heartbeat (target 10): median %d, lowest %d, %zu windows, "
                 "at most %lld ms without one\n",
                 rates[rates.size() / 2], rates.front(), rates.size(), static_cast<long long>(gap_ms));
    EXPECT_LT(longest_gap, 10s);

    // A stop signal while the second heartbeat hangs: the process ends without waiting for it.
    const auto signalled = Clock::now();
    child_.signal(SIGINT);
    const auto status = child_.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << console();
    const auto took = Clock::now() - signalled;
    std::fprintf(stderr, "ended %lld ms after the stop signal\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 10s) << "the stop waited for the heartbeat";
    EXPECT_TRUE(printed(kCameraStopped)) << console();
}

}  // namespace
}  // namespace tavik
