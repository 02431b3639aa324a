// A detector against real peers on loopback: the project's test backend through the real
// backend client, a camera served as MJPEG over HTTP or as H.264 over RTSP (the RTSP camera
// program) read by the real stream registry, and a model loaded by the real model registry from
// the organisation's weights.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backend/api.hpp"
#include "sources/stream.hpp"
#include "tests/detector/fixture.hpp"
#include "tools/teststream/mjpeg_server.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/test_backend.hpp"
#include "detector/stream_address.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeRecorder;
using testing::RecordingSink;
using testing::kFailures;
using testing::kStopped;
using testing::RtspCamera;

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = testing::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Runs in a private folder that holds the weight file where the seed's record names it.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        old_dir_ = std::filesystem::current_path();
        std::filesystem::create_directories(dir_.path() / "weights");
        std::filesystem::copy_file(testing::tiny_model("tiny_v8.onnx"), dir_.path() / "weights" / "test.onnx");
        std::filesystem::current_path(dir_.path());
        ::setenv("API_ENDPOINT", backend_.url().c_str(), 1);
        ::setenv("API_USERNAME", testing::TestBackend::default_email(), 1);
        ::setenv("API_PASSWORD", testing::TestBackend::default_password(), 1);
        // The recorder's frames go to a private folder of the test.
        if (const char* t = std::getenv("TMPDIR")) old_tmp_ = t;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
        api_ = std::make_unique<API>();
        backend_api_ = std::make_unique<ApiBackend>(*api_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_dir_);
        if (old_tmp_)
            ::setenv("TMPDIR", old_tmp_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

    std::size_t heartbeats() { return backend_.requests({"POST /cameras/ping/{id}"}).size(); }
    // Whether a run's first heartbeat (its first processed frame) arrives, `before` having come
    // before the run.
    bool first_heartbeat(std::size_t before) {
        return eventually([&] { return heartbeats() > before; });
    }

    // The default seed with the camera changed by `change`.
    void seed_camera(const std::function<void(Record&)>& change) {
        Record seed = testing::TestBackend::default_seed();
        change(seed["cameras"][0]);
        backend_.seed(seed);
    }

    std::unique_ptr<Detector> make(const Record& camera_id, std::chrono::duration<double> pause = 0.2s,
                                   RecorderFactory recorder = {}) {
        CaptureOptions capture;
        capture.open_timeout = testing::kPatience;
        capture.read_timeout = 1500ms;
        streams_ = std::make_unique<Stream>(Stream::capture_factory(capture), false);
        streams_->set_probe_wait(500ms);
        DetectorOptions o;
        o.recorder = recorder ? std::move(recorder) : FakeRecorder::factory(recorder_);
        o.start_pause = pause;
        return std::make_unique<Detector>(camera_id, *backend_api_, sink_, *streams_, bank_, stop_, stats_, o);
    }

    testing::TempDir dir_;
    std::filesystem::path old_dir_;
    std::optional<std::string> old_tmp_;
    testing::TestBackend backend_;
    ConsoleCapture console_;
    std::unique_ptr<API> api_;
    std::unique_ptr<ApiBackend> backend_api_;
    RecordingSink sink_;
    WeightBank bank_;
    SharedFlag stop_;
    StatsTable stats_ = StatsTable::create_local();
    std::shared_ptr<FakeRecorder::Log> recorder_ = std::make_shared<FakeRecorder::Log>();
    std::unique_ptr<Stream> streams_;
};

TEST_F(Loopback, ReadinessRefusals) {
    testing::MjpegServer camera;
    struct Row {
        const char* name;
        Record camera_id;
        std::function<void(Record&)> change;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"unknown camera", "cam-404", [](Record&) {}, "\x1b[91m[-] Camera not found!\x1b[0m"},
        {"inactive", "cam-1", [&](Record& c) { c["active"] = 0; c["stream_url"] = camera.url(); },
         "\x1b[91mCamera is not active!\x1b[0m"},
        {"stream not reachable", "cam-1", [](Record& c) { c["stream_url"] = "http://127.0.0.1:1/none.mjpg"; },
         "\x1b[91m[-] Camera found! But not getting any stream!\x1b[0m"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        seed_camera(row.change);
        ConsoleCapture console;
        auto d = make(row.camera_id);
        d->start();
        EXPECT_EQ(console.count("[>] Started processing for " + row.camera_id.get<std::string>()), 1u);
        EXPECT_EQ(console.count(row.line), 1u);
        EXPECT_EQ(console.count("Stopped processing"), 0u);
        EXPECT_TRUE(sink_.tasks().empty());
    }
    // Every run asked for its camera and the organisation's weights, and no heartbeat was sent.
    EXPECT_EQ(backend_.requests({"GET /cameras/{id}"}).size(), 3u);
    EXPECT_EQ(backend_.requests({"GET /organizations/weights"}).size(), 3u);
    EXPECT_EQ(backend_.requests({"POST /cameras/ping/{id}"}).size(), 0u);
}

