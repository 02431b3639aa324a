// The stream registry: holder counts with a recording reader factory, then real captures of a
// loopback MJPEG camera.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "sources/stream.hpp"
#include "tools/teststream/mjpeg_server.hpp"
#include "tests/sources/support.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/rtsp_camera.hpp"

namespace tavik {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Readers that write what happens to them into one log.
struct Log {
    std::vector<std::string> events;
    std::map<std::string, int> fail_start, fail_stop;  // url -> throw on this call
};

class RecordingReader final : public FrameReader {
public:
    RecordingReader(Log& log, std::string url, int buffer) : log_(log), url_(std::move(url)) {
        log_.events.push_back("open " + url_ + " buffer " + std::to_string(buffer));
    }
    void start() override {
        log_.events.push_back("start " + url_);
        if (log_.fail_start.count(url_)) throw Error("start failed");
    }
    std::shared_ptr<const cv::Mat> read() const override { return nullptr; }
    void stop() override {
        log_.events.push_back("stop " + url_);
        if (log_.fail_stop.count(url_)) throw Error("stop failed");
    }
    bool is_opened() const override { return url_.find("good") != std::string::npos; }
    double fps() const override { return 0; }

private:
    Log& log_;
    std::string url_;
};

Stream recording_registry(Log& log) {
    return Stream(
        [&log](const std::string& url, const Stream::CaptureRequest& request) {
            return std::make_shared<RecordingReader>(log, url, request.buffer_size);
        },
        false);
}

// One step of a registry script.
struct Step {
    enum Op { Get, Stop, ForceStop, StopAll, Status } op;
    std::string url;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;                   // reader events, in order
    std::vector<std::pair<std::string, int>> entries;  // registry afterwards: url, count
};

TEST(StreamRegistry, HolderCountsFollowTheScript) {
    using S = Step;
    const std::vector<Script> scripts = {
        {"same address shares one reader",
         {{S::Get, "a"}, {S::Get, "a"}},
         {"open a buffer 1", "start a"},
         {{"a", 2}}},
        {"first stop keeps the reader, second stops it",
         {{S::Get, "a"}, {S::Get, "a"}, {S::Stop, "a"}, {S::Stop, "a"}},
         {"open a buffer 1", "start a", "stop a"},
         {}},
        {"forced stop with three holders",
         {{S::Get, "a"}, {S::Get, "a"}, {S::Get, "a"}, {S::ForceStop, "a"}},
         {"open a buffer 1", "start a", "stop a"},
         {}},
        {"two spellings are two entries",
         {{S::Get, "rtsp://cam/x"}, {S::Get, "rtsp://cam/x?rtsptransport=tcp"}},
         {"open rtsp://cam/x buffer 1", "start rtsp://cam/x", "open rtsp://cam/x?rtsptransport=tcp buffer 1",
          "start rtsp://cam/x?rtsptransport=tcp"},
         {{"rtsp://cam/x", 1}, {"rtsp://cam/x?rtsptransport=tcp", 1}}},
        {"stop of an unknown address and stop_all on empty do nothing",
         {{S::Stop, "a"}, {S::ForceStop, "b"}, {S::StopAll, ""}},
         {},
         {}},
        {"stop_all stops in order of first get, then reopen",
         {{S::Get, "b"}, {S::Get, "a"}, {S::Get, "b"}, {S::StopAll, ""}, {S::Get, "b"}},
         {"open b buffer 1", "start b", "open a buffer 1", "start a", "stop b", "stop a", "open b buffer 1",
          "start b"},
         {{"b", 1}}},
        {"probe uses a reader of its own and leaves the entry",
         {{S::Get, "good"}, {S::Get, "good"}, {S::Status, "good"}},
         {"open good buffer 1", "start good", "open good buffer 0", "start good", "stop good"},
         {{"good", 2}}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        Log log;
        auto registry = recording_registry(log);
        registry.set_probe_wait(0ms);
        std::map<std::string, std::shared_ptr<FrameReader>> seen;
        for (const auto& step : script.steps) {
            switch (step.op) {
                case S::Get: {
                    auto reader = registry.get(step.url);
                    if (registry.count(step.url) > 1) {
                        EXPECT_EQ(reader, seen[step.url]) << "the same reader";
                    }
                    seen[step.url] = reader;
                    break;
                }
                case S::Stop: registry.stop(step.url); break;
                case S::ForceStop: registry.stop(step.url, true); break;
                case S::StopAll: registry.stop_all(); break;
                case S::Status: EXPECT_TRUE(registry.status(step.url)); break;
            }
        }
        EXPECT_EQ(log.events, script.events);
        std::vector<std::pair<std::string, int>> entries;
        for (const auto& url : registry.urls()) entries.emplace_back(url, registry.count(url));
        EXPECT_EQ(entries, script.entries);
    }
}

TEST(StreamRegistry, FailuresTravelAndLeaveTheRightEntries) {
    Log log;
    auto registry = recording_registry(log);
    log.fail_start["a"] = 1;
    EXPECT_THROW(registry.get("a"), Error);
    EXPECT_EQ(registry.count("a"), 0) << "a reader that failed to start is not registered";

    log.fail_start.clear();
    registry.get("x");
    registry.get("y");
    registry.get("z");
    log.fail_stop["y"] = 1;
    EXPECT_THROW(registry.stop_all(), Error);
    EXPECT_THAT(registry.urls(), ElementsAre("y", "z")) << "the pass ends at the failing reader";
    EXPECT_THROW(registry.stop("y"), Error);
    EXPECT_EQ(registry.count("y"), 1);
}

// Real captures of the loopback camera, with a short read time-out (an opening that fails, fails
// at once on loopback).
CaptureOptions quick_options() {
    CaptureOptions o;
    o.open_timeout = testing::kPatience;
    o.read_timeout = 1500ms;
    return o;
}

// For tests that a stream is read on its one session throughout: a read time-out that an RTSP
// test camera starved for a moment on a busy machine does not reach (that would be a reopen the
// test is not about).
CaptureOptions steady_options() {
    CaptureOptions o = quick_options();
    o.read_timeout = 6s;
    return o;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = testing::kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

TEST(StreamCapture, SharedReaderGivesWholeFreshFramesAndReopensAfterStop) {
    testing::MjpegServer camera;
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera.url());
    EXPECT_EQ(registry.get(camera.url()), reader);
    EXPECT_EQ(camera.connections(), 1) << "one capture for both holders";
    ASSERT_TRUE(reader->is_opened());
    EXPECT_GT(reader->fps(), 0.0);

    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    const auto held = reader->read();
    const cv::Mat copy = held->clone();
    EXPECT_EQ(held->size(), cv::Size(160, 120));
    EXPECT_EQ(held->type(), CV_8UC3);
    ASSERT_TRUE(eventually([&] { return reader->read() != held; })) << "newer frames arrive";
    std::this_thread::sleep_for(300ms);  // several more frames pass while `held` is kept
    EXPECT_EQ(cv::norm(*held, copy, cv::NORM_INF), 0.0) << "a frame a caller holds is never overwritten";

    registry.stop(camera.url());
    EXPECT_EQ(registry.count(camera.url()), 1);
    registry.stop(camera.url());
    EXPECT_TRUE(registry.urls().empty());
    EXPECT_EQ(reader->read(), nullptr) << "a stopped reader gives no frame";

    auto again = registry.get(camera.url());
    EXPECT_NE(again, reader);
    EXPECT_EQ(camera.connections(), 2) << "a new capture after the last stop";
    EXPECT_TRUE(eventually([&] { return again->read() != nullptr; }));
    registry.stop_all();
}

TEST(StreamCapture, AFrameKeptAsAPlainMatCopyIsNeverOverwritten) {
    // Callers may keep a cv::Mat copy of a frame (it shares the pixels) and drop the pointer.
    testing::MjpegServer camera;
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera.url());
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    cv::Mat kept;
    std::shared_ptr<const cv::Mat> first;
    {
        first = reader->read();
        kept = *first;
    }
    const cv::Mat copy = kept.clone();
    const cv::Mat* first_frame = first.get();
    first.reset();
    // Far more frames than the reader keeps buffers for pass while only `kept` holds the pixels.
    int fresh = 0;
    const cv::Mat* last = first_frame;
    ASSERT_TRUE(eventually([&] {
        auto f = reader->read();
        if (f && f.get() != last) ++fresh, last = f.get();
        return fresh >= 12;
    }));
    EXPECT_EQ(cv::norm(kept, copy, cv::NORM_INF), 0.0) << "the pixels of a kept frame were overwritten";
    registry.stop_all();
}

TEST(StreamCapture, TheFrameRateIsPassedOnAsTheCaptureGivesIt) {
    // A high rate is a rate all the same (the frame loop caps it); only a missing one reads 0.
    testing::TempDir dir;
    const auto path = (dir.path() / "fast.mkv").string();
    {
        cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 1000.0,
                               cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 5; ++i) writer.write(testing::MjpegServer::picture(i, cv::Size(64, 48)));
    }
    auto options = quick_options();
    options.allow_files = true;
    CaptureReader reader(path, options);
    ASSERT_TRUE(reader.is_opened());
    EXPECT_DOUBLE_EQ(reader.fps(), 1000.0);
}

