// What a camera costs by the kind of stream it sends: the same footage (vtest.avi from frame 440,
// 100 frames in a loop at 10 fps) from the MJPEG test camera (tavik-teststream, over HTTP) and
// from the RTSP test camera (tavik-rtspstream, H.264 over interleaved TCP), and the same footage
// scaled to 1920x1080 at 25 fps over RTSP when a file of it is given (TAVIK_BENCH_1080P; bench/
// run.sh makes it with ffmpeg). Per camera:
//  - the stream reader alone, in a process of its own (this program with --read-camera): the CPU
//    it takes per frame and as a share of a core, the pictures it delivers per second, and the
//    process's memory before and after it read the camera;
//  - a real Detector with the NanoDet model reading the camera through the real reader, frame by
//    frame beside a bare net.forward() of the same model (as the pipeline bench does): the whole
//    frame over the bare forward, p50 and p99, with the camera's decoding going on beside it.
//
//   TAVIK_BIN_DIR=build build/bench/detector/detector_camera_cost_bench
// Needs tools/fetch-assets.sh.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>
#include <opencv2/videoio.hpp>

#include "bench/detector/rig.hpp"
#include "bench/detector/whole_vs_forward.hpp"
#include "bench/procstat.hpp"
#include "sources/frame_reader.hpp"
#include "sources/stream.hpp"
#include "tests/support/rtsp_camera.hpp"
#include "tests/support/served_program.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavik;
using namespace tavik::bench;

std::filesystem::path asset(const char* relative) { return std::filesystem::path(TAVIK_SOURCE_TREE) / "assets" / relative; }

constexpr auto kDecodeSample = 15s;
constexpr int kFramesWanted = 200;

// --read-camera URL FFMPEG_OPTIONS SECONDS: reads the camera with the real reader and prints what
// it cost as one JSON object.
int read_camera(const std::string& url, const std::string& ffmpeg_options, double seconds) {
    const pid_t self = ::getpid();
    const double rss_before = status_mib(self, "VmRSS");
    auto reader = Stream::capture_factory()(url, Stream::CaptureRequest{1, ffmpeg_options});
    if (!reader->is_opened()) {
        std::printf("{\"error\": \"the camera did not open\"}\n");
        return 1;
    }
    reader->start();
    // Past the first pictures (the decoder's set-up) before sampling.
    const auto waited = Steady::now();
    while (!reader->read() && Steady::now() - waited < 60s) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(2s);
    const double load_before = load_average();
    const double cpu_before = cpu_seconds(self);
    const auto t0 = Steady::now();
    auto last = reader->read();
    int frames = 0;
    // Each new picture is a new object (see the reader); polled far faster than 25 fps.
    while (Steady::now() - t0 < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(2ms);
        auto frame = reader->read();
        if (frame && frame != last) ++frames;
        if (frame) last = std::move(frame);
    }
    const double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
    const double cpu = cpu_seconds(self) - cpu_before;
    const double rss_after = status_mib(self, "VmRSS");
    const double load = (load_before + load_average()) / 2;
    last.reset();
    reader->stop();
    join_reader_threads(10s);
    std::printf("{\"frames\": %d, \"seconds\": %.3f, \"cpu_s\": %.4f, \"rss_before_mib\": %.2f, "
                "\"rss_after_mib\": %.2f, \"load\": %.2f}\n",
                frames, elapsed, cpu, rss_before, rss_after, load);
    return 0;
}

// One camera program on a loopback port, serving the footage.
struct Camera {
    tavik::testing::ServedProgram program{"test camera"};
    std::string url, ffmpeg_options, protocol;
    double fps = 10;

    explicit Camera(int kind) {
        const char* bin = std::getenv("TAVIK_BIN_DIR");
        const std::string dir = std::string(bin ? bin : ".") + "/tools/teststream/";
        std::string video = asset("video/vtest.avi").string();
        std::string start = "440";
        if (kind == 2) {
            const char* big = std::getenv("TAVIK_BENCH_1080P");
            video = big ? big : "";
            start = "0";
            fps = 25;
        }
        const std::vector<std::string> footage = {"--video", video, "--start", start, "--frames", "100",
                                                  "--fps", std::to_string(static_cast<int>(fps)), "--watch-stdin"};
        std::vector<std::string> argv = {kind == 0 ? dir + "tavik-teststream" : tavik::testing::RtspCamera::program()};
        argv.insert(argv.end(), footage.begin(), footage.end());
        program.start(argv);
        if (kind == 0) {
            url = "http://127.0.0.1:" + std::to_string(program.port()) + "/cam.mjpg";
        } else {
            url = "rtsp://127.0.0.1:" + std::to_string(program.port()) + "/cam";
            ffmpeg_options = "rtsp_transport;tcp";
            protocol = "tcp";
        }
    }
};