TEST_F(Loopback, RunsPacedUntilTheStopEvent) {
    testing::MjpegServer camera(20);
    seed_camera([&](Record& c) { c["stream_url"] = camera.url(); });
    auto d = make("cam-1", 2.0s, camera_recorder_factory());
    std::thread run([&] { d->start(); });
    // Frames are processed and windows of at least a second close, each with its count. The
    // pacer holds the mean spacing of the last 10 frames at the target interval, so a window
    // that follows slow frames (the model's first run, a busy machine) also holds the frames
    // that make up for them: up to twice the target. A window with nothing to make up holds
    // at most the 10 frames of its second and the one that closes it; one comes soon. A loop
    // paced to the stream's own 20 frames a second, or not at all, never shows one.
    Record rate;
    const bool paced = eventually(
        [&] {
            rate = stats_.get("cam-1");
            return rate.contains("processing_fps") && rate["processing_fps"].get<int>() <= 11;
        },
        40s);  // the run stays within the heartbeat's minute
    stop_.set();
    run.join();
    ASSERT_TRUE(paced) << rate.dump();
    // The stream's own rate, capped at 10, and what the process manages at it.
    EXPECT_EQ(rate["fps"], std::min(10.0, rate["original_fps"].get<double>()));
    EXPECT_GE(rate["processing_fps"].get<int>(), 1);
    // The organisation's weight was loaded by the model registry.
    EXPECT_EQ(console_.count("[/] Model:  Test detector  Device:  cpu"), 1u);
    ASSERT_EQ(d->models().size(), 1u);
    EXPECT_NE(d->models()[0].second, nullptr);
    // One heartbeat (runs shorter than a minute), without a body.
    const auto pings = backend_.requests({"POST /cameras/ping/{id}"});
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0]["path"], "/cameras/ping/cam-1");
    EXPECT_EQ(pings[0]["size"], 0);
    // The stop ended the loop before another frame; the recorder's stop lines, then the stop line.
    EXPECT_EQ(console_.count(kStopped), 1u);
    const auto stopping = console_.index_of("\x1b[36m[#] Stopping recorder...\x1b[0m");
    const auto cleaning = console_.index_of("\x1b[36m[#] Cleaning up recorder...\x1b[0m");
    ASSERT_GE(stopping, 0);
    EXPECT_LT(stopping, cleaning);
    EXPECT_LT(cleaning, console_.index_of(kStopped));
    EXPECT_LT(console_.index_of("[>] Started processing for cam-1"), console_.index_of("Stream FPS:  "));
    EXPECT_EQ(streams_->count(stream_address::build(d->camera())), 0);
}

TEST_F(Loopback, AStreamThatDiesEndsATcpCamera) {
    testing::MjpegServer camera(20);
    seed_camera([&](Record& c) { c["stream_url"] = camera.url(); });  // the seed's camera is "tcp"
    auto d = make("cam-1");
    std::thread run([&] { d->start(); });
    const bool running = eventually([&] { return !backend_.requests({"POST /cameras/ping/{id}"}).empty(); });
    camera.kill();
    const bool ended = eventually([&] { return console_.count(kStopped) == 1; });
    if (!ended) stop_.set();
    run.join();
    ASSERT_TRUE(running);
    EXPECT_TRUE(ended);
    EXPECT_EQ(console_.count("\x1b[93m[!] Stopping camera cam-1 due to consecutive failures\x1b[0m"), 1u);
    EXPECT_TRUE(stop_.is_set());
}