TEST(StreamCapture, ProbeOpensItsOwnConnectionBesideTheRegisteredReader) {
    testing::MjpegServer camera;
    Stream registry(Stream::capture_factory(quick_options()), false);
    registry.set_probe_wait(200ms);
    auto reader = registry.get(camera.url());
    EXPECT_TRUE(registry.status(camera.url()));
    EXPECT_EQ(camera.connections(), 2);
    EXPECT_EQ(registry.count(camera.url()), 1);
    EXPECT_EQ(registry.get(camera.url()), reader);
    registry.stop_all();
}

TEST(StreamCapture, EachCaptureOpensWithItsOwnFfmpegOptionsAndNoneOutlivesIt) {
    // FFmpeg's HTTP client sends the user agent it is given: the camera sees which options
    // each connection was opened with. A capture without options of its own opens with what
    // the process was given.
    ::setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", "user_agent;given", 1);
    testing::MjpegServer camera;
    Stream registry(Stream::capture_factory(quick_options()), false);
    registry.set_probe_wait(50ms);
    struct Row {
        bool probe;
        const char* options;
        const char* agent;
    };
    const std::vector<Row> rows = {
        {true, "user_agent;first", "first"}, {true, "", "given"},   {true, "user_agent;second", "second"},
        {true, "user_agent;second", "second"}, {false, "", "given"}, {false, "user_agent;third", "third"},
    };
    std::size_t opened = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.options) + (row.probe ? " probe" : " reader"));
        if (row.probe)
            registry.status(camera.url(), row.options);
        else
            registry.get(camera.url() + "?n=" + std::to_string(opened), row.options);
        const auto requests = camera.requests();
        ASSERT_EQ(requests.size(), ++opened);
        EXPECT_THAT(requests.back(), ::testing::HasSubstr(std::string("User-Agent: ") + row.agent + "\r\n"));
    }
    registry.stop_all();
}

