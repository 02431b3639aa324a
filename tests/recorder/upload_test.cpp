// The recorder with its real peers: a camera stream served on loopback, the real ffmpeg, the
// task-queue process of the built program and the project's test backend with its storage.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "recorder/recorder.hpp"
#include "runtime/process.hpp"
#include "runtime/worker.hpp"
#include "sources/stream.hpp"
#include "tests/recorder/support.hpp"
#include "tools/teststream/mjpeg_server.hpp"
#include "tests/support/test_backend.hpp"

namespace tavik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TaskLog;

std::string file_bytes(const std::string& path) { return testing::read_file(path); }

// A frame file of the buffer: the local time its name tells and the number its picture carries.
struct BufferedFrame {
    std::chrono::system_clock::time_point at;
    int number;
};

// The frame files in `dir`, oldest first, read independently of the recorder.
std::vector<BufferedFrame> buffered_frames(const std::string& dir) {
    std::vector<BufferedFrame> out;
    for (const auto& name : testing::names_in(dir, is_frame_name)) {
        // frame_YYYYmmdd_HHMMSSffffff.jpg
        const std::string t = name.substr(6, name.size() - 10);
        const std::string local = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + " " + t.substr(9, 2) +
                                  ":" + t.substr(11, 2) + ":" + t.substr(13, 2) + "." + t.substr(15);
        const cv::Mat picture = cv::imread(dir + "/" + name, cv::IMREAD_COLOR);
        if (picture.empty()) continue;  // dropped meanwhile
        out.push_back({testing::local_time(local), testing::read_number(picture)});
    }
    return out;
}

std::string numbers_text(const std::vector<int>& numbers) {
    std::string out;
    for (int n : numbers) out += std::to_string(n) + " ";
    return out;
}

class RecorderUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        process::set_program(testing::tavik_program());
        ::setenv("API_ENDPOINT", backend_.url().c_str(), 1);
        ::setenv("API_USERNAME", testing::TestBackend::default_email(), 1);
        ::setenv("API_PASSWORD", testing::TestBackend::default_password(), 1);
    }
    void TearDown() override {
        if (Worker* w = Worker::instance(); w && w->process().valid()) w->process().end(2s);
        Worker::set_instance(nullptr);
    }

    testing::TestBackend backend_;
    testing::TempDir tmp_;
};

TEST_F(RecorderUploadTest, ClipAroundTheViolationFromALiveStreamReachesStorage) {
    // The stream's pictures carry the time since the camera began, in 25ths of a second.
    const auto began = std::chrono::steady_clock::now();
    const auto number_now = [began] {
        return static_cast<int>((std::chrono::steady_clock::now() - began) / std::chrono::milliseconds(40));
    };
    testing::MjpegServer camera(25, {160, 120}, [number_now](int, cv::Size size) {
        return testing::numbered_picture(number_now(), size);
    });
    CaptureOptions capture;
    capture.open_timeout = 10s;
    capture.read_timeout = 10s;
    Stream streams(Stream::capture_factory(capture), false);
    auto reader = streams.get(camera.url());
    ASSERT_TRUE(reader->is_opened());

    API api;
    Worker::set_instance(std::make_unique<Worker>(nullptr));
    Worker& worker = *Worker::instance();
    {
        // The task-queue process keeps its console apart.
        testing::RedirectFd quiet(STDOUT_FILENO, (tmp_.path() / "worker-console").string());
        worker.start();
    }

    RecorderEnvironment env;
    env.temp_dir = tmp_.path().string();
    Recorder recorder(api, worker, {.max_duration = 4, .s3_path = "org-1/cam-1"}, env);
    recorder.set_stream(reader);
    recorder.set_fps(10.0);
    recorder.start_capture_thread();
    // Two seconds of footage before the violation.
    ASSERT_TRUE(testing::wait_until(
        [&] { return testing::names_in(recorder.frame_dir(), is_frame_name).size() >= 22; }));

    // Storage holds the object before it answers (once the test has looked): the clip must
    // still be on disk then.
    backend_.script("PUT /storage/{rest}", Record{{"hold", true}});
    const auto before = std::chrono::system_clock::now();
    const Record rec = recorder.start();
    const auto after = std::chrono::system_clock::now();
    const int number_after = number_now();
    const std::string clip = rec.at("recording_path");
    const std::string key = rec.at("s3_recording_path");

    // The window is two seconds either side of the start moment, which is the moment of the call.
    const auto started = testing::local_time(rec.at("start_time").get<std::string>());
    EXPECT_GE(started, std::chrono::time_point_cast<std::chrono::microseconds>(before));
    EXPECT_LE(started, after);
    const auto window_start = started - 2s;
    const auto window_end = started + 2s;
    // What the buffer holds for the window, read once a later frame shows the window closed
    // (long before its frames grow old enough to be dropped).
    ASSERT_TRUE(testing::wait_until(
        [&] {
            const auto frames = buffered_frames(recorder.frame_dir());
            return !frames.empty() && frames.back().at > window_end + 100ms;
        }));
    const auto buffered = buffered_frames(recorder.frame_dir());

    ASSERT_TRUE(testing::wait_until([&] { return backend_.storage(key).has_value(); }));
    ASSERT_TRUE(fs::exists(clip));
    const std::string bytes = file_bytes(clip);
    EXPECT_EQ(backend_.release(), 1);
    const auto stored = backend_.storage(key);
    EXPECT_EQ(stored->content_type, "video/mp4");
    EXPECT_EQ(stored->bytes, bytes);
    // Looked at in a copy: the upload removes the clip meanwhile.
    const std::string copy = tmp_.write("stored.mp4", stored->bytes).string();

    // The clip holds exactly the buffered frames of the window, in order, each once at the
    // capture's rate: its length is their count at 10 per second. (A busy machine skips
    // capture slots, so the count itself may fall short of the window's 40.) Frames within a
    // hair of a window end may fall either way: the recorder judges them by the steady clock.
    const auto facts = testing::probe_clip(copy);
    EXPECT_EQ(facts.codec, "h264");
    EXPECT_EQ(facts.pix_fmt, "yuv420p");
    EXPECT_EQ(facts.frame_rate, "10/1");
    const auto numbers = testing::clip_numbers(copy);
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(facts.frames, static_cast<int>(numbers.size()));
    EXPECT_NEAR(facts.duration, static_cast<double>(numbers.size()) / 10.0, 0.1 + 1e-6);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << numbers_text(numbers);
    const auto edge = 50ms;
    std::vector<int> near_window;  // frames of the window and of the bands at its ends
    std::size_t first_inside = std::string::npos, last_inside = 0;
    for (const auto& f : buffered) {
        if (f.at < window_start - edge || f.at > window_end + edge) continue;
        if (f.at >= window_start + edge && f.at <= window_end - edge) {
            if (first_inside == std::string::npos) first_inside = near_window.size();
            last_inside = near_window.size();
        }
        near_window.push_back(f.number);
    }
    ASSERT_NE(first_inside, std::string::npos) << "no frame was buffered inside the window";
    bool matches = false;
    for (std::size_t i = 0; i <= first_inside && !matches; ++i) {
        const std::size_t end = i + numbers.size();
        matches = end > last_inside && end <= near_window.size() &&
                  std::equal(numbers.begin(), numbers.end(), near_window.begin() + static_cast<std::ptrdiff_t>(i));
    }
    EXPECT_TRUE(matches) << "clip:   " << numbers_text(numbers) << "\nbuffer: " << numbers_text(near_window)
                         << "\n(inside the window: positions " << first_inside << " to " << last_inside << ")";
    // No picture of the clip was served after the window closed (one 25th for rounding).
    EXPECT_LE(numbers.back(), number_after + 50 + 1);

    // Removed once storage has answered.
    EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(clip); }));
    recorder.stop();
    EXPECT_FALSE(fs::exists(recorder.frame_dir()));
    streams.stop_all();
}