// The RTSP camera in the seed's camera: its address, the credentials it takes and a transport.
void rtsp_camera(Record& c, const RtspCamera& camera, const std::string& transport,
                 const std::string& password = testing::kRtspPassword) {
    c["stream_url"] = camera.url();
    c["stream_username"] = testing::kRtspUser;
    c["stream_password"] = password;
    c["stream_protocol"] = transport;
}

TEST_F(Loopback, RtspCredentialsWithEscapedCharactersOpenTheStreamAndAWrongPasswordIsRefused) {
    TAVIK_REQUIRE_RTSP_CAMERA();
    RtspCamera camera;
    // A wrong password: the probe's connection is refused, with the check's lines.
    seed_camera([&](Record& c) { rtsp_camera(c, camera, "tcp", "p@ss:w/rD"); });
    {
        auto d = make("cam-1");
        d->start();
        EXPECT_EQ(console_.count("\x1b[91m[-] Camera found! But not getting any stream!\x1b[0m"), 1u);
        EXPECT_EQ(console_.count("[>] Camera info: {\n    \"id\": \"cam-1\","), 1u);
        EXPECT_EQ(console_.count("p@ss"), 0u) << "the password is never printed";
        EXPECT_EQ(console_.count(kStopped), 0u);
        streams_->stop_all();
    }
    EXPECT_GE(camera.status()["refused"].get<int>(), 1);
    EXPECT_TRUE(camera.sessions().empty());
    // The right one ('@', ':' and '/' in it): the camera runs.
    seed_camera([&](Record& c) { rtsp_camera(c, camera, "tcp"); });
    auto d = make("cam-1");
    std::thread run([&] { d->start(); });
    const bool running = eventually([&] { return !backend_.requests({"POST /cameras/ping/{id}"}).empty(); });
    stop_.set();
    run.join();
    EXPECT_TRUE(running) << "no frame was processed";
    EXPECT_EQ(console_.count(kStopped), 1u);
}

TEST_F(Loopback, TheRtspTransportReachesTheReaderTheProbeAndTheRecordersCapture) {
    TAVIK_REQUIRE_RTSP_CAMERA();
    for (const std::string transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        RtspCamera camera;
        seed_camera([&](Record& c) {
            rtsp_camera(c, camera, transport);
            c["rules_sets"][0]["rules"][0]["need_footage"] = true;
        });
        const auto pings = heartbeats();
        auto d = make("cam-1");
        std::thread run([&] { d->start(); });
        const bool running = first_heartbeat(pings);
        // The recorder reads the camera's own reader, which has frames.
        const bool capturing = eventually([&] {
            std::lock_guard lock(recorder_->mutex);
            return recorder_->stream && recorder_->stream->read() != nullptr;
        });
        const auto reader = streams_->urls().empty() ? nullptr : streams_->get(streams_->urls()[0]);
        stop_.set();
        run.join();
        EXPECT_TRUE(running);
        EXPECT_TRUE(capturing);
        EXPECT_EQ(recorder_->stream, reader);
        // Two sessions, the reader's and the probe's, both over the camera's transport.
        EXPECT_EQ(camera.sessions(), (std::vector<std::string>{transport, transport}));
        stop_ = SharedFlag();
        recorder_ = std::make_shared<FakeRecorder::Log>();
    }
}

// A stall of the camera (its sessions kept, nothing sent) and a camera that goes away and comes
// back on its port: a "tcp" camera stops at its first missing frame; a "udp" one rides out
// fewer than 16 missing frames in a row and goes on processing once its stream is back.
TEST_F(Loopback, OverRtspAStallOrARestartStopsATcpCamera) {
    TAVIK_REQUIRE_RTSP_CAMERA();
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restart" : "stall");
        RtspCamera camera;
        seed_camera([&](Record& c) { rtsp_camera(c, camera, "tcp"); });
        ConsoleCapture console;
        const auto pings = heartbeats();
        auto d = make("cam-1");
        std::thread run([&] { d->start(); });
        const bool running = first_heartbeat(pings);
        if (restart) {
            camera.stop();
            camera.start();
        } else {
            camera.control("/__control/stall");
        }
        const bool ended = eventually([&] { return console.count(kStopped) == 1; });
        if (!ended) stop_.set();
        run.join();
        ASSERT_TRUE(running);
        EXPECT_TRUE(ended);
        EXPECT_EQ(console.count(kFailures), 1u);
        stop_ = SharedFlag();
    }
}