TEST(StreamCapture, ProbeOfAnAddressThatNeverOpens) {
    Stream registry(Stream::capture_factory(quick_options()), false);
    registry.set_probe_wait(50ms);
    std::string closed_port;
    {
        testing::MjpegServer gone;  // its port is free again once it is gone
        closed_port = gone.url();
    }
    const std::vector<std::string> addresses = {closed_port, ""};
    for (const auto& url : addresses) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(registry.status(url));
        auto reader = registry.get(url);  // registered all the same, and gives no frame
        EXPECT_FALSE(reader->is_opened());
        EXPECT_EQ(reader->read(), nullptr);
        EXPECT_EQ(registry.count(url), 1);
    }
    registry.stop_all();
}

TEST(StreamCapture, AStreamThatDiesGivesNoFrameAndCostsNoCpu) {
    testing::MjpegServer camera;
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera.url());
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    camera.kill();
    EXPECT_TRUE(eventually([&] { return reader->read() == nullptr; })) << "no frame after the stream died";

    // The reader keeps failing now; it must wait between tries, not spin.
    const double before = cpu_seconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_seconds() - before, 0.2);
    EXPECT_EQ(reader->read(), nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    registry.stop(camera.url());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "stop returns within the read time-out";
}

// A camera address that takes every connection and closes it at once, noting when each came: a
// stream that stays broken.
class ClosingListener {
public:
    ClosingListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!done_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                {
                    std::lock_guard lock(mutex_);
                    times_.push_back(std::chrono::steady_clock::now());
                }
                ::close(c);
            }
        });
    }
    ~ClosingListener() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cam.mjpg"; }
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::thread thread_;
};

// A stream that stays broken is opened again after pauses that grow up to 4 s, and no further:
// it never hammers the camera, nor gives up on it for longer.
TEST(StreamCapture, AStreamThatStaysBrokenIsTriedAgainAfterPausesGrowingUpTo4s) {
    ClosingListener camera;
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera.url());
    // Enough tries to see the pause reach its cap and stay there twice.
    constexpr std::size_t kTries = 9;
    // A pause past the cap (with room for a busy machine) ends the wait early.
    constexpr auto kTooLong = 6500ms;
    const auto enough = [&] {
        const auto t = camera.times();
        return t.size() >= kTries || (!t.empty() && std::chrono::steady_clock::now() - t.back() > kTooLong);
    };
    ASSERT_TRUE(eventually(enough, 120s)) << camera.times().size();
    registry.stop_all();
    const auto times = camera.times();
    ASSERT_GE(times.size(), kTries) << "a pause went on past " << kTooLong.count() << " ms";
    std::vector<double> gaps;  // seconds between one try and the next
    for (std::size_t i = 1; i < kTries; ++i)
        gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
    const std::string shown = ::testing::PrintToString(gaps);
    // Reaching 4 s: the last tries come about 4 s apart ...
    for (std::size_t i = kTries - 3; i < kTries - 1; ++i) EXPECT_GE(gaps[i], 3.9) << i << ": " << shown;
    // ... and no more: a pause that went on growing would be 8 s and more by now (a busy
    // machine only adds a little to each).
    for (std::size_t i = kTries - 3; i < kTries - 1; ++i)
        EXPECT_LT(gaps[i], std::chrono::duration<double>(kTooLong).count()) << i << ": " << shown;
    // The first pauses are short: a stream that comes back soon is read again soon.
    EXPECT_LT(gaps[1], 2.0) << shown;
}