// The reader alone, in a fresh process of this program: its figures, or null.
Record decode_alone(const Camera& camera) {
    const std::string command = "'/proc/" + std::to_string(::getpid()) + "/exe' --read-camera '" + camera.url +
                                "' '" + camera.ffmpeg_options + "' " +
                                std::to_string(std::chrono::duration<double>(kDecodeSample).count());
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return nullptr;
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    const Record r = Record::parse(out, nullptr, false);
    return r.is_object() && r.contains("frames") ? r : Record(nullptr);
}

// The real reader, with a call after each read that gave a picture (the timing of the frames).
class TimedReader final : public FrameReader {
public:
    TimedReader(std::shared_ptr<FrameReader> real, std::function<void(std::size_t)> on_read)
        : real_(std::move(real)), on_read_(std::move(on_read)) {}
    void start() override { real_->start(); }
    std::shared_ptr<const cv::Mat> read() const override {
        auto frame = real_->read();
        if (frame) on_read_(reads_++);
        return frame;
    }
    void stop() override { real_->stop(); }
    bool is_opened() const override { return real_->is_opened(); }
    double fps() const override { return real_->fps(); }

private:
    std::shared_ptr<FrameReader> real_;
    std::function<void(std::size_t)> on_read_;
    mutable std::size_t reads_ = 0;
};

void BM_CameraCost(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const auto path = asset("models/nanodet-coco.onnx");
    if (!std::filesystem::exists(path) || !std::filesystem::exists(asset("video/vtest.avi"))) {
        state.SkipWithError("run tools/fetch-assets.sh first");
        return;
    }
    if (kind > 0 && !tavik::testing::RtspCamera::available()) {
        state.SkipWithError("tavik-rtspstream was not built");
        return;
    }
    if (kind == 2 && (!std::getenv("TAVIK_BENCH_1080P") || !std::filesystem::exists(std::getenv("TAVIK_BENCH_1080P")))) {
        state.SkipWithError("no 1080p footage (TAVIK_BENCH_1080P; bench/run.sh makes it)");
        return;
    }
    auto model = Model::load(path);
    cv::dnn::Net bare = cv::dnn::readNetFromONNX(path.string());
    bare.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    bare.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    std::vector<cv::Mat> blobs;
    {
        cv::VideoCapture video(asset("video/vtest.avi").string(), cv::CAP_FFMPEG);
        auto maker = model->clone();
        cv::Mat frame;
        while (blobs.size() < 20 && video.read(frame)) blobs.push_back(maker->preprocess(frame, 640).clone());
    }

    for (auto _ : state) {
        Camera camera(kind);
        const Record alone = decode_alone(camera);
        if (alone.is_null()) {
            state.SkipWithError("the reader alone read nothing");
            return;
        }
        const double seconds = alone["seconds"].get<double>();
        const double frames = alone["frames"].get<double>();
        const double cpu = alone["cpu_s"].get<double>();
        state.counters["decode_fps"] = frames / seconds;
        state.counters["decode_fps_target"] = camera.fps;
        state.counters["decode_cpu_pct"] = 100.0 * cpu / seconds;
        state.counters["decode_ms_per_frame"] = frames > 0 ? 1000.0 * cpu / frames : 0;
        state.counters["rss_before_mib"] = alone["rss_before_mib"].get<double>();
        state.counters["rss_after_mib"] = alone["rss_after_mib"].get<double>();
        state.counters["decode_load"] = alone["load"].get<double>();

        Record record = people_camera({{"stream_url", camera.url}, {"stream_protocol", camera.protocol.empty() ? "udp" : camera.protocol}});
        Rig rig(std::move(record), model, {}, camera.fps);
        WholeVsForward timing(bare, blobs, kFramesWanted, rig.stop);
        const auto on_read = [&](std::size_t n) { timing.on_read(n); };
        auto factory = Stream::capture_factory();
        rig.streams->registry = std::make_unique<Stream>(
            [&](const std::string& url, const Stream::CaptureRequest& request) -> std::shared_ptr<FrameReader> {
                auto real = factory(url, request);
                if (request.buffer_size == 0) return real;  // the probe
                return std::make_shared<TimedReader>(std::move(real), on_read);
            },
            false);
        DetectorOptions o;
        o.sleep = [](std::chrono::duration<double>) {};  // frames back to back: pacing is not measured here
        const double load_before = load_average();
        rig.run(std::move(o));
        join_reader_threads(10s);
        timing.count(state);
        state.counters["load"] = (load_before + load_average()) / 2;
    }
}
// 0: MJPEG over HTTP, 1: H.264 over RTSP (tcp), 2: the same at 1920x1080, 25 fps.
BENCHMARK(BM_CameraCost)->ArgName("camera")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--read-camera") return read_camera(argv[2], argv[3], std::atof(argv[4]));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
