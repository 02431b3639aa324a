// The capture loop and the recorder's life: the rate, the reads on their grid, rates a camera
// may report that are no rate at all, errors that end the loop, and the stop; a clip of a real
// RTSP camera.
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "recorder/recorder.hpp"
#include "sources/stream.hpp"
#include "tests/recorder/support.hpp"
#include "tests/support/rtsp_camera.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ConsoleLines;
using testing::ScriptedReader;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

class CaptureTest : public testing::RecorderFixture {
protected:
    static std::shared_ptr<const cv::Mat> picture(int n) {
        return std::make_shared<const cv::Mat>(testing::numbered_picture(n));
    }
    std::size_t frame_files(const Recorder& r) const { return testing::names_in(r.frame_dir(), is_frame_name).size(); }

};

TEST_F(CaptureTest, RateIsCappedAndShownAsStored) {
    struct Case {
        double fps;
        double stored;
        const char* shown;
    };
    const Case cases[] = {
        {75, 60, "60"}, {10.0, 10.0, "10.0"}, {7.5, 7.5, "7.5"}, {60.0, 60.0, "60.0"}, {0.0, 0.0, "0.0"},
    };
    auto r = make({.id = "rec-1"});
    for (const auto& c : cases) {
        ConsoleLines console;
        r->set_fps(c.fps);
        EXPECT_EQ(r->fps(), c.stored);
        EXPECT_EQ(console.lines(),
                  std::vector<std::string>{std::string("\x1b[36m[#] Recorder rec-1 FPS set to ") + c.shown + "\x1b[0m"});
    }
    EXPECT_EQ(make({.fps = 75})->fps(), 60);
}

TEST_F(CaptureTest, ReadsOnAGridOfTheRateAndWritesOnlyWhatTheReaderGives) {
    struct Case {
        double fps;
        std::chrono::nanoseconds period;
    };
    const Case cases[] = {
        {10.0, 100ms},
        {7.5, std::chrono::nanoseconds(133333333)},
        {75, std::chrono::nanoseconds(16666666)},
        // No usable rate: one read a second, never a loop without a wait.
        {0.0, 1s},
        {0.5, 1s},
        {-3, 1s},
        {kNan, 1s},
    };
    for (const auto& c : cases) {
        auto r = make();
        r->set_fps(c.fps);
        // Every other read gives a frame.
        auto reader = std::make_shared<ScriptedReader>(
            [](int n) { return n % 2 == 0 ? picture(n) : std::shared_ptr<const cv::Mat>(); });
        r->set_stream(reader);
        std::vector<std::chrono::steady_clock::time_point> sleeps;
        std::size_t files = 0;
        clock_->on_sleep = [&] {
            sleeps.push_back(clock_->steady());
            if (sleeps.size() == 12) {
                files = frame_files(*r);
                r->stop();
            }
        };
        const auto begin = clock_->steady();
        r->start_streaming();
        clock_->on_sleep = nullptr;
        EXPECT_EQ(reader->reads(), 12) << c.fps;
        EXPECT_EQ(files, 6u) << c.fps;
        ASSERT_EQ(sleeps.size(), 12u);
        for (std::size_t k = 0; k < sleeps.size(); ++k) {
            EXPECT_NEAR((sleeps[k] - begin).count(), (c.period * static_cast<long>(k + 1)).count(), 1e3)
                << c.fps << " sleep " << k;
        }
        EXPECT_FALSE(fs::exists(r->frame_dir()));
    }
}

TEST_F(CaptureTest, ASlowPassSkipsTheSlotsItMissedInsteadOfBursting) {
    auto r = make();
    r->set_fps(10.0);
    std::vector<std::chrono::steady_clock::time_point> reads;
    auto reader = std::make_shared<ScriptedReader>([&](int) {
        reads.push_back(clock_->steady());
        clock_->advance(350ms);  // a write far slower than a slot
        return picture(1);
    });
    r->set_stream(reader);
    clock_->on_sleep = [&] {
        if (reads.size() == 4) r->stop();
    };
    r->start_streaming();
    clock_->on_sleep = nullptr;
    ASSERT_EQ(reads.size(), 4u);
    for (std::size_t k = 1; k < reads.size(); ++k) EXPECT_EQ(reads[k] - reads[k - 1], 400ms);
}

TEST_F(CaptureTest, WithoutAStreamTheLoopEndsAtOnceAndTheDirectoryStays) {
    auto r = make({.id = "rec-2"});
    ConsoleLines console;
    r->start_streaming();
    EXPECT_EQ(console.lines(), std::vector<std::string>{"\x1b[31m[-] Stream of Recorder rec-2 is empty! Before "
                                                        "starts set right stream first.\x1b[0m"});
    EXPECT_TRUE(fs::exists(r->frame_dir()));
    EXPECT_EQ(clock_->sleeps(), 0);
}