// Pictures that show when they were made: 40-ms ticks since `began`, the units in blue and the
// hundreds in green (steps of 20, so JPEG's rounding never changes a hundred).
struct TickedPictures {
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    int tick_now() const { return static_cast<int>((std::chrono::steady_clock::now() - began) / 40ms); }
    testing::MjpegServer::Painter painter() const {
        return [this](int, cv::Size size) {
            const int t = tick_now();
            return cv::Mat(size, CV_8UC3, cv::Scalar(30 + t % 100 * 2, 20 + t / 100 % 10 * 20, 128));
        };
    }
    // How many ticks ago the picture was made (its tick is known modulo 1000: 40 s).
    int age_of(const cv::Mat& m) const {
        const cv::Scalar c = cv::mean(m);
        const int tick = static_cast<int>(std::lround((c[0] - 30) / 2)) +
                         100 * static_cast<int>(std::lround((c[1] - 20) / 20));
        return ((tick_now() - tick) % 1000 + 1000) % 1000;
    }
};

TEST(StreamCapture, AnMjpegStreamThatChangesItsPictureSizeGoesOnAtEachNewSize) {
    // FFmpeg's decoder would go on making pictures of the first size (garbled ones when the
    // stream shrinks); the reader decodes each picture at its own size, on the same connection.
    testing::MjpegServer camera(20, testing::MjpegServer::video_pictures(testing::asset("video/vtest.avi").string(), 20));
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera.url());
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    EXPECT_EQ(reader->read()->size(), cv::Size(768, 576));
    for (const cv::Size size : {cv::Size(384, 288), cv::Size(1024, 768)}) {
        SCOPED_TRACE(size);
        camera.resize(size);
        ASSERT_TRUE(eventually([&] { return reader->read() && reader->read()->size() == size; }))
            << "still " << reader->read()->size();
        // Each picture whole: the served picture's own pixels (JPEG's rounding aside).
        const auto got = reader->read();
        double best = 1e9;
        for (const auto& jpeg : testing::MjpegServer::video_pictures(testing::asset("video/vtest.avi").string(), 20)) {
            cv::Mat served;
            cv::resize(cv::imdecode(jpeg, cv::IMREAD_COLOR), served, size, 0, 0, cv::INTER_AREA);
            best = std::min(best, cv::norm(*got, served, cv::NORM_L1) / static_cast<double>(served.total() * 3));
        }
        EXPECT_LT(best, 4.0) << "the picture is not one the camera sent";
    }
    EXPECT_EQ(camera.connections(), 1);
    registry.stop_all();
}

TEST(StreamCapture, AnRtspH264StreamThatChangesItsPictureSizeGoesOnAtEachNewSize) {
    // A camera whose encoder starts again at another size, its parameter sets in the stream:
    // the capture would go on converting pictures at the first size (a shrunk one garbled), so
    // the reader decodes each picture at its own size, on the same session, over either transport.
    TAVIK_REQUIRE_RTSP_CAMERA();
    for (const std::string transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        testing::RtspFootage footage;
        auto& camera = footage.camera;
        Stream registry(Stream::capture_factory(steady_options()), false);
        auto reader = registry.get(camera.url(), "rtsp_transport;" + transport);
        ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
        EXPECT_EQ(reader->read()->size(), cv::Size(768, 576));
        for (const cv::Size size : {cv::Size(384, 288), cv::Size(1024, 768)}) {
            SCOPED_TRACE(size);
            camera.control("/__control/resize?width=" + std::to_string(size.width) +
                           "&height=" + std::to_string(size.height));
            ASSERT_TRUE(eventually([&] { return reader->read() && reader->read()->size() == size; }))
                << "still " << reader->read()->size();
            // Each picture whole: one the camera sent (the encoder's losses aside).
            EXPECT_LT(footage.distance(*reader->read()), 8.0) << "the picture is not one the camera sent";
        }
        EXPECT_EQ(camera.sessions(), std::vector<std::string>{transport}) << "read on the one session";
        registry.stop_all();
    }
}