TEST_F(RecorderUploadTest, ARefusedUploadKeepsTheClip) {
    testing::FakeClock clock(testing::local_time("2024-03-09 12:00:00"));
    TaskLog tasks;
    API api;
    RecorderEnvironment env;
    env.clock = &clock;
    env.temp_dir = tmp_.path().string();
    Recorder recorder(api, tasks, {.max_duration = 2, .s3_path = "org-1/cam-1"}, env);
    recorder.set_fps(10.0);
    for (int n = 0; n < 25; ++n) {  // due a second after the start, at the 22nd frame
        recorder.push(testing::numbered_picture(n));
        clock.advance(100ms);
        if (n == 10) recorder.start();
    }
    ASSERT_TRUE(testing::wait_until([&] { return tasks.tasks().size() == 1; }, 60s));
    const Task task = tasks.tasks()[0];
    const auto& upload = std::get<calls::S3UploadFile>(task.call);
    const std::string clip = upload.source;
    const std::string key = upload.destination_path;
    const std::string bytes = file_bytes(clip);

    // Storage refuses; then the backend gives no address: the clip stays both times.
    backend_.script("PUT /storage/{rest}", Record{{"status", 500}});
    EXPECT_THROW(run_task(task), BackendRefused);
    EXPECT_TRUE(fs::exists(clip));
    backend_.script("POST /s3/generate/presigned-url", Record{{"status", 200}, {"json", Record::object()}});
    EXPECT_THROW(run_task(task), BackendRefused);
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_FALSE(backend_.storage(key).has_value());

    // The stop keeps it for a later attempt, with the note of its key, and removes everything
    // else; the later attempt stores it and removes it, its note and, with its last file, the
    // frame directory.
    recorder.stop();
    EXPECT_TRUE(fs::exists(clip));
    const std::string dir = recorder.frame_dir();
    EXPECT_EQ(testing::names_in(dir, [](const std::string&) { return true; }),
              (std::vector<std::string>{fs::path(clip).filename().string(), fs::path(clip).filename().string() + ".upload"}));
    run_task(task);
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_FALSE(fs::exists(dir)) << "an empty frame directory is left";
    ASSERT_TRUE(backend_.storage(key).has_value());
    EXPECT_EQ(backend_.storage(key)->bytes, bytes);
    EXPECT_EQ(backend_.storage(key)->content_type, "video/mp4");
}

}  // namespace
}  // namespace tavik