TEST_F(CaptureTest, StopOfARecorderThatNeverCapturedAndAgain) {
    auto r = make();
    const std::string dir = r->frame_dir();
    const std::vector<std::string> lines = {"\x1b[36m[#] Stopping recorder...\x1b[0m",
                                            "\x1b[36m[#] Cleaning up recorder...\x1b[0m"};
    {
        ConsoleLines console;
        r->stop();
        EXPECT_EQ(console.lines(), lines);
        EXPECT_FALSE(fs::exists(dir));
    }
    {
        ConsoleLines console;
        r->stop();
        EXPECT_EQ(console.lines(), lines);
    }
    // A frame pushed now is lost; the directory is not made again.
    r->push(testing::numbered_picture(1));
    EXPECT_FALSE(fs::exists(dir));
    // A loop started after the stop reads nothing and only cleans up.
    auto reader = std::make_shared<ScriptedReader>([](int n) { return picture(n); });
    r->set_stream(reader);
    ConsoleLines console;
    r->start_streaming();
    EXPECT_EQ(reader->reads(), 0);
    EXPECT_EQ(console.lines(), std::vector<std::string>{lines[1]});
    {
        ConsoleLines at_end;
        r.reset();  // the destructor stops once more
        EXPECT_EQ(at_end.lines(), lines);
    }
}

TEST_F(CaptureTest, AnErrorInAPassEndsTheLoopAndRemovesTheFrames) {
    auto r = make();
    r->set_fps(10.0);
    auto reader = std::make_shared<ScriptedReader>([](int n) {
        if (n == 3) throw std::runtime_error("stream broke");
        return picture(n);
    });
    r->set_stream(reader);
    ConsoleLines console;
    EXPECT_THROW(r->start_streaming(), std::runtime_error);
    EXPECT_FALSE(fs::exists(r->frame_dir()));
    EXPECT_EQ(console.with("Cleaning up recorder").size(), 1u);

    // On the recorder's own thread the error ends the thread only.
    auto threaded = make();
    threaded->set_fps(10.0);
    threaded->set_stream(std::make_shared<ScriptedReader>([](int n) -> std::shared_ptr<const cv::Mat> {
        if (n == 2) throw std::runtime_error("stream broke");
        return picture(n);
    }));
    threaded->start_capture_thread();
    EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(threaded->frame_dir()); }));
    threaded->stop();
}

TEST_F(CaptureTest, OnTheRealClockAStopLeavesNoFrameFilesOnEitherThread) {
    for (const bool own_thread : {true, false}) {
        RecorderEnvironment env;
        env.temp_dir = tmp_.path().string();
        Recorder r(api_, tasks_, {}, env);
        r.set_fps(20.0);
        // Reads that take a while, so the stop tends to come in the middle of a frame.
        r.set_stream(std::make_shared<ScriptedReader>([](int n) {
            std::this_thread::sleep_for(15ms);
            return picture(n);
        }));
        std::thread callers;
        if (own_thread) {
            r.start_capture_thread();
            EXPECT_THROW(r.start_capture_thread(), Error);
        } else {
            callers = std::thread([&] { r.start_streaming(); });
        }
        ASSERT_TRUE(testing::wait_until([&] { return frame_files(r) >= 5; }));
        r.stop();
        EXPECT_FALSE(fs::exists(r.frame_dir())) << own_thread;
        if (callers.joinable()) callers.join();
        EXPECT_FALSE(fs::exists(r.frame_dir())) << own_thread;
    }
    EXPECT_TRUE(fs::exists(tmp_.path() / "Tavik"));  // the folder stays for other recorders
}

TEST_F(CaptureTest, AClipOfAnRtspCameraOverEitherTransportHoldsItsWindow) {
    // The capture reads the camera's registered reader (H.264 over RTSP, behind its password) on
    // the real clock; a recording of a 4-s window comes due 2 s after it started and holds the
    // 2 s before and the 2 s after, at the capture's 10 frames a second.
    TAVIK_REQUIRE_RTSP_CAMERA();
    for (const std::string transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        testing::RtspCamera camera;
        // kRtspUser and kRtspPassword, percent-encoded as the stream address puts them in.
        const std::string url = "rtsp://operator:p%40ss%3Aw%2Frd@127.0.0.1:" + std::to_string(camera.port()) + "/cam";
        CaptureOptions capture;
        capture.read_timeout = 1500ms;
        Stream registry(Stream::capture_factory(capture), false);
        auto reader = registry.get(url, "rtsp_transport;" + transport);
        ConsoleLines console;
        RecorderEnvironment env;
        env.temp_dir = tmp_.path().string();
        Recorder r(api_, tasks_, {.max_duration = 4, .s3_path = "org-1/cam-1"}, env);
        r.set_fps(10.0);
        r.set_stream(reader);
        r.start_capture_thread();
        // Two seconds of frames before the recording starts.
        ASSERT_TRUE(testing::wait_until([&] { return frame_files(r) >= 25; }));
        const Record rec = r.start();
        ASSERT_TRUE(testing::wait_until([&] { return !console.with("Recording saved").empty(); }, 60s));
        const auto facts = testing::probe_clip(rec.at("recording_path").get<std::string>());
        EXPECT_EQ(facts.codec, "h264");
        EXPECT_EQ(facts.frame_rate, "10/1");
        // 4 s and the frame at its end; a busy machine may miss a slot or two of the grid.
        EXPECT_GE(facts.frames, 37);
        EXPECT_LE(facts.frames, 41);
        EXPECT_NEAR(facts.duration, facts.frames / 10.0, 0.05);
        r.stop();
        registry.stop_all();
        EXPECT_EQ(camera.sessions(), std::vector<std::string>{transport});
        tasks_.clear();
    }
}

}  // namespace
}  // namespace tavik