TEST(StreamCapture, AfterABurstOfGarbageOverRtspTheReaderGivesWholePicturesAgainOnItsSession) {
    // Coded pictures whose data no decoder takes for two seconds: once the camera's next key
    // picture comes, the reader's pictures are the camera's own again.
    TAVIK_REQUIRE_RTSP_CAMERA();
    testing::RtspFootage footage;
    auto& camera = footage.camera;
    Stream registry(Stream::capture_factory(steady_options()), false);
    auto reader = registry.get(camera.url(), "rtsp_transport;tcp");
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    camera.control("/__control/garbage?on=1");
    std::this_thread::sleep_for(2s);  // the burst lasts this long
    camera.control("/__control/garbage?on=0");
    const auto back = std::chrono::steady_clock::now();
    double last = 1e9;
    EXPECT_TRUE(eventually([&] {
        const auto f = reader->read();
        return f && (last = footage.distance(*f)) < 8.0 && std::chrono::steady_clock::now() - back > 1500ms;
    })) << "the latest picture is " << last << " from the camera's";
    EXPECT_EQ(camera.sessions(), std::vector<std::string>{"tcp"}) << "read on the one session";
    registry.stop_all();
}

TEST(StreamCapture, PicturesOnlyFfmpegReadsAreReadByItAndGrowingOnesOpenTheCaptureAgain) {
    // Pictures with two bytes before their JPEG start: FFmpeg's decoder reads them, the reader's
    // own does not, so FFmpeg decodes them. After the stream grows FFmpeg repeats the last
    // picture of the old size: the unchanged picture makes the reader open the capture again.
    std::vector<std::vector<uchar>> pictures;
    for (int n = 0; n < 40; ++n) {
        pictures.emplace_back();
        cv::imencode(".jpg", testing::MjpegServer::picture(n, {160, 120}), pictures.back());
        pictures.back().insert(pictures.back().begin(), {'\r', '\n'});
    }
    testing::MjpegServer camera(20, pictures);
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera.url());
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    EXPECT_EQ(reader->read()->size(), cv::Size(160, 120));
    const auto first = reader->read();
    EXPECT_TRUE(eventually([&] { return reader->read() != first; })) << "new pictures keep coming";
    const int connections = camera.connections();
    camera.resize({320, 240});
    const auto resized = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return camera.connections() > connections; }));
    // Half a second of the same picture (the stall limit), and the time a connection takes on a
    // busy machine.
    const auto reopened = std::chrono::steady_clock::now() - resized;
    EXPECT_LT(reopened, 1750ms) << "opened again after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(reopened).count() << " ms";
    ASSERT_TRUE(eventually([&] { return reader->read() && reader->read()->size() == cv::Size(320, 240); }))
        << "still " << reader->read()->size();
    EXPECT_EQ(camera.connections(), connections + 1) << "opened again once";
    registry.stop_all();
}

TEST(StreamCapture, PicturesLargerThanTheReaderTakesAreDroppedWithOneLineAndNotHandedToFfmpeg) {
    // An MJPEG camera whose first 20 pictures are larger than the reader takes (8208x4400, over
    // 8192x4320 pixels), then 10 ordinary ones, over and over. FFmpeg's decoder would take the
    // large ones, so the stream must not go to it for want of pictures decoded here.
    std::vector<std::vector<uchar>> pictures(30);
    cv::imencode(".jpg", cv::Mat(4400, 8208, CV_8UC3, cv::Scalar(60, 60, 60)), pictures[0]);
    for (int n = 1; n < 20; ++n) pictures[n] = pictures[0];
    for (int n = 20; n < 30; ++n) cv::imencode(".jpg", testing::MjpegServer::picture(n, {160, 120}), pictures[n]);
    std::mutex mutex;
    std::vector<std::string> lines;
    console::set_mirror([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    {
        testing::MjpegServer camera(20, pictures);
        Stream registry(Stream::capture_factory(quick_options()), false);
        auto reader = registry.get(camera.url());
        // More new frames than one round of ordinary pictures: the large ones came twice.
        std::shared_ptr<const cv::Mat> held;
        int frames = 0;
        std::vector<cv::Size> other_sizes;
        EXPECT_TRUE(eventually([&] {
            for (int n = 0; n < 10; ++n) {
                const auto frame = reader->read();
                if (frame && frame != held) {
                    held = frame;
                    ++frames;
                    if (frame->size() != cv::Size(160, 120)) other_sizes.push_back(frame->size());
                }
                std::this_thread::sleep_for(2ms);
            }
            return frames > 15;
        })) << frames << " frames";
        EXPECT_THAT(other_sizes, ::testing::IsEmpty());
        EXPECT_EQ(camera.connections(), 1) << "the stream was opened again";
        registry.stop_all();
    }
    console::set_mirror(nullptr);
    const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[!] The stream's pictures (8208x4400) are larger than the reader takes; they are dropped") !=
               std::string::npos;
    });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(lines);
}

// Follows a reader's frames from a thread of its own: how many new ones came, and the longest
// time one was the newest (or none was there) once the first had come.
class FrameWatch {
public:
    explicit FrameWatch(std::shared_ptr<FrameReader> reader)
        : reader_(std::move(reader)), thread_([this](std::stop_token stop) { watch(stop); }) {}
    ~FrameWatch() { thread_.request_stop(); }