TEST_F(Loopback, OverRtspAStillSceneKeepsATcpCameraForAMinuteOnItsOneSession) {
    // Nothing moves before the camera: its pictures after each key picture are all skips, each
    // decoded the same as the last. Each is a new frame, so a "tcp" camera (stopped at its first
    // missing frame) runs on, on the session it opened.
    TAVIK_REQUIRE_RTSP_CAMERA();
    RtspCamera camera({.frames = 1, .credentials = true, .extra = {"--key-interval", "100", "--quantizer", "30"}});
    seed_camera([&](Record& c) { rtsp_camera(c, camera, "tcp"); });
    const auto pings = heartbeats();
    auto d = make("cam-1");
    std::thread run([&] { d->start(); });
    const bool running = first_heartbeat(pings);
    const auto began = std::chrono::steady_clock::now();
    bool stopped = false;
    while (std::chrono::steady_clock::now() - began < 60s && !stopped) {
        std::this_thread::sleep_for(200ms);
        stopped = console_.count(kStopped) > 0;
    }
    // Still processing at the end of the minute: a rate window closes again once it is cleared.
    stats_.update("cam-1", Record::object());
    const bool processing = eventually([&] { return stats_.get("cam-1").contains("processing_fps"); });
    stop_.set();
    run.join();
    ASSERT_TRUE(running);
    EXPECT_FALSE(stopped) << "the camera stopped within the minute";
    EXPECT_TRUE(processing);
    EXPECT_EQ(console_.count(kFailures), 0u);
    // The reader's session and the probe's.
    EXPECT_EQ(camera.sessions(), (std::vector<std::string>{"tcp", "tcp"})) << "the stream was opened again";
}

TEST_F(Loopback, OverRtspAUdpCameraRidesOutAStallAndARestart) {
    TAVIK_REQUIRE_RTSP_CAMERA();
    RtspCamera camera;
    seed_camera([&](Record& c) { rtsp_camera(c, camera, "udp"); });
    auto d = make("cam-1");
    std::thread run([&] { d->start(); });
    const bool running = eventually([&] { return !backend_.requests({"POST /cameras/ping/{id}"}).empty(); });
    // Processed frames after each disruption: a rate window closes again once it is cleared.
    const auto processes_again = [&] {
        stats_.update("cam-1", Record::object());
        return eventually([&] { return stats_.get("cam-1").contains("processing_fps"); });
    };
    // A stall of a few seconds (a few missing frames: the stall limit is at least a second).
    camera.control("/__control/stall");
    const auto stalled_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);  // the stall lasts this long
    camera.control("/__control/resume");
    const bool after_stall = processes_again();
    const auto stall = std::chrono::steady_clock::now() - stalled_at;
    // The camera goes away and comes back.
    camera.stop();
    camera.start();
    const bool after_restart = processes_again();
    stop_.set();
    run.join();
    ASSERT_TRUE(running);
    EXPECT_TRUE(after_stall);
    EXPECT_TRUE(after_restart);
    EXPECT_LT(stall, 16s) << "a stall this long would have stopped it by the rule";
    EXPECT_EQ(console_.count(kFailures), 0u);
    EXPECT_EQ(console_.count(kStopped), 1u);
    EXPECT_FALSE(camera.sessions().empty()) << "the reader opened the camera again once it was back";
}

TEST_F(Loopback, OverRtspAUdpCameraWhoseStreamDiesStopsAtItsSixteenthMissingFrame) {
    TAVIK_REQUIRE_RTSP_CAMERA();
    RtspCamera camera;
    seed_camera([&](Record& c) { rtsp_camera(c, camera, "udp"); });
    auto d = make("cam-1");
    std::thread run([&] { d->start(); });
    const bool running = first_heartbeat(0);
    camera.stop();
    const auto died = std::chrono::steady_clock::now();
    const bool ended = eventually([&] { return console_.count(kStopped) == 1; });
    const auto lasted = std::chrono::steady_clock::now() - died;
    if (!ended) stop_.set();
    run.join();
    ASSERT_TRUE(running);
    EXPECT_TRUE(ended);
    EXPECT_EQ(console_.count(kFailures), 1u);
    // Sixteen missing frames of at least a second each.
    EXPECT_GE(lasted, 16s);
}

}  // namespace
}  // namespace tavik