    int frames() const { return frames_; }
    std::chrono::milliseconds longest_hold() const {
        std::lock_guard lock(mutex_);
        return longest_;
    }
    std::chrono::milliseconds since_last() const {
        std::lock_guard lock(mutex_);
        if (frames_ == 0) return {};
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_);
    }
    void reset_longest() {
        std::lock_guard lock(mutex_);
        longest_ = {};
    }

private:
    void watch(std::stop_token stop) {
        std::shared_ptr<const cv::Mat> held;
        while (!stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            const auto frame = reader_->read();
            {
                std::lock_guard lock(mutex_);
                if (frames_ > 0)
                    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_));
                if (frame && frame != held) {
                    held = frame;
                    last_ = now;
                    ++frames_;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::shared_ptr<FrameReader> reader_;
    mutable std::mutex mutex_;
    std::atomic<int> frames_{0};
    std::chrono::steady_clock::time_point last_;
    std::chrono::milliseconds longest_{0};
    std::jthread thread_;
};

// How long the frame loop lets a picture stand at 10 or 20 frames a second before it counts the
// frame as missing (five frame intervals, at least a second).
constexpr auto kFrameLoopStall = 1s;

TEST(StreamCapture, AStillSceneGivesAFrameForEveryPictureAndIsNeverOpenedAgain) {
    // Cameras that see nothing move: the same JPEG over and over, and H.264 whose pictures after
    // the key one are all skips, over RTSP tcp and udp. A minute of each, side by side: every
    // picture is a new frame, never one missing for the frame loop, on the one connection.
    testing::MjpegServer mjpeg(10, {160, 120}, [](int, cv::Size size) { return testing::MjpegServer::picture(7, size); });
    TAVIK_REQUIRE_RTSP_CAMERA();
    testing::RtspCamera rtsp({.frames = 1, .credentials = false, .extra = {"--key-interval", "100", "--quantizer", "30"}});
    Stream mjpeg_streams(Stream::capture_factory(quick_options()), false);
    Stream tcp_streams(Stream::capture_factory(quick_options()), false);
    Stream udp_streams(Stream::capture_factory(quick_options()), false);
    const std::map<std::string, std::shared_ptr<FrameReader>> readers = {
        {"mjpeg", mjpeg_streams.get(mjpeg.url())},
        {"tcp", tcp_streams.get(rtsp.url(), "rtsp_transport;tcp")},
        {"udp", udp_streams.get(rtsp.url(), "rtsp_transport;udp")}};
    std::map<std::string, std::unique_ptr<FrameWatch>> watches;
    for (const auto& [name, reader] : readers) {
        ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; })) << name;
        watches[name] = std::make_unique<FrameWatch>(reader);
    }
    const auto began = std::chrono::steady_clock::now();
    for (auto& [name, watch] : watches) ASSERT_TRUE(eventually([&] { return watch->frames() > 0; })) << name;
    for (auto& [name, watch] : watches) watch->reset_longest();
    while (std::chrono::steady_clock::now() - began < 60s) std::this_thread::sleep_for(100ms);
    for (const auto& [name, watch] : watches) {
        SCOPED_TRACE(name);
        EXPECT_LT(watch->longest_hold(), kFrameLoopStall) << "a frame went missing";
        EXPECT_GE(watch->frames(), 60 * 10 / 2) << "fewer frames than pictures sent";
    }
    EXPECT_EQ(mjpeg.connections(), 1) << "the MJPEG camera was opened again";
    auto sessions = rtsp.sessions();
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(sessions, (std::vector<std::string>{"tcp", "udp"})) << "an RTSP session was set up again";
    watches.clear();
    for (auto* streams : {&mjpeg_streams, &tcp_streams, &udp_streams}) streams->stop_all();
}

TEST(StreamCapture, AfterALostKeyPictureNothingIsGivenOutUntilTheNextKeyPicture) {
    // The pictures after a lost key picture refer to one the reader never got: the decoder
    // gives them smeared, unflagged. None is given out; the next key picture (three seconds on)
    // is, on the same session. A still scene: no scene cut brings a key picture of its own.
    TAVIK_REQUIRE_RTSP_CAMERA();
    testing::RtspFootage footage{.options = {.frames = 1, .credentials = false, .extra = {"--key-interval", "30"}}};
    auto& camera = footage.camera;
    Stream registry(Stream::capture_factory(steady_options()), false);
    auto reader = registry.get(camera.url(), "rtsp_transport;tcp");
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    FrameWatch watch(reader);
    ASSERT_TRUE(eventually([&] { return watch.frames() >= 5; }));
    camera.control("/__control/losekey");
    ASSERT_TRUE(eventually([&] { return camera.status()["keys_lost"] == 1; }));
    const int at_loss = watch.frames();
    // Frames come again after the next key picture.
    ASSERT_TRUE(eventually([&] { return watch.frames() >= at_loss + 5; }));
    EXPECT_GE(watch.longest_hold(), 2s) << "pictures after the lost key picture were given out";
    EXPECT_LT(footage.distance(*reader->read()), 8.0) << "the picture is not one the camera sent";
    EXPECT_EQ(camera.sessions(), std::vector<std::string>{"tcp"}) << "read on the one session";
    registry.stop_all();
}

TEST(StreamCapture, AStreamThatGoesOnWithoutPicturesIsOpenedAgain) {
    // After its pictures the camera sends units that are no pictures (parameter sets, filler).
    // FFmpeg's parser behind the capture holds such units back until a picture starts, so the
    // capture's read waits: at its time-out the reader opens the stream again.
    TAVIK_REQUIRE_RTSP_CAMERA();
    testing::RtspFootage footage;
    auto& camera = footage.camera;
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera.url(), "rtsp_transport;tcp");
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    FrameWatch watch(reader);
    ASSERT_TRUE(eventually([&] { return watch.frames() >= 3; }));
    camera.control("/__control/blank?on=1");
    const auto blanked = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return camera.sessions().size() >= 2; }));
    const auto reopened = std::chrono::steady_clock::now() - blanked;
    // The read time-out, and the time an RTSP session takes to set up on loopback on a busy machine.
    EXPECT_LT(reopened, quick_options().read_timeout + 1750ms) << "opened again after " << std::chrono::duration_cast<std::chrono::milliseconds>(reopened).count()
                                << " ms";
    camera.control("/__control/blank?on=0");
    const int before = watch.frames();
    EXPECT_TRUE(eventually([&] { return watch.frames() > before + 3; })) << "no pictures once the camera sends them again";
    EXPECT_EQ(camera.sessions().size(), 2u);
    registry.stop_all();
}

TEST(StreamCapture, AStreamWhosePacketsNeverGiveAPictureGoesBackToTheCapturesDecoder) {
    // From the start pictures that refer to a key picture that never comes (the key pictures
    // turned into filler): after its first 600 packets without a picture the reader hands the
    // stream to FFmpeg's decoder behind the capture (opened again), which reads its pictures
    // once they come.
    TAVIK_REQUIRE_RTSP_CAMERA();
    testing::RtspCamera camera({.frames = 20, .fps = 50, .credentials = false,
                                .extra = {"--resize-at", "0", "--resize", "160x120"}});
    camera.control("/__control/nokey?on=1");
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera.url(), "rtsp_transport;tcp");
    ASSERT_TRUE(eventually([&] { return camera.sessions().size() >= 2; })) << "never handed to the capture's decoder";
    EXPECT_EQ(reader->read(), nullptr);
    camera.control("/__control/nokey?on=0");
    EXPECT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    registry.stop_all();
}

TEST(StreamCapture, ABurstOfUndecodablePicturesNeverPutsTheReaderBehindItsStream) {
    TickedPictures ticks;
    testing::MjpegServer camera(25, {160, 120}, ticks.painter());
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera.url());
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    // Three seconds of parts that are no pictures: the reader has no frame meanwhile.
    camera.send_garbage(true);
    EXPECT_TRUE(eventually([&] { return reader->read() == nullptr; }));
    const auto burst_ends = ticks.tick_now() + 75;
    ASSERT_TRUE(eventually([&] { return ticks.tick_now() >= burst_ends; }));
    camera.send_garbage(false);
    // Pictures come back at once, and they are the stream's current ones, not pictures that
    // queued up while the reader paused.
    std::shared_ptr<const cv::Mat> back;
    ASSERT_TRUE(eventually([&] { return (back = reader->read()) != nullptr; }, 10s));
    int lag = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const auto f = reader->read();
            if (!f) return false;
            lag = ticks.age_of(*f);
            return lag <= 25;
        },
        10s))
        << "the reader is " << lag * 40 << " ms behind its stream";
    EXPECT_EQ(camera.connections(), 1) << "a stream that still delivers is never opened again";
    registry.stop_all();
}

TEST(StreamCapture, AStreamThatStallsOrDiesAndComesBackIsReadAgain) {
    // A stall past the read time-out ends the capture; so does a camera that goes away. Either
    // way the reader opens it again and reads on once the camera is back.
    auto camera = std::make_unique<testing::MjpegServer>(20);
    const int port = camera->port();
    Stream registry(Stream::capture_factory(quick_options()), false);
    auto reader = registry.get(camera->url());
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    camera->stall();
    ASSERT_TRUE(eventually([&] { return reader->read() == nullptr; })) << "the read time-out ended the capture";
    camera->resume();
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; })) << "no frame after the stall";

    camera.reset();  // gone, and back on the same port
    ASSERT_TRUE(eventually([&] { return reader->read() == nullptr; }));
    camera = std::make_unique<testing::MjpegServer>(20, cv::Size{160, 120}, testing::MjpegServer::Painter{}, port);
    EXPECT_TRUE(eventually([&] { return reader->read() != nullptr; })) << "no frame after the camera came back";
    registry.stop_all();
}

TEST(StreamCapture, StoppingAStalledStreamReturnsAtOnceAndItsReaderLetsGoByItself) {
    testing::MjpegServer camera;
    auto options = quick_options();
    options.read_timeout = 8s;  // how long a read of the stalled stream holds the reading thread
    Stream registry(Stream::capture_factory(options), false);
    auto reader = registry.get(camera.url());
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    camera.stall();
    // No new frame for a while: the reading thread sits in a read that gets nothing.
    auto last = reader->read();
    int unchanged = 0;
    ASSERT_TRUE(eventually([&] {
        auto now = reader->read();
        unchanged = now == last ? unchanged + 1 : 0;
        last = now;
        return unchanged >= 10;
    }));

    const auto t0 = std::chrono::steady_clock::now();
    registry.stop(camera.url());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "stop must not wait for the stalled read";
    EXPECT_EQ(reader->read(), nullptr);
    EXPECT_TRUE(registry.urls().empty());
    // The thread is still in the read: a process ending now must not tear its libraries down.
    EXPECT_FALSE(join_reader_threads(0ms));
    // The thread ends by itself once the read gives up, and the capture closes its connection.
    EXPECT_TRUE(eventually([&] { return camera.open_connections() == 0; }));
    EXPECT_TRUE(join_reader_threads(testing::kPatience));
}

TEST(StreamCapture, ALocalFilePlaysAtItsRateOnlyWhenFilesAreAllowed) {
    const auto video = testing::asset("video/vtest.avi").string();
    Stream strict(Stream::capture_factory(quick_options()), false);
    EXPECT_THROW(strict.get(video), ValueError);

    auto options = quick_options();
    options.allow_files = true;
    Stream registry(Stream::capture_factory(options), false);
    const auto opened = std::chrono::steady_clock::now();
    auto reader = registry.get(video);
    ASSERT_TRUE(reader->is_opened());
    EXPECT_DOUBLE_EQ(reader->fps(), 10.0);
    ASSERT_TRUE(eventually([&] { return reader->read() != nullptr; }));
    EXPECT_EQ(reader->read()->size(), cv::Size(768, 576));
    // Played at 10 frames a second, not as fast as it decodes: each frame comes at least
    // 100 ms after the one before, however slow the machine, so n frames take (n - 1) x 100 ms
    // from the opening at the least. And frames keep coming.
    std::set<const cv::Mat*> seen;
    std::vector<std::shared_ptr<const cv::Mat>> kept;  // no buffer is reused while counted
    ASSERT_TRUE(eventually(
        [&] {
            if (auto f = reader->read(); f && seen.insert(f.get()).second) kept.push_back(f);
            return seen.size() >= 10;
        },
        60s))
        << seen.size() << " frames";
    EXPECT_GE(std::chrono::steady_clock::now() - opened, (seen.size() - 1) * 100ms);
    registry.stop_all();
}

TEST(StreamAddress, OnlyCameraSchemesOpenAndMessagesHideTheAddress) {
    struct Row {
        const char* url;
        bool allowed;
        bool allowed_with_files;
    };
    const std::vector<Row> rows = {
        {"rtsp://user:secret@cam/stream", true, true},
        {"RTSPS://cam/stream", true, true},
        {"http://127.0.0.1:8080/cam.mjpg?rtsptransport=tcp", true, true},
        {"https://cam/x", true, true},
        {"rtmp://cam/live", true, true},
        {"", true, true},
        {"file:///etc/passwd", false, true},
        {"/etc/passwd", false, true},
        {"concat:http://a|http://b", false, false},
        {"data:text/plain,secret", false, false},
        {"subfile,,start,0,end,10,,:/etc/passwd", false, true},
        {"pipe:0", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        for (bool files : {false, true}) {
            const bool expected = files ? row.allowed_with_files : row.allowed;
            if (expected) {
                EXPECT_NO_THROW(check_stream_address(row.url, files));
                continue;
            }
            try {
                check_stream_address(row.url, files);
                ADD_FAILURE() << "accepted";
            } catch (const ValueError& e) {
                EXPECT_EQ(std::string(e.what()).find("passwd"), std::string::npos) << e.what();
                EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
            }
        }
    }
    Stream registry(Stream::capture_factory(quick_options()), false);
    EXPECT_THROW(registry.get("file:///etc/passwd"), ValueError);
    EXPECT_TRUE(registry.urls().empty());
}

}  // namespace
}  // namespace tavik
